#pragma once

// One side of a TLS key exchange for a named group: our share, and the
// shared secret once the peer's share arrives.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::engine::crypto {

inline constexpr std::uint16_t kGroupP256 = 0x0017;
inline constexpr std::uint16_t kGroupX25519 = 0x001d;
inline constexpr std::uint16_t kGroupX25519MlKem768 = 0x11ec;

class KeyExchange {
 public:
  virtual ~KeyExchange() = default;
  std::uint16_t group() const { return group_; }
  /// What goes into our key_share entry.
  const std::string& share() const { return share_; }
  /// The shared secret from the peer's key_share; nullopt for a malformed
  /// share or a degenerate result.
  virtual std::optional<std::string> agree(std::string_view peerShare) const = 0;

 protected:
  KeyExchange(std::uint16_t group, std::string share) : group_(group), share_(std::move(share)) {}

 private:
  std::uint16_t group_;
  std::string share_;
};

/// A fresh key for `group`; null for a group we cannot run.
std::unique_ptr<KeyExchange> makeKeyExchange(std::uint16_t group);
/// An X25519MLKEM768 share with a fresh ML-KEM key whose X25519 half reuses
/// the key of `x25519` (an X25519 share made here), as Firefox sends it; null
/// for any other kind of share.
std::unique_ptr<KeyExchange> makeHybridOver(const KeyExchange& x25519);

/// The X25519 private key behind a share made here for X25519, or behind the
/// X25519 half of a hybrid share; empty for any other group.
std::string x25519PrivateOf(const KeyExchange& kx);

}  // namespace korvid::engine::crypto
