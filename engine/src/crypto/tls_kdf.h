#pragma once

// The hash-based pieces of a TLS 1.3 key schedule (RFC 8446 section 7):
// HKDF with the suite's hash, HKDF-Expand-Label, and a running transcript
// hash that can be read at any point without ending it.

#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace korvid::engine::crypto {

enum class HashKind { sha256, sha384, sha512 };

std::size_t hashSize(HashKind kind);
std::string digest(HashKind kind, std::string_view data);
std::string hmac(HashKind kind, std::string_view key, std::string_view data);
std::string hkdfExtract(HashKind kind, std::string_view salt, std::string_view ikm);
std::string hkdfExpand(HashKind kind, std::string_view prk, std::string_view info, std::size_t len);
/// HKDF-Expand with the "tls13 " label structure.
std::string hkdfExpandLabel(HashKind kind, std::string_view secret, std::string_view label, std::string_view context,
                            std::size_t len);

/// The secrets of a full handshake without a pre-shared key.
struct Tls13Schedule {
  explicit Tls13Schedule(HashKind kind) : kind(kind) {}
  /// From the key exchange's shared secret and the hash of ClientHello..ServerHello.
  void handshake(std::string_view shared, std::string_view helloHash);
  /// From the hash of ClientHello..server Finished.
  void application(std::string_view finishedHash);
  /// verify_data for a Finished sent under `trafficSecret`.
  std::string finished(std::string_view trafficSecret, std::string_view transcriptHash) const;

  HashKind kind;
  Secret handshakeSecret, clientHandshake, serverHandshake;
  Secret masterSecret, clientApplication, serverApplication;
};

/// The hash over every handshake message so far.
class TranscriptHash {
 public:
  explicit TranscriptHash(HashKind kind);
  ~TranscriptHash();
  TranscriptHash(const TranscriptHash&) = delete;
  TranscriptHash& operator=(const TranscriptHash&) = delete;

  HashKind kind() const { return kind_; }
  void add(std::string_view bytes);
  /// The hash of everything added so far; adding may go on afterwards.
  std::string current() const;

 private:
  HashKind kind_;
  void* ctx_;  // EVP_MD_CTX*
};

}  // namespace korvid::engine::crypto
