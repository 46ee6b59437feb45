/*
 * Hides a small authenticated record in the 32-byte session id of a TLS ClientHello and checks the
 * certificate that answers it. The sealing and opening sides mirror each other: both run X25519,
 * derive one 32-byte key from the secret and the hello's random, and use AES-256-GCM with the
 * hello as associated data. The derived authKey is what the certificate check needs later. No
 * state is kept between calls, so the caller has to carry that key along.
 */
#include "proto/reality.h"

#include <openssl/crypto.h>

#include <charconv>

#include "crypto/certificate.h"
#include "crypto/crypto.h"
#include "crypto/curve25519.h"
#include "crypto/tls_kdf.h"
#include "proto/client_hello.h"

namespace korvid::engine::proto::reality {
namespace {

constexpr std::size_t kSaltSize = 20;  // the first 20 bytes of the random; the last 12 are the nonce

// The salt comes from the hello's random, so a new random gives a new key even when both X25519
// keys repeat.
std::string authKeyFor(std::string_view shared, std::string_view hello) {
  const std::string prk =
      crypto::hkdfExtract(crypto::HashKind::sha256, hello.substr(tls::kRandomOffset, kSaltSize), shared);
  return crypto::hkdfExpand(crypto::HashKind::sha256, prk, "REALITY", 32);
}

/// The hello as authenticated: the session id zeroed.
std::string zeroedHello(std::string_view hello) {
  // The sealed id cannot be part of its own input, so both sides authenticate the hello with zeros
  // in that place; without this the server's tag check would fail.
  std::string aad(hello);
  aad.replace(tls::kSessionIdOffset, 32, std::string(32, '\0'));
  return aad;
}

bool helloFits(std::string_view hello) {
  // Guards the fixed offsets used later: message type 1 is a ClientHello, and the byte before the
  // session id must give its length as 32.
  return hello.size() > tls::kSessionIdOffset + 32 && static_cast<std::uint8_t>(hello[0]) == 1 &&
         static_cast<std::uint8_t>(hello[tls::kSessionIdOffset - 1]) == 32;
}

}  // namespace

std::optional<std::string> parseVersion(std::string_view text) {
  std::string out;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    unsigned v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // An unsigned from_chars takes no sign and reports overflow. "1.8.0" becomes 01 08 00, while
    // "1.256.0" ends here.
    if (ec != std::errc() || next == p || v > 255) return std::nullopt;
    out.push_back(static_cast<char>(v));
    p = next;
    if (i < 2) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  if (p != end) return std::nullopt;
  return out;
}

std::optional<std::string> parseShortId(std::string_view hex) {
  if (hex.size() > 2 * kShortIdSize || hex.size() % 2 != 0) return std::nullopt;
  std::string out(kShortIdSize, '\0');
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [next, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    // Both digits must be consumed: "1g" parses as 1 but stops one character early.
    if (ec != std::errc() || next != hex.data() + i + 2) return std::nullopt;
    out[i / 2] = static_cast<char>(v);
  }
  return out;
}

std::optional<Sealed> seal(std::string_view hello, std::string_view x25519Private, std::string_view serverPublic,
                           std::string_view version, std::uint32_t unixTime, std::string_view shortId) {
  if (!helloFits(hello) || version.size() != 3 || shortId.size() != kShortIdSize) return std::nullopt;
  auto shared = crypto::x25519(x25519Private, serverPublic);
  if (!shared) return std::nullopt;
  Sealed out;
  out.authKey = authKeyFor(*shared, hello);
  // Bytes 0-2 hold the version, 3 stays zero, 4-7 the big-endian time, 8-15 the short id. These 16
  // bytes and the 16-byte tag exactly fill the session id.
  std::string plain(16, '\0');
  plain.replace(0, 3, version);
  for (int i = 0; i < 4; ++i) plain[4 + i] = static_cast<char>(unixTime >> (24 - 8 * i));
  plain.replace(8, 8, shortId);
  const std::string aad = zeroedHello(hello);
  crypto::Aead aead(crypto::AeadKind::aes256gcm, out.authKey);
  out.sessionId.resize(32);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.sessionId.data());
  const auto* nonce = reinterpret_cast<const std::uint8_t*>(hello.data() + tls::kRandomOffset + kSaltSize);
  aead.seal(nonce, aad, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), dst);
  return out;
}

bool certificateMatches(std::string_view certificateDer, std::string_view authKey) {
  auto key = crypto::ed25519KeyOf(certificateDer);
  if (!key || certificateDer.size() < 64) return false;
  const std::string mac = crypto::hmac(crypto::HashKind::sha512, authKey, *key);
  // An Ed25519 certificate ends in its 64-byte signature, the same size as an HMAC-SHA512.
  return CRYPTO_memcmp(mac.data(), certificateDer.data() + certificateDer.size() - 64, 64) == 0;
}

std::optional<Opened> open(std::string_view hello, std::string_view serverPrivate, std::string_view clientPublic) {
  if (!helloFits(hello)) return std::nullopt;
  auto shared = crypto::x25519(serverPrivate, clientPublic);
  if (!shared) return std::nullopt;
  Opened out;
  out.authKey = authKeyFor(*shared, hello);
  const std::string aad = zeroedHello(hello);
  crypto::Aead aead(crypto::AeadKind::aes256gcm, out.authKey);
  std::string sealed(hello.substr(tls::kSessionIdOffset, 32));
  std::string plain(16, '\0');
  const auto* nonce = reinterpret_cast<const std::uint8_t*>(hello.data() + tls::kRandomOffset + kSaltSize);
  if (!aead.open(nonce, aad, reinterpret_cast<const std::uint8_t*>(sealed.data()), 16,
                 reinterpret_cast<std::uint8_t*>(plain.data())))
    return std::nullopt;
  out.version = plain.substr(0, 3);
  for (int i = 0; i < 4; ++i) out.unixTime = (out.unixTime << 8) | static_cast<std::uint8_t>(plain[4 + i]);
  out.shortId = plain.substr(8, 8);
  return out;
}

}  // namespace korvid::engine::proto::reality
