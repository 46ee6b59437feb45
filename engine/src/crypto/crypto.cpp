#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace korvid::engine::crypto {

namespace {

const EVP_CIPHER* cipherOf(AeadKind kind) {
  switch (kind) {
    case AeadKind::aes128gcm: return EVP_aes_128_gcm();
    case AeadKind::aes256gcm: return EVP_aes_256_gcm();
    case AeadKind::chacha20poly1305: return EVP_chacha20_poly1305();
    case AeadKind::xchacha20poly1305: return nullptr;
  }
  return nullptr;
}

EVP_CIPHER_CTX* ctxOf(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

const std::uint8_t* u8(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

std::size_t keySize(AeadKind kind) { return kind == AeadKind::aes128gcm ? 16 : 32; }
std::size_t nonceSize(AeadKind kind) { return kind == AeadKind::xchacha20poly1305 ? 24 : 12; }

Aead::Aead(AeadKind kind, std::string_view key) : kind_(kind), key_(key) {
  if (key.size() != keySize(kind)) throw std::invalid_argument("aead: bad key size");
  if (kind == AeadKind::xchacha20poly1305) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return;
  }
  auto* e = EVP_CIPHER_CTX_new();
  auto* d = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(e, cipherOf(kind), nullptr, u8(key_), nullptr);
  EVP_DecryptInit_ex(d, cipherOf(kind), nullptr, u8(key_), nullptr);
  enc_ = e;
  dec_ = d;
}

Aead::~Aead() {
  EVP_CIPHER_CTX_free(ctxOf(enc_));
  EVP_CIPHER_CTX_free(ctxOf(dec_));
}

Aead::Aead(Aead&& o) noexcept
    : kind_(o.kind_), key_(std::move(o.key_)), enc_(std::exchange(o.enc_, nullptr)), dec_(std::exchange(o.dec_, nullptr)) {}

Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctxOf(enc_));
    EVP_CIPHER_CTX_free(ctxOf(dec_));
    kind_ = o.kind_;
    key_ = std::move(o.key_);
    enc_ = std::exchange(o.enc_, nullptr);
    dec_ = std::exchange(o.dec_, nullptr);
  }
  return *this;
}

void Aead::seal(const std::uint8_t* nonce, std::string_view aad, const std::uint8_t* in, std::size_t len,
                std::uint8_t* out) {
  if (kind_ == AeadKind::xchacha20poly1305) {
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, &clen, in, len, u8(aad), aad.size(), nullptr, nonce, u8(key_));
    return;
  }
  auto* c = ctxOf(enc_);
  int n = 0;
  EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
  if (!aad.empty()) EVP_EncryptUpdate(c, nullptr, &n, u8(aad), static_cast<int>(aad.size()));
  if (len) EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len));
  EVP_EncryptFinal_ex(c, out + len, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + len);
}

bool Aead::open(const std::uint8_t* nonce, std::string_view aad, const std::uint8_t* in, std::size_t len,
                std::uint8_t* out) {
  if (kind_ == AeadKind::xchacha20poly1305) {
    unsigned long long mlen = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &mlen, nullptr, in, len + kTagSize, u8(aad), aad.size(),
                                                      nonce, u8(key_)) == 0;
  }
  auto* c = ctxOf(dec_);
  int n = 0;
  std::array<std::uint8_t, kTagSize> tag;
  std::memcpy(tag.data(), in + len, kTagSize);
  EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
  if (!aad.empty()) EVP_DecryptUpdate(c, nullptr, &n, u8(aad), static_cast<int>(aad.size()));
  if (len) EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(len));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data());
  return EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

std::string md5(std::string_view d) { return digest(EVP_md5(), d); }
std::string sha1(std::string_view d) { return digest(EVP_sha1(), d); }
std::string sha224(std::string_view d) { return digest(EVP_sha224(), d); }
std::string sha256(std::string_view d) { return digest(EVP_sha256(), d); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string hkdfSha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t len) {
  std::string out(len, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha1());
  EVP_PKEY_CTX_set1_hkdf_salt(ctx, u8(salt), static_cast<int>(salt.size()));
  EVP_PKEY_CTX_set1_hkdf_key(ctx, u8(key), static_cast<int>(key.size()));
  EVP_PKEY_CTX_add1_hkdf_info(ctx, u8(info), static_cast<int>(info.size()));
  std::size_t n = len;
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), &n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

std::string evpBytesToKey(std::string_view password, std::size_t keyLen) {
  std::string out, prev;
  while (out.size() < keyLen) {
    prev = md5(prev + std::string(password));
    out += prev;
  }
  out.resize(keyLen);
  return out;
}

std::string shake128(std::string_view data, std::size_t len) {
  std::string out(len, '\0');
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinalXOF(ctx, reinterpret_cast<unsigned char*>(out.data()), len);
  EVP_MD_CTX_free(ctx);
  return out;
}

namespace {
void keccak(const EVP_MD* md, std::initializer_list<std::string_view> parts, std::uint8_t* out, std::size_t len,
            bool xof) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  if (xof) {
    EVP_DigestFinalXOF(ctx, out, len);
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
  }
  EVP_MD_CTX_free(ctx);
}
}  // namespace

void sha3_256(std::initializer_list<std::string_view> parts, std::uint8_t* out) {
  keccak(EVP_sha3_256(), parts, out, 32, false);
}
void sha3_512(std::initializer_list<std::string_view> parts, std::uint8_t* out) {
  keccak(EVP_sha3_512(), parts, out, 64, false);
}
void shake128(std::initializer_list<std::string_view> parts, std::uint8_t* out, std::size_t len) {
  keccak(EVP_shake128(), parts, out, len, true);
}
void shake256(std::initializer_list<std::string_view> parts, std::uint8_t* out, std::size_t len) {
  keccak(EVP_shake256(), parts, out, len, true);
}

namespace {
bool aesEcb(std::string_view key, const std::uint8_t* in, std::uint8_t* out, bool encrypt) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : key.size() == 32 ? EVP_aes_256_ecb() : nullptr;
  if (!c) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, c, nullptr, u8(key), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  bool ok = EVP_CipherUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}
}  // namespace

void aesEcbEncrypt(std::string_view key, const std::uint8_t* in, std::uint8_t* out) { aesEcb(key, in, out, true); }
bool aesEcbDecrypt(std::string_view key, const std::uint8_t* in, std::uint8_t* out) {
  return aesEcb(key, in, out, false);
}

std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void randomFill(std::uint8_t* data, std::size_t n) {
  if (RAND_bytes(data, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  randomFill(reinterpret_cast<std::uint8_t*>(out.data()), n);
  return out;
}

}  // namespace korvid::engine::crypto
