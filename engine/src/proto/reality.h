#pragma once

// Reality: a TLS 1.3 ClientHello whose session id carries, sealed with a key
// only the real server can derive, who we are and when we sent it. The
// server proves itself by the certificate it answers with; anyone else sees
// a browser talking to the site named in the hello.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::engine::proto::reality {

inline constexpr std::size_t kShortIdSize = 8;

/// "0.0.0" … "255.255.255" → the three version bytes; nullopt otherwise.
std::optional<std::string> parseVersion(std::string_view text);
/// Up to 16 hex digits, an even count, left-aligned in 8 zero bytes.
std::optional<std::string> parseShortId(std::string_view hex);

struct Sealed {
  std::string sessionId;  // 32 bytes for the hello
  std::string authKey;    // 32 bytes, the certificate check's key
};

/// Seals the session id of `hello` (a ClientHello message whose session id
/// is still zero) with the X25519 secret between `x25519Private` and the
/// server's public key. Nullopt when that secret is degenerate.
std::optional<Sealed> seal(std::string_view hello, std::string_view x25519Private, std::string_view serverPublic,
                           std::string_view version, std::uint32_t unixTime, std::string_view shortId);

/// True when the certificate is the server's answer for `authKey`: an
/// Ed25519 key whose HMAC-SHA512 under the key is the signature's place.
bool certificateMatches(std::string_view certificateDer, std::string_view authKey);

struct Opened {
  std::string version;  // 3 bytes
  std::uint32_t unixTime = 0;
  std::string shortId;  // 8 bytes
  std::string authKey;
};
/// The server's side of `seal`: opens the session id of a received hello
/// with the server's private key and the client's X25519 public key.
std::optional<Opened> open(std::string_view hello, std::string_view serverPrivate, std::string_view clientPublic);

}  // namespace korvid::engine::proto::reality
