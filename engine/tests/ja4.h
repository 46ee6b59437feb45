#pragma once

// JA4, FoxIO's one-line summary of a ClientHello, as its public definition
// describes it: "t" + version + SNI flag + suite and extension counts + the
// ALPN's first and last characters, then 12 hex digits of SHA-256 over the
// sorted cipher suites, then 12 over the sorted extensions (without server
// name and ALPN) with the signature algorithms in their own order. GREASE
// values count nowhere. A watcher computes it, so our hellos must give the
// browser's value.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "crypto/crypto.h"
#include "proto/client_hello.h"

namespace ja4 {

namespace tls = korvid::engine::proto::tls;

inline std::string hex4(std::uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%04x", v);
  return b;
}

inline std::string joined(const std::vector<std::uint16_t>& values) {
  std::string out;
  for (auto v : values) {
    if (!out.empty()) out += ',';
    out += hex4(v);
  }
  return out;
}

inline std::string hash12(const std::string& text) {
  if (text.empty()) return "000000000000";
  return korvid::engine::crypto::hex(korvid::engine::crypto::sha256(text)).substr(0, 12);
}

inline std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) | static_cast<std::uint8_t>(b[at + 1]));
}

/// JA4 of a ClientHello handshake message (type byte first); empty when it
/// does not parse.
inline std::string of(std::string_view message) {
  tls::ParsedClientHello h;
  if (!tls::parseClientHello(message, h)) return {};
  std::vector<std::uint16_t> suites, extensions, hashed, schemes;
  for (auto c : h.cipherSuites)
    if (!tls::isGrease(c)) suites.push_back(c);
  bool sni = false;
  std::string alpn;
  bool versionsSeen = false;
  for (const auto& e : h.extensions) {
    if (tls::isGrease(e.type)) continue;
    extensions.push_back(e.type);
    if (e.type == tls::ext::serverName) sni = true;
    if (e.type == tls::ext::supportedVersions) versionsSeen = true;
    if (e.type != tls::ext::serverName && e.type != tls::ext::alpn) hashed.push_back(e.type);
    if (e.type == tls::ext::signatureAlgorithms && e.body.size() >= 2)
      for (std::size_t i = 2; i + 1 < e.body.size(); i += 2)
        if (auto v = u16(e.body, i); !tls::isGrease(v)) schemes.push_back(v);
  }
  if (!h.alpn.empty()) alpn = h.alpn.front();

  std::uint16_t version = u16(message, 4);
  if (versionsSeen) {
    version = 0;
    for (auto v : h.versions)
      if (!tls::isGrease(v)) version = std::max(version, v);
  }
  std::string v = version == 0x0304   ? "13"
                  : version == 0x0303 ? "12"
                  : version == 0x0302 ? "11"
                  : version == 0x0301 ? "10"
                  : version == 0x0300 ? "s3"
                                      : "00";
  std::string a = "00";
  if (!alpn.empty()) {
    const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    if (alnum(alpn.front()) && alnum(alpn.back())) {
      a = std::string{alpn.front(), alpn.back()};
    } else {
      const std::string first = korvid::engine::crypto::hex(alpn.substr(0, 1));
      const std::string last = korvid::engine::crypto::hex(alpn.substr(alpn.size() - 1));
      a = std::string{first.front(), last.back()};
    }
  }
  char counts[8];
  std::snprintf(counts, sizeof counts, "%02zu%02zu", std::min<std::size_t>(suites.size(), 99),
                std::min<std::size_t>(extensions.size(), 99));

  std::sort(suites.begin(), suites.end());
  std::sort(hashed.begin(), hashed.end());
  std::string extensionText = joined(hashed);
  if (!schemes.empty()) extensionText += "_" + joined(schemes);
  return "t" + v + (sni ? "d" : "i") + counts + a + "_" + hash12(joined(suites)) + "_" +
         (hashed.empty() ? std::string("000000000000") : hash12(extensionText));
}

}  // namespace ja4
