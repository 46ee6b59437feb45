#pragma once

// Browser-shaped TLS 1.3 ClientHellos and the server's first answer.
//
// A shape fixes everything a browser decides per connection (GREASE values,
// extension order, which groups get a key share, the GREASE ECH body); the
// encoder then fills in the random, the session id and the shares. Each shape
// is one browser version, checked against that browser's own hellos kept in
// engine/tests/data/ (tools/capture-hellos records them) where the browser
// runs on Linux. The encoder and parser agree byte for byte, so tests read
// back what we send.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/socks.h"

namespace korvid::engine::proto::tls {

enum class Fingerprint { chrome, firefox, safari, edge, random, randomized };
/// "chrome", "firefox", "safari", "edge", "random", "randomized"; the empty
/// name is chrome. Nullopt for any other name.
std::optional<Fingerprint> fingerprintByName(std::string_view name);

namespace ext {
inline constexpr std::uint16_t serverName = 0x0000, statusRequest = 0x0005, supportedGroups = 0x000a,
                               ecPointFormats = 0x000b, signatureAlgorithms = 0x000d, alpn = 0x0010, sct = 0x0012,
                               padding = 0x0015, extendedMasterSecret = 0x0017, compressCertificate = 0x001b,
                               recordSizeLimit = 0x001c, delegatedCredentials = 0x0022, sessionTicket = 0x0023,
                               preSharedKey = 0x0029, supportedVersions = 0x002b, cookie = 0x002c,
                               pskKeyExchangeModes = 0x002d, keyShare = 0x0033, applicationSettings = 0x44cd,
                               trustAnchors = 0xca34, encryptedClientHello = 0xfe0d, renegotiationInfo = 0xff01;
}  // namespace ext

/// True for the reserved 0x?A?A values.
bool isGrease(std::uint16_t v);

/// Everything about a hello that is chosen before keys exist.
struct HelloShape {
  std::vector<std::uint16_t> cipherSuites;
  std::vector<std::uint16_t> groups;               // supported_groups, GREASE included
  std::vector<std::uint16_t> shareGroups;          // key_share order; a GREASE entry gets one zero byte
  std::vector<std::uint16_t> signatureAlgorithms;  // GREASE included where the browser sends one
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> extensions;  // order on the wire; GREASE types stand for themselves
  std::vector<std::uint16_t> certificateCompression;
  std::vector<std::uint16_t> delegatedCredentials;  // signature schemes of delegated_credentials
  std::uint16_t recordSizeLimit = 0x4001;
  std::string trustAnchors;  // the body of extension 0xca34, as the browser sends it
  std::vector<std::string> alpn;
  std::vector<std::string> applicationSettings = {"h2"};  // protocols of application_settings
  std::string echGrease;  // the body of a GREASE encrypted_client_hello, fixed per connection
  /// The X25519MLKEM768 share's X25519 half is the standalone X25519 share's
  /// key (Firefox); otherwise the two keys are drawn apart (Chromium).
  bool hybridReusesX25519 = false;
  bool padTo512 = false;  // pad hellos of 256..511 bytes to 512, as BoringSSL does
};

using RandomSource = std::function<std::uint32_t()>;
/// The shape a browser would send this time. `random` draws GREASE values,
/// shuffles and ECH padding.
HelloShape shapeFor(Fingerprint fp, const RandomSource& random);

struct KeyShareEntry {
  std::uint16_t group = 0;
  std::string keyExchange;
};

struct HelloParams {
  std::string random;     // 32 bytes
  std::string sessionId;  // 32 bytes
  std::string serverName;
  std::vector<std::string> alpn;      // replaces the shape's when not empty
  std::vector<KeyShareEntry> shares;  // one per non-GREASE share group, same order
  std::string cookie;                 // echoed from a HelloRetryRequest
};

/// The ClientHello handshake message (type byte first).
std::string encodeClientHello(const HelloShape& shape, const HelloParams& params);
/// Where the 32-byte legacy_session_id sits in the encoded message.
inline constexpr std::size_t kSessionIdOffset = 39;
inline constexpr std::size_t kRandomOffset = 6;

struct Extension {
  std::uint16_t type = 0;
  std::string_view body;
};

struct ParsedClientHello {
  std::string_view random, sessionId;
  std::vector<std::uint16_t> cipherSuites;
  std::vector<Extension> extensions;
  std::string serverName;
  std::vector<KeyShareEntry> shares;
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> groups;
  std::vector<std::string> alpn;
};
/// Reads a ClientHello handshake message (type byte first); false when it
/// does not parse.
bool parseClientHello(std::string_view message, ParsedClientHello& out);

inline constexpr std::string_view kHelloRetryRandom =
    "\xcf\x21\xad\x74\xe5\x9a\x61\x11\xbe\x1d\x8c\x02\x1e\x65\xb8\x91\xc2\xa2\x11\x16\x7a\xbb\x8c\x5e\x07\x9e\x09\xe2"
    "\xc8\xa8\x33\x9c";

struct ServerHello {
  std::string_view random, sessionId;
  std::uint16_t cipherSuite = 0;
  std::uint16_t version = 0;  // from supported_versions; 0 when absent (TLS 1.2 or older)
  bool retryRequest = false;
  std::uint16_t group = 0;       // the share's group, or the group a HelloRetryRequest asks for
  std::string_view keyExchange;  // empty in a HelloRetryRequest
  std::string_view cookie;
  std::vector<Extension> extensions;
};
/// Reads a ServerHello body (after the 4-byte handshake header).
bool parseServerHello(std::string_view body, ServerHello& out);

/// Splits handshake messages off the front of `buffer`: type, body, and the
/// whole message as hashed. needMore until a whole message is there.
struct HandshakeMessage {
  std::uint8_t type = 0;
  std::string_view body;
  std::string_view whole;
};
Parse nextHandshakeMessage(std::string_view buffer, HandshakeMessage& out);

}  // namespace korvid::engine::proto::tls
