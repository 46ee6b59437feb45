#pragma once

// X25519 key agreement (RFC 7748) and Ed25519 signature checks (RFC 8032).

#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace korvid::engine::crypto {

struct X25519Key {
  Secret privateKey;      // 32 bytes
  std::string publicKey;  // 32 bytes
};

X25519Key x25519Generate();
/// The key pair for a given private scalar (known-answer tests, servers with a fixed key).
std::optional<X25519Key> x25519FromPrivate(std::string_view privateKey);
/// The shared secret; nullopt for a malformed peer key or an all-zero result
/// (a small-order peer point).
std::optional<std::string> x25519(std::string_view privateKey, std::string_view peerPublic);

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace korvid::engine::crypto
