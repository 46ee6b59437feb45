#pragma once

// The TLS 1.3 record layer (RFC 8446 section 5): framing, and protection
// with one traffic secret per direction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/tls_kdf.h"
#include "proto/socks.h"

namespace korvid::engine::proto::tls {

enum class ContentType : std::uint8_t { changeCipherSpec = 20, alert = 21, handshake = 22, applicationData = 23 };

inline constexpr std::size_t kRecordHeaderSize = 5;
inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxCiphertext = kMaxPlaintext + 256;

inline constexpr std::uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr std::uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr std::uint16_t kChacha20Poly1305Sha256 = 0x1303;

struct Suite {
  std::uint16_t id;
  crypto::HashKind hash;
  crypto::AeadKind aead;
  std::size_t keySize;
};
/// The TLS 1.3 suites we can run; nullopt for any other value.
std::optional<Suite> suiteById(std::uint16_t id);

struct Record {
  std::uint8_t type = 0;
  std::uint16_t version = 0;
  std::string_view body;
  std::size_t size = 0;  // header included
};
/// Reads one record from the front of `data`. Bad when the length is over
/// what a protected record may carry.
Parse parseRecord(std::string_view data, Record& out);
/// Appends an unprotected record.
void appendPlainRecord(std::string& out, ContentType type, std::string_view body, std::uint16_t version = 0x0303);

/// One direction's protection under one traffic secret. The sequence number
/// starts at zero with each new secret.
class RecordCipher {
 public:
  RecordCipher(const Suite& suite, std::string_view secret);

  /// Appends one protected record carrying `content` of inner type `type`
  /// and `padding` zero bytes; content must fit one record.
  void seal(std::string& out, ContentType type, std::string_view content, std::size_t padding = 0);
  /// Opens a protected record in place: on success `body` holds the content
  /// and `type` its inner type. False when the tag does not check or the
  /// inner plaintext is all padding.
  bool open(std::string_view header, std::string& body, std::uint8_t& type);
  /// Opens the protected body `in` (`len` bytes, tag included) into `out`,
  /// which may equal `in` and needs room for len - 16 bytes. On success
  /// `contentLen` is the content's length (padding and type stripped).
  bool openTo(std::string_view header, const char* in, std::size_t len, char* out, std::size_t& contentLen,
              std::uint8_t& type);

  /// The next secret in the chain (KeyUpdate).
  crypto::Secret nextSecret() const;
  const std::string& secret() const { return secret_; }

 private:
  void nonce(std::uint8_t* out) const;

  Suite suite_;
  crypto::Secret secret_;
  crypto::Aead aead_;
  crypto::Secret iv_;
  std::uint64_t seq_ = 0;
};

}  // namespace korvid::engine::proto::tls
