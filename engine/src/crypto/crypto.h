#pragma once

// Thin wrappers over OpenSSL (and libsodium for XChaCha20-Poly1305). Keys and
// nonces are raw bytes in std::string / string_view, which the codecs use as
// byte buffers throughout.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"
#include "korvid/common/text.h"

namespace korvid::engine::crypto {

enum class AeadKind { aes128gcm, aes256gcm, chacha20poly1305, xchacha20poly1305 };

inline constexpr std::size_t kTagSize = 16;
std::size_t keySize(AeadKind kind);
std::size_t nonceSize(AeadKind kind);

/// One AEAD key, set up once and reused for every message under it.
class Aead {
 public:
  Aead(AeadKind kind, std::string_view key);
  ~Aead();
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  AeadKind kind() const { return kind_; }
  /// Encrypts `len` bytes from `in` to `out` (which may equal `in`) and writes
  /// the 16-byte tag right after the ciphertext.
  void seal(const std::uint8_t* nonce, std::string_view aad, const std::uint8_t* in, std::size_t len,
            std::uint8_t* out);
  /// Decrypts `len` ciphertext bytes followed by their tag into `out` (may
  /// equal `in`). False when the tag does not match.
  bool open(const std::uint8_t* nonce, std::string_view aad, const std::uint8_t* in, std::size_t len,
            std::uint8_t* out);

 private:
  AeadKind kind_;
  Secret key_;
  void* enc_ = nullptr;  // EVP_CIPHER_CTX*
  void* dec_ = nullptr;
};

std::string md5(std::string_view data);
std::string sha1(std::string_view data);
std::string sha224(std::string_view data);
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
/// HKDF with SHA-1, as Shadowsocks AEAD derives session subkeys.
std::string hkdfSha1(std::string_view key, std::string_view salt, std::string_view info, std::size_t len);
/// OpenSSL's EVP_BytesToKey with MD5 and no salt: the Shadowsocks master key.
std::string evpBytesToKey(std::string_view password, std::size_t keyLen);
/// `len` bytes of SHAKE128 output over `data`.
std::string shake128(std::string_view data, std::size_t len);
/// The SHA-3 family over the concatenation of `parts`, written to `out` (32 or
/// 64 bytes for the fixed sizes): callers that hash a key with a short prefix
/// or suffix need not copy them together first.
void sha3_256(std::initializer_list<std::string_view> parts, std::uint8_t* out);
void sha3_512(std::initializer_list<std::string_view> parts, std::uint8_t* out);
void shake128(std::initializer_list<std::string_view> parts, std::uint8_t* out, std::size_t len);
void shake256(std::initializer_list<std::string_view> parts, std::uint8_t* out, std::size_t len);
/// AES-128/256 in ECB mode on exactly one 16-byte block.
void aesEcbEncrypt(std::string_view key, const std::uint8_t* in, std::uint8_t* out);
bool aesEcbDecrypt(std::string_view key, const std::uint8_t* in, std::uint8_t* out);
std::uint32_t crc32(std::string_view data);
std::string randomBytes(std::size_t n);
void randomFill(std::uint8_t* data, std::size_t n);
// The text forms of bytes are the shared ones; these names read better beside the digests.
inline std::string base64(std::string_view data, bool url = false, bool pad = true) {
  return common::base64Encode(data, url, pad);
}
using common::base64Decode;
inline std::string hex(std::string_view data) {
  return common::toHex(data);
}

}  // namespace korvid::engine::crypto
