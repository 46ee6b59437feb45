#include "proto/client_hello.h"

#include <algorithm>

#include "crypto/curve25519.h"
#include "proto/bytes.h"

namespace korvid::engine::proto::tls {
namespace {

using bytes::put16;
using bytes::put24;
using bytes::put8;

void putList16(std::string& out, const std::vector<std::uint16_t>& values) {
  for (auto v : values) put16(out, v);
}
/// Writes a 16-bit length in front of what `fill` appends.
template <typename F>
void withLength16(std::string& out, F&& fill) {
  const std::size_t at = out.size();
  out.append(2, '\0');
  fill();
  const std::size_t len = out.size() - at - 2;
  out[at] = static_cast<char>(len >> 8);
  out[at + 1] = static_cast<char>(len & 0xff);
}
template <typename F>
void withLength8(std::string& out, F&& fill) {
  const std::size_t at = out.size();
  out.push_back('\0');
  fill();
  out[at] = static_cast<char>(out.size() - at - 1);
}

std::uint16_t greaseValue(const RandomSource& random) {
  const std::uint16_t n = random() & 0x0f;
  return static_cast<std::uint16_t>((n << 12) | 0x0a00 | (n << 4) | 0x0a);
}

/// Two distinct GREASE values for the first and the last extension.
std::pair<std::uint16_t, std::uint16_t> greasePair(const RandomSource& random) {
  const std::uint16_t a = greaseValue(random);
  std::uint16_t b = greaseValue(random);
  if (b == a) b ^= 0x1010;
  return {a, b};
}

template <typename T>
void shuffle(std::vector<T>& v, const RandomSource& random) {
  for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[random() % i]);
}

std::string randomBytes(const RandomSource& random, std::size_t n) {
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

// What Chromium 156 sends as extension 0xca34: 28 short trust anchor
// identifiers, the same in every hello captured.
constexpr std::string_view kChromiumTrustAnchors =
    "00b80582df1302010582df1302060582df13020d0582df13020e0582df13020f0582df1302120582df1302130582df13021408839a648c9b"
    "2d010708839a648c9b2d010808839a648c9b2d010908839a648c9b2d010a08839a648c9b2d010b08839a648c9b2d010c08839a648c9b2d01"
    "0d08839a648c9b2d011208839a648c9b2d011304d679090104d679090404d679090504d679090604d679090704d679090804d679090a04d6"
    "79090b04d679090c04d679090d04d679090f";

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

/// A GREASE encrypted_client_hello (outer, HKDF-SHA256): a random config id,
/// `enc`, and `payload` random bytes standing for a sealed inner hello.
std::string echGrease(const RandomSource& random, std::uint16_t aead, const std::string& enc, std::size_t payload) {
  std::string body;
  put8(body, 0);        // outer
  put16(body, 0x0001);  // HKDF-SHA256
  put16(body, aead);
  put8(body, random());
  put16(body, enc.size());
  body += enc;
  put16(body, payload);
  body += randomBytes(random, payload);
  return body;
}

/// Chromium's GREASE `enc` is the public half of a real X25519 key pair, so
/// it is always a canonical curve point; 32 random bytes are one only about
/// half the time, which a watcher can count.
std::string x25519PublicValue(const RandomSource& random) {
  const crypto::Secret scalar(randomBytes(random, 32));
  if (auto key = crypto::x25519FromPrivate(scalar)) return key->publicKey;
  return crypto::x25519Generate().publicKey;
}

// Chromium 156 as Debian 12 ships it (edge is Chromium underneath).
HelloShape chromeShape(const RandomSource& random) {
  HelloShape s;
  // Each GREASE slot is drawn on its own; only the group and its key share
  // carry the same value.
  const std::uint16_t group = greaseValue(random);
  const std::uint16_t suite = greaseValue(random);
  s.cipherSuites = {suite,  0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                    0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.groups = {group, 0x11ec, 0x001d, 0x0017, 0x0018};
  s.shareGroups = {group, 0x11ec, 0x001d};
  s.signatureAlgorithms = {
      greaseValue(random), 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.versions = {greaseValue(random), 0x0304, 0x0303};
  s.certificateCompression = {0x0002};
  s.trustAnchors = fromHex(kChromiumTrustAnchors);
  s.alpn = {"h2", "http/1.1"};
  // Every extension but the two GREASE ones moves, each position equally
  // likely.
  std::vector<std::uint16_t> middle = {ext::serverName,
                                       ext::extendedMasterSecret,
                                       ext::renegotiationInfo,
                                       ext::supportedGroups,
                                       ext::ecPointFormats,
                                       ext::sessionTicket,
                                       ext::alpn,
                                       ext::statusRequest,
                                       ext::signatureAlgorithms,
                                       ext::sct,
                                       ext::keyShare,
                                       ext::pskKeyExchangeModes,
                                       ext::supportedVersions,
                                       ext::compressCertificate,
                                       ext::applicationSettings,
                                       ext::trustAnchors,
                                       ext::encryptedClientHello};
  shuffle(middle, random);
  auto [first, last] = greasePair(random);
  s.extensions.push_back(first);
  s.extensions.insert(s.extensions.end(), middle.begin(), middle.end());
  s.extensions.push_back(last);
  // On a machine with AES instructions Chromium's GREASE ECH always names
  // AES-128-GCM; the payload length is one of four.
  static constexpr std::size_t payloads[] = {144, 176, 208, 240};
  const std::size_t payload = payloads[random() % 4];
  s.echGrease = echGrease(random, 0x0001, x25519PublicValue(random), payload);
  return s;
}

// Firefox ESR 153 as Debian 12 ships it: no GREASE, a fixed order.
HelloShape firefoxShape(const RandomSource& random) {
  HelloShape s;
  s.cipherSuites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
                    0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.groups = {0x11ec, 0x001d, 0x0017, 0x0018, 0x0019, 0x0100, 0x0101};
  s.shareGroups = {0x11ec, 0x001d, 0x0017};
  s.hybridReusesX25519 = true;
  s.signatureAlgorithms = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  s.versions = {0x0304, 0x0303};
  s.certificateCompression = {0x0001, 0x0002, 0x0003};
  s.delegatedCredentials = {0x0403, 0x0503, 0x0603, 0x0203};
  s.alpn = {"h2", "http/1.1"};
  s.extensions = {ext::serverName,
                  ext::extendedMasterSecret,
                  ext::renegotiationInfo,
                  ext::supportedGroups,
                  ext::ecPointFormats,
                  ext::sessionTicket,
                  ext::alpn,
                  ext::statusRequest,
                  ext::delegatedCredentials,
                  ext::sct,
                  ext::keyShare,
                  ext::supportedVersions,
                  ext::signatureAlgorithms,
                  ext::pskKeyExchangeModes,
                  ext::recordSizeLimit,
                  ext::compressCertificate,
                  ext::encryptedClientHello};
  // Firefox picks the AEAD per connection and sends 32 plain random bytes
  // as `enc`.
  const std::uint16_t aead = (random() & 1) ? 0x0001 : 0x0003;
  const std::string enc = randomBytes(random, 32);
  s.echGrease = echGrease(random, aead, enc, 239);
  return s;
}

// Safari 26.0.1. No Safari runs here to capture, so this rests on published
// descriptions of captures: twenty suites with AES-256-GCM first among the
// TLS 1.3 ones, rsa_pss_rsae_sha384 listed twice (Safari's own quirk), TLS 1.3
// and 1.2 only, no session ticket and no ECH, GREASE as BoringSSL draws it;
// the JA4 published for Safari 26.0.1 comes out of exactly this. Apple
// documents the X25519MLKEM768 group and key share of its 26 releases.
HelloShape safariShape(const RandomSource& random) {
  HelloShape s;
  const std::uint16_t group = greaseValue(random);
  const std::uint16_t suite = greaseValue(random);
  s.cipherSuites = {suite,  0x1302, 0x1303, 0x1301, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                    0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.groups = {group, 0x11ec, 0x001d, 0x0017, 0x0018, 0x0019};
  s.shareGroups = {group, 0x11ec, 0x001d};
  s.signatureAlgorithms = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {greaseValue(random), 0x0304, 0x0303};
  s.certificateCompression = {0x0001};
  s.alpn = {"h2", "http/1.1"};
  auto [first, last] = greasePair(random);
  s.extensions = {first,
                  ext::serverName,
                  ext::extendedMasterSecret,
                  ext::renegotiationInfo,
                  ext::supportedGroups,
                  ext::ecPointFormats,
                  ext::alpn,
                  ext::statusRequest,
                  ext::signatureAlgorithms,
                  ext::sct,
                  ext::keyShare,
                  ext::pskKeyExchangeModes,
                  ext::supportedVersions,
                  ext::compressCertificate,
                  last,
                  ext::padding};
  s.padTo512 = true;
  return s;
}

void encodeExtension(std::string& out, std::uint16_t type, const HelloShape& shape, const HelloParams& p,
                     bool lastGrease) {
  put16(out, type);
  withLength16(out, [&] {
    if (isGrease(type)) {
      if (lastGrease) put8(out, 0);
      return;
    }
    switch (type) {
      case ext::serverName:
        withLength16(out, [&] {
          put8(out, 0);
          withLength16(out, [&] { out += p.serverName; });
        });
        break;
      case ext::extendedMasterSecret:
      case ext::sessionTicket:
      case ext::sct:
        break;
      case ext::renegotiationInfo:
        put8(out, 0);
        break;
      case ext::supportedGroups:
        withLength16(out, [&] { putList16(out, shape.groups); });
        break;
      case ext::ecPointFormats:
        put8(out, 1);
        put8(out, 0);
        break;
      case ext::alpn:
        withLength16(out, [&] {
          for (const auto& a : p.alpn.empty() ? shape.alpn : p.alpn) {
            put8(out, a.size());
            out += a;
          }
        });
        break;
      case ext::statusRequest:
        out.append("\x01\x00\x00\x00\x00", 5);
        break;
      case ext::signatureAlgorithms:
        withLength16(out, [&] { putList16(out, shape.signatureAlgorithms); });
        break;
      case ext::keyShare:
        withLength16(out, [&] {
          std::size_t next = 0;
          for (auto g : shape.shareGroups) {
            put16(out, g);
            if (isGrease(g)) {
              put16(out, 1);
              put8(out, 0);
            } else if (next < p.shares.size()) {
              put16(out, p.shares[next].keyExchange.size());
              out += p.shares[next++].keyExchange;
            } else {
              put16(out, 0);
            }
          }
        });
        break;
      case ext::pskKeyExchangeModes:
        put8(out, 1);
        put8(out, 1);
        break;
      case ext::supportedVersions:
        withLength8(out, [&] { putList16(out, shape.versions); });
        break;
      case ext::compressCertificate:
        withLength8(out, [&] { putList16(out, shape.certificateCompression); });
        break;
      case ext::applicationSettings:
        withLength16(out, [&] {
          for (const auto& a : shape.applicationSettings) {
            put8(out, a.size());
            out += a;
          }
        });
        break;
      case ext::trustAnchors:
        out += shape.trustAnchors;
        break;
      case ext::encryptedClientHello:
        out += shape.echGrease;
        break;
      case ext::delegatedCredentials:
        withLength16(out, [&] { putList16(out, shape.delegatedCredentials); });
        break;
      case ext::recordSizeLimit:
        put16(out, shape.recordSizeLimit);
        break;
      case ext::cookie:
        withLength16(out, [&] { out += p.cookie; });
        break;
      default:
        break;
    }
  });
}

struct Reader {
  std::string_view data;
  bool ok = true;
  std::uint32_t n(std::size_t bytes) {
    if (data.size() < bytes) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<std::uint8_t>(data[i]);
    data.remove_prefix(bytes);
    return v;
  }
  std::string_view take(std::size_t len) {
    if (data.size() < len) {
      ok = false;
      return {};
    }
    auto v = data.substr(0, len);
    data.remove_prefix(len);
    return v;
  }
  std::string_view vec(std::size_t lenBytes) { return take(n(lenBytes)); }
};

bool readExtensions(Reader& r, std::vector<Extension>& out) {
  Reader all{r.vec(2)};
  while (all.ok && !all.data.empty()) {
    Extension e;
    e.type = static_cast<std::uint16_t>(all.n(2));
    e.body = all.vec(2);
    out.push_back(e);
  }
  return r.ok && all.ok;
}

std::vector<std::uint16_t> list16(std::string_view bytes) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::uint16_t>((static_cast<std::uint8_t>(bytes[i]) << 8) |
                                             static_cast<std::uint8_t>(bytes[i + 1])));
  return out;
}

}  // namespace

bool isGrease(std::uint16_t v) {
  return (v & 0x0f0f) == 0x0a0a && (v >> 12) == ((v >> 4) & 0x0f);
}

std::optional<Fingerprint> fingerprintByName(std::string_view name) {
  if (name.empty() || name == "chrome") return Fingerprint::chrome;
  if (name == "firefox") return Fingerprint::firefox;
  if (name == "safari") return Fingerprint::safari;
  if (name == "edge") return Fingerprint::edge;
  if (name == "random") return Fingerprint::random;
  if (name == "randomized") return Fingerprint::randomized;
  return std::nullopt;
}

HelloShape shapeFor(Fingerprint fp, const RandomSource& random) {
  switch (fp) {
    case Fingerprint::chrome:
    case Fingerprint::edge:  // Chromium underneath: the same hello
      return chromeShape(random);
    case Fingerprint::firefox:
      return firefoxShape(random);
    case Fingerprint::safari:
      return safariShape(random);
    case Fingerprint::random: {
      static constexpr Fingerprint pick[] = {Fingerprint::chrome, Fingerprint::firefox, Fingerprint::safari,
                                             Fingerprint::edge};
      return shapeFor(pick[random() % 4], random);
    }
    case Fingerprint::randomized: {
      // A Chromium-like hello whose orders match no browser: suites after
      // the TLS 1.3 ones, groups after the shared ones, and signature
      // algorithms after the GREASE one are shuffled.
      HelloShape s = chromeShape(random);
      std::vector<std::uint16_t> legacy(s.cipherSuites.begin() + 4, s.cipherSuites.end());
      shuffle(legacy, random);
      std::copy(legacy.begin(), legacy.end(), s.cipherSuites.begin() + 4);
      std::vector<std::uint16_t> schemes(s.signatureAlgorithms.begin() + 1, s.signatureAlgorithms.end());
      shuffle(schemes, random);
      std::copy(schemes.begin(), schemes.end(), s.signatureAlgorithms.begin() + 1);
      std::swap(s.groups[3], s.groups[4]);
      return s;
    }
  }
  return chromeShape(random);
}

std::string encodeClientHello(const HelloShape& shape, const HelloParams& p) {
  std::string body;
  put16(body, 0x0303);
  body += p.random;
  put8(body, p.sessionId.size());
  body += p.sessionId;
  withLength16(body, [&] { putList16(body, shape.cipherSuites); });
  put8(body, 1);
  put8(body, 0);
  withLength16(body, [&] {
    const std::size_t lastIndex = shape.extensions.size() - 1;
    for (std::size_t i = 0; i < shape.extensions.size(); ++i) {
      const std::uint16_t type = shape.extensions[i];
      if (type == ext::padding) continue;
      if (type == ext::serverName && p.serverName.empty()) continue;
      if (type == ext::keyShare && !p.cookie.empty()) {
        // The cookie of a HelloRetryRequest goes right after the key shares.
        encodeExtension(body, type, shape, p, false);
        encodeExtension(body, ext::cookie, shape, p, false);
        continue;
      }
      const bool lastGrease =
          isGrease(type) && (i == lastIndex || (i + 1 == lastIndex && shape.extensions[lastIndex] == ext::padding));
      encodeExtension(body, type, shape, p, lastGrease);
    }
    if (shape.padTo512) {
      // The message counts 4 bytes of handshake header around the body; the
      // padding extension adds its own 4 and at least one byte of data, so
      // a hello within 4 bytes of 512 ends up a little past it.
      const std::size_t size = 4 + body.size();
      if (size >= 256 && size < 512) {
        std::size_t pad = 512 - size;
        pad = pad >= 5 ? pad - 4 : 1;
        put16(body, ext::padding);
        put16(body, pad);
        body.append(pad, '\0');
      }
    }
  });
  std::string msg;
  put8(msg, 1);
  put24(msg, body.size());
  msg += body;
  return msg;
}

bool parseClientHello(std::string_view message, ParsedClientHello& out) {
  Reader head{message};
  if (head.n(1) != 1) return false;
  Reader r{head.take(head.n(3))};
  if (!head.ok || !head.data.empty()) return false;
  r.n(2);
  out.random = r.take(32);
  out.sessionId = r.vec(1);
  out.cipherSuites = list16(r.vec(2));
  r.vec(1);
  if (!readExtensions(r, out.extensions) || !r.data.empty()) return false;
  for (const auto& e : out.extensions) {
    Reader b{e.body};
    switch (e.type) {
      case ext::serverName: {
        Reader list{b.vec(2)};
        list.n(1);
        out.serverName = std::string(list.vec(2));
        if (!list.ok) return false;
        break;
      }
      case ext::keyShare: {
        Reader list{b.vec(2)};
        while (list.ok && !list.data.empty()) {
          KeyShareEntry k;
          k.group = static_cast<std::uint16_t>(list.n(2));
          k.keyExchange = std::string(list.vec(2));
          out.shares.push_back(std::move(k));
        }
        if (!list.ok) return false;
        break;
      }
      case ext::supportedVersions:
        out.versions = list16(b.vec(1));
        break;
      case ext::supportedGroups:
        out.groups = list16(b.vec(2));
        break;
      case ext::alpn: {
        Reader list{b.vec(2)};
        while (list.ok && !list.data.empty()) out.alpn.emplace_back(list.vec(1));
        if (!list.ok) return false;
        break;
      }
      default:
        break;
    }
    if (!b.ok) return false;
  }
  return r.ok;
}

bool parseServerHello(std::string_view body, ServerHello& out) {
  Reader r{body};
  const auto legacy = r.n(2);
  out.random = r.take(32);
  out.sessionId = r.vec(1);
  out.cipherSuite = static_cast<std::uint16_t>(r.n(2));
  const auto compression = r.n(1);
  if (!r.ok || compression != 0) return false;
  if (r.data.empty()) {
    out.version = 0;
    return legacy != 0;
  }
  if (!readExtensions(r, out.extensions) || !r.data.empty()) return false;
  out.retryRequest = out.random == kHelloRetryRandom;
  for (const auto& e : out.extensions) {
    Reader b{e.body};
    switch (e.type) {
      case ext::supportedVersions:
        out.version = static_cast<std::uint16_t>(b.n(2));
        break;
      case ext::keyShare:
        out.group = static_cast<std::uint16_t>(b.n(2));
        if (!out.retryRequest) out.keyExchange = b.vec(2);
        break;
      case ext::cookie:
        out.cookie = b.vec(2);
        break;
      default:
        b.data = {};
        break;
    }
    if (!b.ok || !b.data.empty()) return false;
  }
  return true;
}

Parse nextHandshakeMessage(std::string_view buffer, HandshakeMessage& out) {
  if (buffer.size() < 4) return Parse::needMore;
  const std::size_t len = (std::size_t(static_cast<std::uint8_t>(buffer[1])) << 16) |
                          (std::size_t(static_cast<std::uint8_t>(buffer[2])) << 8) |
                          static_cast<std::uint8_t>(buffer[3]);
  // Nothing a client receives comes near this; a larger length is garbage.
  if (len > (1u << 18)) return Parse::bad;
  if (buffer.size() < 4 + len) return Parse::needMore;
  out.type = static_cast<std::uint8_t>(buffer[0]);
  out.body = buffer.substr(4, len);
  out.whole = buffer.substr(0, 4 + len);
  return Parse::ok;
}

}  // namespace korvid::engine::proto::tls
