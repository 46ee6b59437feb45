#include "proto/tls_record.h"

#include <cstring>
#include <stdexcept>

namespace korvid::engine::proto::tls {

std::optional<Suite> suiteById(std::uint16_t id) {
  switch (id) {
    case kAes128GcmSha256:
      return Suite{id, crypto::HashKind::sha256, crypto::AeadKind::aes128gcm, 16};
    case kAes256GcmSha384:
      return Suite{id, crypto::HashKind::sha384, crypto::AeadKind::aes256gcm, 32};
    case kChacha20Poly1305Sha256:
      return Suite{id, crypto::HashKind::sha256, crypto::AeadKind::chacha20poly1305, 32};
    default:
      return std::nullopt;
  }
}

Parse parseRecord(std::string_view data, Record& out) {
  if (data.size() < kRecordHeaderSize) return Parse::needMore;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(data[i]); };
  const std::size_t len = (std::size_t(b(3)) << 8) | b(4);
  if (len > kMaxCiphertext) return Parse::bad;
  if (data.size() < kRecordHeaderSize + len) return Parse::needMore;
  out.type = b(0);
  out.version = static_cast<std::uint16_t>((b(1) << 8) | b(2));
  out.body = data.substr(kRecordHeaderSize, len);
  out.size = kRecordHeaderSize + len;
  return Parse::ok;
}

void appendPlainRecord(std::string& out, ContentType type, std::string_view body, std::uint16_t version) {
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(version >> 8));
  out.push_back(static_cast<char>(version & 0xff));
  out.push_back(static_cast<char>(body.size() >> 8));
  out.push_back(static_cast<char>(body.size() & 0xff));
  out.append(body);
}

RecordCipher::RecordCipher(const Suite& suite, std::string_view secret)
    : suite_(suite),
      secret_(secret),
      aead_(suite.aead, crypto::Secret(crypto::hkdfExpandLabel(suite.hash, secret, "key", "", suite.keySize))),
      iv_(crypto::hkdfExpandLabel(suite.hash, secret, "iv", "", 12)) {}

void RecordCipher::nonce(std::uint8_t* out) const {
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

void RecordCipher::seal(std::string& out, ContentType type, std::string_view content, std::size_t padding) {
  const std::size_t inner = content.size() + 1 + padding;
  if (inner > kMaxPlaintext + 1) throw std::length_error("tls record: content too long");
  const std::size_t len = inner + crypto::kTagSize;
  const std::size_t at = out.size();
  out.resize(at + kRecordHeaderSize + len);
  auto* p = reinterpret_cast<std::uint8_t*>(out.data()) + at;
  p[0] = static_cast<std::uint8_t>(ContentType::applicationData);
  p[1] = 0x03;
  p[2] = 0x03;
  p[3] = static_cast<std::uint8_t>(len >> 8);
  p[4] = static_cast<std::uint8_t>(len & 0xff);
  std::uint8_t* body = p + kRecordHeaderSize;
  if (!content.empty()) std::memcpy(body, content.data(), content.size());
  body[content.size()] = static_cast<std::uint8_t>(type);
  std::memset(body + content.size() + 1, 0, padding);
  std::uint8_t n[12];
  nonce(n);
  aead_.seal(n, std::string_view(reinterpret_cast<const char*>(p), kRecordHeaderSize), body, inner, body);
  ++seq_;
}

bool RecordCipher::open(std::string_view header, std::string& body, std::uint8_t& type) {
  std::size_t content = 0;
  if (!openTo(header, body.data(), body.size(), body.data(), content, type)) return false;
  body.resize(content);
  return true;
}

bool RecordCipher::openTo(std::string_view header, const char* in, std::size_t len, char* out, std::size_t& contentLen,
                          std::uint8_t& type) {
  if (len < crypto::kTagSize + 1) return false;
  std::uint8_t n[12];
  nonce(n);
  const std::size_t plain = len - crypto::kTagSize;
  auto* data = reinterpret_cast<std::uint8_t*>(out);
  if (!aead_.open(n, header, reinterpret_cast<const std::uint8_t*>(in), plain, data)) return false;
  ++seq_;
  std::size_t end = plain;
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0) return false;
  type = data[end - 1];
  contentLen = end - 1;
  return true;
}

crypto::Secret RecordCipher::nextSecret() const {
  return crypto::hkdfExpandLabel(suite_.hash, secret_, "traffic upd", "", crypto::hashSize(suite_.hash));
}

}  // namespace korvid::engine::proto::tls
