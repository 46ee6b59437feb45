// Our browser hellos against the browsers' own: the records that Debian's
// chromium and firefox-esr sent on loopback (engine/tests/data/hellos_*.hex,
// recorded with tools/capture-hellos), compared field by field, by JA4, and
// by the rules of what each browser draws per connection.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "crypto/key_exchange.h"
#include "crypto/mlkem768.h"
#include "ja4.h"
#include "proto/client_hello.h"
#include "proto/tls13_client.h"

namespace {

namespace tls = korvid::engine::proto::tls;
namespace kc = korvid::engine::crypto;
using ja4::u16;

constexpr std::uint16_t kGrease = 0x0a0a;  // every GREASE value, once normalised

std::string fromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

/// The records of a vector file, one per line.
std::vector<std::string> captures(const char* file) {
  std::ifstream in(std::string(KORVID_ENGINE_TESTS_DIR) + "/data/" + file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') out.push_back(fromHex(line));
  return out;
}

/// The first record our client sends for `fp`, its shape drawn from `seed`.
std::string ourRecord(tls::Fingerprint fp, std::uint32_t seed) {
  tls::ClientOptions o;
  o.fingerprint = fp;
  o.serverName = "www.example.com";  // the name the captures were made with
  o.random = [gen = std::mt19937(seed)]() mutable { return static_cast<std::uint32_t>(gen()); };
  o.checkCertificate = [](const std::vector<std::string>&) -> korvid::engine::Result<void> { return {}; };
  tls::Client client(o);
  auto record = client.start();
  EXPECT_TRUE(record);
  return record ? *record : std::string();
}

bool isCanonicalX25519(std::string_view key) {
  // Little-endian, below 2^255 - 19: what a real key pair's public half is.
  if (key.size() != 32 || (static_cast<std::uint8_t>(key[31]) & 0x80)) return false;
  if (static_cast<std::uint8_t>(key[31]) != 0x7f) return true;
  for (int i = 30; i >= 1; --i)
    if (static_cast<std::uint8_t>(key[i]) != 0xff) return true;
  return static_cast<std::uint8_t>(key[0]) < 0xed;
}

/// A hello with what the browser draws per connection (GREASE values, the
/// random, key material, ECH's random parts) set aside, so that two hellos
/// of one browser compare equal field by field.
struct View {
  std::string recordHead;  // type and version of the record
  bool oneRecord = false;
  std::string legacyVersion, compression;
  std::size_t sessionIdSize = 0, size = 0;
  std::vector<std::uint16_t> suites, order;
  std::map<std::uint16_t, std::string> bodies;  // by type; GREASE extensions by their place: 0 first, 1 last
  std::vector<std::pair<std::uint16_t, std::size_t>> shareSizes;
  std::vector<tls::KeyShareEntry> shares;
  std::uint16_t echAead = 0;
  std::size_t echPayload = 0;
  std::string echEnc;
  struct {
    std::uint16_t cipher = 0, group = 0, share = 0, first = 0, last = 0, version = 0, scheme = 0;
  } grease;
};

std::uint16_t norm(std::uint16_t v) {
  return tls::isGrease(v) ? kGrease : v;
}

/// A list of 16-bit values after a length of `lengthBytes`, GREASE normalised.
std::string normList(std::string_view body, std::size_t lengthBytes, std::uint16_t* grease) {
  std::string out(body.substr(0, lengthBytes));
  for (std::size_t i = lengthBytes; i + 1 < body.size(); i += 2) {
    const std::uint16_t v = u16(body, i);
    if (tls::isGrease(v) && grease) *grease = v;
    out.push_back(static_cast<char>(norm(v) >> 8));
    out.push_back(static_cast<char>(norm(v) & 0xff));
  }
  return out;
}

View view(const std::string& record) {
  View v;
  v.recordHead = record.substr(0, 3);
  const std::string message = record.substr(5);
  v.oneRecord = record.size() >= 5 && u16(record, 3) == message.size();
  tls::ParsedClientHello h;
  EXPECT_TRUE(tls::parseClientHello(message, h));
  v.size = message.size();
  v.legacyVersion = message.substr(4, 2);
  v.sessionIdSize = h.sessionId.size();
  const std::size_t suitesAt = 4 + 2 + 32 + 1 + h.sessionId.size();
  const std::size_t compressionAt = suitesAt + 2 + u16(message, suitesAt);
  v.compression = message.substr(compressionAt, 2);
  for (auto c : h.cipherSuites) v.suites.push_back(norm(c));
  if (!h.cipherSuites.empty() && tls::isGrease(h.cipherSuites[0])) v.grease.cipher = h.cipherSuites[0];
  for (std::size_t i = 0; i < h.extensions.size(); ++i) {
    const auto& e = h.extensions[i];
    v.order.push_back(norm(e.type));
    if (tls::isGrease(e.type)) {
      (i == 0 ? v.grease.first : v.grease.last) = e.type;
      v.bodies[i == 0 ? 0 : 1] = std::string(e.body);
      continue;
    }
    std::string body(e.body);
    switch (e.type) {
      case tls::ext::supportedGroups:
        body = normList(e.body, 2, &v.grease.group);
        break;
      case tls::ext::signatureAlgorithms:
        body = normList(e.body, 2, &v.grease.scheme);
        break;
      case tls::ext::supportedVersions:
        body = normList(e.body, 1, &v.grease.version);
        break;
      case tls::ext::keyShare:
        body.clear();
        for (const auto& s : h.shares) {
          if (tls::isGrease(s.group)) v.grease.share = s.group;
          v.shareSizes.emplace_back(norm(s.group), s.keyExchange.size());
          if (tls::isGrease(s.group)) body += "grease share " + kc::hex(s.keyExchange) + ";";
        }
        v.shares = h.shares;
        break;
      case tls::ext::encryptedClientHello:
        // outer, KDF and enc's length are fixed; the AEAD, config id, enc and
        // payload length are per connection and judged apart.
        EXPECT_GE(e.body.size(), 10u);
        v.echAead = u16(e.body, 3);
        v.echEnc = std::string(e.body.substr(8, u16(e.body, 6)));
        v.echPayload = u16(e.body, 8 + v.echEnc.size());
        EXPECT_EQ(e.body.size(), 10 + v.echEnc.size() + v.echPayload);
        body = std::string(e.body.substr(0, 3)) + std::string(e.body.substr(6, 2));
        break;
      default:
        break;
    }
    v.bodies[e.type] = body;
  }
  return v;
}

struct Browser {
  const char* name;
  tls::Fingerprint fp;
  const char* file;
  const char* ja4;
  bool shuffled;
  std::set<std::uint16_t> aeads;
  std::set<std::size_t> payloads;
};

const Browser kBrowsers[] = {
    {"chrome",
     tls::Fingerprint::chrome,
     "hellos_chromium156.hex",
     "t13d1517h2_8daaf6152771_cb7bf5808d99",
     true,
     {1},
     {144, 176, 208, 240}},
    {"edge",
     tls::Fingerprint::edge,
     "hellos_chromium156.hex",
     "t13d1517h2_8daaf6152771_cb7bf5808d99",
     true,
     {1},
     {144, 176, 208, 240}},
    {"firefox",
     tls::Fingerprint::firefox,
     "hellos_firefox153esr.hex",
     "t13d1617h2_86a278354501_3cbfd9057e0d",
     false,
     {1, 3},
     {239}},
};

}  // namespace

TEST(BrowserHellos, Ja4OfOursIsTheBrowsers) {
  for (const auto& b : kBrowsers) {
    SCOPED_TRACE(b.name);
    const auto records = captures(b.file);
    ASSERT_GE(records.size(), 3u);
    for (const auto& r : records) EXPECT_EQ(ja4::of(r.substr(5)), b.ja4);
    for (std::uint32_t seed = 1; seed <= 12; ++seed) EXPECT_EQ(ja4::of(ourRecord(b.fp, seed).substr(5)), b.ja4);
  }
  // Safari has no capture of ours: the JA4 published for Safari 26.0.1 (no
  // padding extension once the hybrid share makes the hello large).
  for (std::uint32_t seed = 1; seed <= 4; ++seed)
    EXPECT_EQ(ja4::of(ourRecord(tls::Fingerprint::safari, seed).substr(5)), "t13d2013h2_a09f3c656075_7f0f34a4126d");
}

TEST(BrowserHellos, EveryFieldAsTheBrowserSendsIt) {
  for (const auto& b : kBrowsers) {
    SCOPED_TRACE(b.name);
    for (const auto& captured : captures(b.file)) {
      const View theirs = view(captured);
      for (std::uint32_t seed = 1; seed <= 6; ++seed) {
        SCOPED_TRACE(seed);
        const View ours = view(ourRecord(b.fp, seed));
        EXPECT_EQ(ours.recordHead, std::string("\x16\x03\x01", 3));
        EXPECT_TRUE(ours.oneRecord && theirs.oneRecord);
        EXPECT_EQ(ours.legacyVersion, theirs.legacyVersion);
        EXPECT_EQ(ours.sessionIdSize, theirs.sessionIdSize);
        EXPECT_EQ(ours.compression, theirs.compression);
        EXPECT_EQ(ours.suites, theirs.suites);
        // Every extension's content, the two GREASE ones included.
        EXPECT_EQ(ours.bodies, theirs.bodies);
        EXPECT_EQ(ours.shareSizes, theirs.shareSizes);
        if (b.shuffled) {
          // Same extensions, GREASE first and last, the rest anywhere.
          EXPECT_EQ(ours.order.front(), kGrease);
          EXPECT_EQ(ours.order.back(), kGrease);
          EXPECT_EQ(theirs.order.front(), kGrease);
          EXPECT_EQ(theirs.order.back(), kGrease);
          EXPECT_EQ(std::multiset(ours.order.begin(), ours.order.end()),
                    std::multiset(theirs.order.begin(), theirs.order.end()));
        } else {
          EXPECT_EQ(ours.order, theirs.order);
        }
        EXPECT_EQ(ours.echEnc.size(), theirs.echEnc.size());
        EXPECT_TRUE(b.aeads.count(ours.echAead) && b.aeads.count(theirs.echAead));
        EXPECT_TRUE(b.payloads.count(ours.echPayload) && b.payloads.count(theirs.echPayload));
        // Byte for byte the same length once the ECH payload is set aside.
        EXPECT_EQ(ours.size - ours.echPayload, theirs.size - theirs.echPayload);
      }
    }
  }
}

// What the browsers draw per connection, over many hellos from a fixed seed,
// with the captures held to the same rules.
TEST(BrowserHellos, PerConnectionDrawsFollowTheBrowser) {
  constexpr int n = 4000;
  std::mt19937 gen(7);
  const tls::RandomSource random = [&gen] { return static_cast<std::uint32_t>(gen()); };

  // Chromium: GREASE per slot on its own (equal by chance, 1 in 16), except
  // the group and its key share; first and last extension never equal.
  struct Slots {
    std::uint16_t v[6];
  };
  std::vector<Slots> drawn;
  std::map<std::uint16_t, std::map<std::size_t, int>> places;
  std::map<std::size_t, int> payloads;
  for (int i = 0; i < n; ++i) {
    const auto s = tls::shapeFor(tls::Fingerprint::chrome, random);
    ASSERT_EQ(s.groups[0], s.shareGroups[0]);
    ASSERT_NE(s.extensions.front(), s.extensions.back());
    drawn.push_back({{s.cipherSuites[0], s.groups[0], s.extensions.front(), s.extensions.back(), s.versions[0],
                      s.signatureAlgorithms[0]}});
    for (std::size_t p = 1; p + 1 < s.extensions.size(); ++p) ++places[s.extensions[p]][p];
    // ECH: AES-128-GCM always, a real X25519 public value as enc.
    ASSERT_EQ(u16(s.echGrease, 3), 0x0001);
    ASSERT_EQ(u16(s.echGrease, 6), 32);
    ASSERT_TRUE(isCanonicalX25519(s.echGrease.substr(8, 32))) << kc::hex(s.echGrease);
    ++payloads[u16(s.echGrease, 40)];
  }
  const char* names[] = {"cipher", "group", "first extension", "last extension", "version", "signature scheme"};
  for (int a = 0; a < 6; ++a) {
    std::map<std::uint16_t, int> values;
    for (const auto& d : drawn) {
      ASSERT_TRUE(tls::isGrease(d.v[a])) << names[a];
      ++values[d.v[a]];
    }
    EXPECT_EQ(values.size(), 16u) << names[a];
    for (auto [value, count] : values) EXPECT_NEAR(count, n / 16, n / 50) << names[a] << " " << value;
    for (int b = a + 1; b < 6; ++b) {
      if (a == 2 && b == 3) continue;  // never equal, checked above
      const auto same = std::count_if(drawn.begin(), drawn.end(), [&](auto& d) { return d.v[a] == d.v[b]; });
      EXPECT_NEAR(same, n / 16, n / 50) << names[a] << " = " << names[b];
    }
  }
  // Each of the 17 shuffled extensions lands everywhere between the GREASE ones.
  ASSERT_EQ(places.size(), 17u);
  for (const auto& [type, at] : places) {
    EXPECT_EQ(at.size(), 17u) << type;
    for (auto [p, count] : at) EXPECT_NEAR(count, n / 17, n / 40) << type << " at " << p;
  }
  ASSERT_EQ(payloads.size(), 4u);
  for (auto [len, count] : payloads) EXPECT_NEAR(count, n / 4, n / 20) << len;

  // Firefox: AES-128-GCM or ChaCha20 for ECH per connection, and its enc is
  // 32 plain random bytes, a canonical curve point about half the time.
  int chacha = 0, canonical = 0;
  for (int i = 0; i < n; ++i) {
    const auto s = tls::shapeFor(tls::Fingerprint::firefox, random);
    const std::uint16_t aead = u16(s.echGrease, 3);
    ASSERT_TRUE(aead == 0x0001 || aead == 0x0003);
    chacha += aead == 0x0003;
    canonical += isCanonicalX25519(s.echGrease.substr(8, 32));
    ASSERT_EQ(u16(s.echGrease, 40), 239);
  }
  EXPECT_NEAR(chacha, n / 2, n / 20);
  EXPECT_NEAR(canonical, n / 2, n / 20);

  for (const auto& r : captures("hellos_chromium156.hex")) {
    const View v = view(r);
    EXPECT_EQ(v.grease.group, v.grease.share);
    EXPECT_NE(v.grease.first, v.grease.last);
    EXPECT_TRUE(isCanonicalX25519(v.echEnc));
  }
}

TEST(BrowserHellos, KeySharesAreValidAndSizedAsTheBrowsers) {
  // A P-256 point that our own key exchange accepts is on the curve.
  const auto p256 = kc::makeKeyExchange(kc::kGroupP256);
  const auto check = [&](const View& v, bool reusesX25519) {
    std::string hybridTail, x25519;
    for (const auto& s : v.shares) {
      SCOPED_TRACE(s.group);
      if (tls::isGrease(s.group)) {
        EXPECT_EQ(s.keyExchange, std::string(1, '\0'));
      } else if (s.group == kc::kGroupX25519MlKem768) {
        ASSERT_EQ(s.keyExchange.size(), 1216u);
        EXPECT_TRUE(kc::mlkem768::encaps(std::string_view(s.keyExchange).substr(0, 1184)));
        hybridTail = s.keyExchange.substr(1184);
        EXPECT_TRUE(isCanonicalX25519(hybridTail));
      } else if (s.group == kc::kGroupX25519) {
        x25519 = s.keyExchange;
        EXPECT_TRUE(isCanonicalX25519(x25519));
      } else if (s.group == kc::kGroupP256) {
        EXPECT_TRUE(p256->agree(s.keyExchange));
      } else {
        ADD_FAILURE() << "a share for group " << s.group;
      }
    }
    EXPECT_EQ(hybridTail == x25519, reusesX25519);
  };
  for (const auto& b : kBrowsers) {
    SCOPED_TRACE(b.name);
    const bool reuses = b.fp == tls::Fingerprint::firefox;
    for (const auto& r : captures(b.file)) check(view(r), reuses);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) check(view(ourRecord(b.fp, seed)), reuses);
  }
  for (std::uint32_t seed = 1; seed <= 3; ++seed) check(view(ourRecord(tls::Fingerprint::safari, seed)), false);
}

