// Which certificates the TLS layer accepts: one from a CA the engine trusts
// only for the name asked for (the server name, or the server's address when
// that is missing or empty), never for no name at all; a pin on its own.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdio>

#include "loopback_peer.h"
#include "net/asio_net.h"
#include "net/socket_factory.h"
#include "transport/tls_stream.h"

namespace {

using namespace korvid::engine;
using namespace korvid::engine::net;

// The stream is dropped here, while the io_context its socket belongs to lives.
Result<void> handshake(std::uint16_t port, const transport::TlsSettings& tls, const std::string& fallbackName) {
  asio::io_context io;
  std::optional<Result<transport::StreamPtr>> out;
  auto run = [](std::uint16_t port, transport::TlsSettings tls, std::string fallbackName,
                std::optional<Result<transport::StreamPtr>>& out) -> awaitable<void> {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<IpAddress> loopback{*parseIpLiteral("127.0.0.1")};
    auto sock = co_await connectAny(std::move(loopback), port, deadline);
    if (!sock) {
      out = std::unexpected(sock.error());
      co_return;
    }
    out = co_await transport::tlsHandshake(std::move(*sock), tls, fallbackName, deadline);
  };
  asio::co_spawn(io, run(port, tls, fallbackName, out), asio::detached);
  io.run();
  if (!out) return std::unexpected(Error{"the handshake never ended"});
  if (!*out) return std::unexpected(out->error());
  return {};
}

TEST(TlsNames, TrustedCertificatesPassOnlyForTheirName) {
  loopback::Certs certs;
  ASSERT_TRUE(certs.makeCa());
  ASSERT_TRUE(certs.makeLeaf("named", "DNS:test.local"));
  ASSERT_TRUE(certs.makeLeaf("addressed", "IP:127.0.0.1"));
  std::string namedPin;
  ASSERT_TRUE(certs.pinOf(certs.dir + "/named.pem", namedPin));
  // Added to the store the engine already uses, so it does not matter which
  // test made the first TLS connection of this process.
  ASSERT_TRUE(transport::trustCertificates(certs.dir + "/ca.pem"));

  auto quiet = [](loopback::Conn&) {};
  loopback::Server named(quiet, certs.dir + "/named.pem", certs.dir + "/named-key.pem");
  loopback::Server addressed(quiet, certs.dir + "/addressed.pem", certs.dir + "/addressed-key.pem");
  ASSERT_NE(named.port, 0);
  ASSERT_NE(addressed.port, 0);

  struct Case {
    const char* what;
    std::uint16_t port;
    std::optional<std::string> serverName;  // nullopt: the key is missing
    std::string fallback;                   // the server's address, as the outbound passes it
    bool accepted;
    std::vector<std::string> pins = {};
  } cases[] = {
      {"matching name", named.port, "test.local", "127.0.0.1", true},
      {"empty name, address not in the certificate", named.port, "", "127.0.0.1", false},
      {"missing name, address not in the certificate", named.port, std::nullopt, "127.0.0.1", false},
      {"another name", named.port, "other.local", "127.0.0.1", false},
      {"no name at all", named.port, "", "", false},
      {"no name at all, but pinned", named.port, "", "", true, {namedPin}},
      {"missing name, the address is in the certificate", addressed.port, std::nullopt, "127.0.0.1", true},
      {"empty name, the address is in the certificate", addressed.port, "", "127.0.0.1", true},
      {"the address as the name", addressed.port, "127.0.0.1", "10.0.0.1", true},
      {"another address", addressed.port, std::nullopt, "127.0.0.2", false},
      {"a host name against an address-only certificate", addressed.port, "test.local", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    transport::TlsSettings tls;
    tls.hasServerName = c.serverName.has_value();
    tls.serverName = c.serverName.value_or("");
    tls.pins = c.pins;
    auto r = handshake(c.port, tls, c.fallback);
    EXPECT_EQ(r.has_value(), c.accepted) << c.what << (r ? "" : ": " + r.error().message);
  }
}

// One certificate `name`.pem issued by `issuer` (ca, or another name) with
// the extensions given, its key from `key`.
bool issue(loopback::Certs& certs, const std::string& name, const std::string& issuer, const std::string& ext,
           const std::string& key = "ec -pkeyopt ec_paramgen_curve:prime256v1") {
  std::string base = certs.dir + "/" + name;
  std::string by = certs.dir + "/" + issuer;
  std::ofstream(base + ".ext") << ext;
  return certs.run("openssl req -newkey " + key + " -nodes -keyout " + base + "-key.pem -out " + base +
                   ".csr -subj /CN=" + name) &&
         certs.run("openssl x509 -req -sha256 -in " + base + ".csr -CA " + by + ".pem -CAkey " + by +
                   "-key.pem -CAcreateserial -days 2 -out " + base + ".pem -extfile " + base + ".ext");
}

std::string derOfPem(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!c) return {};
  unsigned char* buf = nullptr;
  int len = i2d_X509(c, &buf);
  std::string out(reinterpret_cast<char*>(buf), len > 0 ? static_cast<std::size_t>(len) : 0);
  OPENSSL_free(buf);
  X509_free(c);
  return out;
}

// A chain that names the host and reaches a trusted or pinned anchor is still
// refused when it was not issued for a TLS server or its key is too weak: the
// checks made by hand (Reality's real site, QUIC, pinned issuers) ask what
// OpenSSL's own handshake asks.
TEST(TlsNames, HandCheckedChainsMustBeForTlsServers) {
  loopback::Certs certs;
  ASSERT_TRUE(certs.makeCa());
  const std::string san = "subjectAltName=DNS:test.local\nbasicConstraints=CA:FALSE\n";
  ASSERT_TRUE(issue(certs, "good", "ca", san + "extendedKeyUsage=serverAuth\n"));
  ASSERT_TRUE(issue(certs, "plain", "ca", san));
  ASSERT_TRUE(issue(certs, "clientonly", "ca", san + "extendedKeyUsage=clientAuth\n"));
  ASSERT_TRUE(issue(certs, "mailonly", "ca", san + "extendedKeyUsage=emailProtection\n"));
  ASSERT_TRUE(issue(certs, "mailca", "ca",
                    "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\nextendedKeyUsage=emailProtection\n"));
  ASSERT_TRUE(issue(certs, "undermail", "mailca", san + "extendedKeyUsage=serverAuth\n"));
  ASSERT_TRUE(issue(certs, "weak", "ca", san, "rsa:512"));
  ASSERT_TRUE(transport::trustCertificates(certs.dir + "/ca.pem"));
  std::string caPin;
  ASSERT_TRUE(certs.pinOf(certs.dir + "/ca.pem", caPin));
  const std::string ca = derOfPem(certs.dir + "/ca.pem");
  const std::string mailca = derOfPem(certs.dir + "/mailca.pem");

  struct Case {
    const char* leaf;
    bool underMailCa;
    bool accepted;
  } cases[] = {
      {"good", false, true},      {"plain", false, true},     {"clientonly", false, false},
      {"mailonly", false, false}, {"undermail", true, false}, {"weak", false, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> chain{derOfPem(certs.dir + "/" + c.leaf + ".pem")};
    ASSERT_FALSE(chain[0].empty()) << c.leaf;
    if (c.underMailCa) chain.push_back(mailca);
    auto trusted = transport::verifyChain(chain, "test.local");
    EXPECT_EQ(trusted.has_value(), c.accepted) << c.leaf << " against the trust store";
    // The CA pinned: the same chain with the anchor in it, as a server sends it.
    transport::TlsSettings pinned;
    pinned.pins = {caPin};
    chain.push_back(ca);
    auto viaPin = transport::verifyPeer(chain, pinned, "test.local");
    EXPECT_EQ(viaPin.has_value(), c.accepted) << c.leaf << " under a pinned issuer";
  }
}

}  // namespace
