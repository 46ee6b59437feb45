#include "crypto/tls_kdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <stdexcept>

namespace korvid::engine::crypto {
namespace {

const EVP_MD* md(HashKind kind) {
  switch (kind) {
    case HashKind::sha256:
      return EVP_sha256();
    case HashKind::sha384:
      return EVP_sha384();
    case HashKind::sha512:
      return EVP_sha512();
  }
  return EVP_sha256();
}

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::size_t hashSize(HashKind kind) {
  switch (kind) {
    case HashKind::sha256:
      return 32;
    case HashKind::sha384:
      return 48;
    case HashKind::sha512:
      return 64;
  }
  return 32;
}

std::string digest(HashKind kind, std::string_view data) {
  std::string out(hashSize(kind), '\0');
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md(kind), nullptr);
  return out;
}

std::string hmac(HashKind kind, std::string_view key, std::string_view data) {
  std::string out(hashSize(kind), '\0');
  unsigned len = 0;
  HMAC(md(kind), key.data(), static_cast<int>(key.size()), u8(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

std::string hkdfExtract(HashKind kind, std::string_view salt, std::string_view ikm) {
  // Extract is one HMAC keyed with the salt; an empty salt means HashLen zeros.
  std::string zeros;
  if (salt.empty()) {
    zeros.assign(hashSize(kind), '\0');
    salt = zeros;
  }
  return hmac(kind, salt, ikm);
}

std::string hkdfExpand(HashKind kind, std::string_view prk, std::string_view info, std::size_t len) {
  const std::size_t hl = hashSize(kind);
  if (len > 255 * hl) throw std::invalid_argument("hkdf: output too long");
  std::string out;
  out.reserve(len + hl);
  std::string block;
  std::string input;
  for (unsigned char counter = 1; out.size() < len; ++counter) {
    input.assign(block);
    input.append(info);
    input.push_back(static_cast<char>(counter));
    block = hmac(kind, prk, input);
    out += block;
  }
  out.resize(len);
  return out;
}

std::string hkdfExpandLabel(HashKind kind, std::string_view secret, std::string_view label, std::string_view context,
                            std::size_t len) {
  std::string info;
  info.reserve(4 + 6 + label.size() + context.size());
  info.push_back(static_cast<char>(len >> 8));
  info.push_back(static_cast<char>(len & 0xff));
  info.push_back(static_cast<char>(6 + label.size()));
  info.append("tls13 ");
  info.append(label);
  info.push_back(static_cast<char>(context.size()));
  info.append(context);
  return hkdfExpand(kind, secret, info, len);
}

void Tls13Schedule::handshake(std::string_view shared, std::string_view helloHash) {
  const std::size_t hl = hashSize(kind);
  const std::string zeros(hl, '\0');
  const Secret early = hkdfExtract(kind, zeros, zeros);
  const Secret derived = hkdfExpandLabel(kind, early, "derived", digest(kind, ""), hl);
  handshakeSecret = hkdfExtract(kind, derived, shared);
  clientHandshake = hkdfExpandLabel(kind, handshakeSecret, "c hs traffic", helloHash, hl);
  serverHandshake = hkdfExpandLabel(kind, handshakeSecret, "s hs traffic", helloHash, hl);
}

void Tls13Schedule::application(std::string_view finishedHash) {
  const std::size_t hl = hashSize(kind);
  const Secret derived = hkdfExpandLabel(kind, handshakeSecret, "derived", digest(kind, ""), hl);
  masterSecret = hkdfExtract(kind, derived, std::string(hl, '\0'));
  clientApplication = hkdfExpandLabel(kind, masterSecret, "c ap traffic", finishedHash, hl);
  serverApplication = hkdfExpandLabel(kind, masterSecret, "s ap traffic", finishedHash, hl);
}

std::string Tls13Schedule::finished(std::string_view trafficSecret, std::string_view transcriptHash) const {
  const Secret key = hkdfExpandLabel(kind, trafficSecret, "finished", "", hashSize(kind));
  return hmac(kind, key, transcriptHash);
}

TranscriptHash::TranscriptHash(HashKind kind) : kind_(kind), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), md(kind), nullptr);
}

TranscriptHash::~TranscriptHash() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void TranscriptHash::add(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string TranscriptHash::current() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(ctx_));
  std::string out(hashSize(kind_), '\0');
  unsigned len = 0;
  EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &len);
  EVP_MD_CTX_free(copy);
  return out;
}

}  // namespace korvid::engine::crypto