// BoringSSL pads a hello of 256..511 bytes to 512 with a padding extension
// that holds at least one byte, so one within 4 bytes of 512 ends past it.
TEST(ClientHello, PaddingAsBoringSslPads) {
  tls::HelloShape shape;
  shape.cipherSuites = {0x1301};
  shape.extensions = {tls::ext::serverName, tls::ext::padding};
  shape.padTo512 = true;
  tls::HelloParams p;
  p.random = std::string(32, 'r');
  p.sessionId = std::string(32, 's');
  p.serverName = "a";
  const std::size_t base = tls::encodeClientHello(shape, p).size();  // unpadded: far below 256
  ASSERT_LT(base, 256u);
  struct Case {
    std::size_t before, after;
  };
  const Case cases[] = {{255, 255}, {256, 512}, {400, 512}, {507, 512}, {508, 513}, {511, 516}, {512, 512}, {600, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    p.serverName = std::string(1 + c.before - base, 'a');
    const std::string hello = tls::encodeClientHello(shape, p);
    ASSERT_EQ(hello.size(), c.after);
    tls::ParsedClientHello h;
    ASSERT_TRUE(tls::parseClientHello(hello, h));
    const bool padded = c.after != c.before;
    ASSERT_EQ(h.extensions.size(), padded ? 2u : 1u);
    if (padded) {
      EXPECT_EQ(h.extensions.back().type, tls::ext::padding);
      EXPECT_EQ(h.extensions.back().body, std::string(c.after - c.before - 4, '\0'));
    }
  }
}
