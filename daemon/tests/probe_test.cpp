// Probes through a temporary engine instance against a loopback HTTP server,
// and TCP pings.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>

#include "http_fixture.h"
#include "korvid/daemon/command.h"
#include "korvid/daemon/engine_host.h"
#include "servers/hysteria_peer.h"

using namespace korvid::daemon;
using namespace korvid::daemon::testing;

namespace {

const char* kDirect = R"({"inbounds":[{"protocol":"socks","port":10808}],"outbounds":[{"tag":"direct","protocol":"freedom"}]})";

}  // namespace

TEST(Probe, MeasuresThroughTheInstance) {
  HttpFixture http;
  struct Case {
    const char* name;
    std::string ping, url;
    std::int64_t bytes;
    bool ok;
    std::int64_t gotBytes;
    std::string error;
  } cases[] = {
      {"204 without download", "/204", "", 0, true, 0, ""},
      {"body and chunked ping", "/chunked", "/pong", 4, true, 4, ""},
      {"redirect to 204", "/redirect", "", 0, true, 0, ""},
      {"403 ping", "/403", "", 0, false, 0, "http_403"},
      {"redirect loop", "/loop", "", 0, false, 0, "network"},
      {"exact download", "/204", "/bytes/70000", 70000, true, 70000, ""},
      {"bytes beyond the expected size are not read", "/204", "/bytes/200000", 5000, true, 5000, ""},
      {"clean short end", "/204", "/bytes/1000", 5000, false, 1000, "short"},
      {"close-delimited short end", "/204", "/close-delimited", 5000, false, 3000, "short"},
      {"cut mid-download keeps the count", "/204", "/cut", 100000, false, 1000, "network"},
      {"download error class", "/204", "/403", 10, false, 0, "http_403"},
      {"zero expected is always OK", "/204", "/403", 0, true, 0, ""},
      {"malformed ping URL", "ftp://x/", "", 0, false, 0, "network"},
  };
  for (const auto& c : cases) {
    std::string ping = c.ping.starts_with("/") ? http.url(c.ping) : c.ping;
    std::string url = c.url.empty() ? "" : http.url(c.url);
    auto r = EngineHost::probe(kDirect, ping, url, c.bytes, 5000);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << r.error;
    EXPECT_EQ(r.bytes, c.gotBytes) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    if (c.ok && c.url.empty()) {
      EXPECT_EQ(r.ms, r.ttfbMs) << c.name;
    }
  }
}

// Servers reached over QUIC are measured the same way, through the engine's
// Hysteria 2 outbound.
TEST(Probe, MeasuresThroughAHysteriaServer) {
  HttpFixture http;
  hysteria_peer::Server server({});
  ASSERT_FALSE(server.ports().empty());
  const std::string config =
      R"({"inbounds":[{"protocol":"socks","port":10808}],"outbounds":[{"tag":"proxy","protocol":"hysteria",
      "settings":{"version":2,"address":"127.0.0.1","port":)" +
      std::to_string(server.ports()[0]) +
      R"(},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"localhost",
      "alpn":["h3"],"pinnedPeerCertSha256":")" +
      server.certSha256Hex() + R"("},"hysteriaSettings":{"version":2,"auth":"secret"}}}]})";
  auto r = EngineHost::probe(config, http.url("/204"), http.url("/bytes/70000"), 70000, 5000);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.bytes, 70000);
  EXPECT_EQ(server.authAccepted(), 1);
}

TEST(Probe, ReusesTheWarmedConnection) {
  HttpFixture http;
  auto r = EngineHost::probe(kDirect, http.url("/pong"), http.url("/bytes/10"), 10, 5000);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(http.connections(), 1);
}

TEST(Probe, ConfigAndDeadlineFailures) {
  HttpFixture http;
  for (const char* bad : {"not json", "null", "[]", R"({"outbounds":[{"protocol":"vless"}]})"}) {
    auto r = EngineHost::probe(bad, http.url("/204"), "", 0, 5000);
    EXPECT_EQ(r, (korvid::ProbeResult{false, 0, 0, 0, "config"})) << bad;
  }
  auto zero = EngineHost::probe(kDirect, http.url("/204"), "", 0, 0);
  EXPECT_EQ(zero.error, "timeout");
  EXPECT_FALSE(zero.ok);
  EXPECT_EQ(http.connections(), 0);
  EXPECT_TRUE(EngineHost::probe(kDirect, http.url("/204"), "", 0, INT64_MAX).ok) << "a huge timeout is no timeout";

  auto slow = EngineHost::probe(kDirect, http.url("/slow"), "", 0, 300);
  EXPECT_EQ(slow.error, "timeout");
  EXPECT_GE(slow.ms, 250);
  EXPECT_LT(slow.ms, 1400);

  // A blackholed destination is a network failure.
  auto blocked = EngineHost::probe(R"({"outbounds":[{"protocol":"blackhole"}]})", http.url("/204"), "", 0, 5000);
  EXPECT_EQ(blocked.error, "network");
}

namespace {

// A loopback port on which nothing listens, over TCP or UDP.
std::uint16_t closedPort() {
  int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(tcp);
  return ntohs(a.sin_port);
}

}  // namespace

// A probe through a server that is gone fails as soon as the dial does, host
// name or not: the name's look-up, which goes through the proxy like the rest,
// fails with it instead of waiting out the probe's limit (shorter here than a
// look-up's own wait for an answer, so a look-up that waited would say "timeout").
TEST(Probe, ThroughADeadServerANameFailsAtOnce) {
  const std::string port = std::to_string(closedPort());
  const std::string address = R"("address":"127.0.0.1","port":)" + port;
  struct Case {
    const char* name;
    std::string outbound;
  } cases[] = {
      {"shadowsocks", R"({"protocol":"shadowsocks","settings":{"servers":[{)" + address +
                          R"(,"method":"aes-256-gcm","password":"p"}]}})"},
      {"trojan", R"({"protocol":"trojan","settings":{"servers":[{)" + address + R"(,"password":"p"}]}})"},
      // Their datagrams ride a stream each, dialled with the first datagram.
      {"vless", R"({"protocol":"vless","settings":{"vnext":[{)" + address +
                    R"(,"users":[{"id":"6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90","encryption":"none"}]}]}})"},
      {"vmess", R"({"protocol":"vmess","settings":{"vnext":[{)" + address +
                    R"(,"users":[{"id":"6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90","security":"auto"}]}]}})"},
      {"hysteria", R"({"protocol":"hysteria","settings":{"version":2,)" + address +
                       R"(},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{)"
                       R"("serverName":"localhost","alpn":["h3"]},"hysteriaSettings":{"version":2,"auth":"p"}}})"},
  };
  for (const auto& c : cases) {
    std::string outbound = c.outbound;
    outbound.insert(1, R"("tag":"proxy",)");
    const std::string profile =
        R"({"dns":{"servers":["127.0.0.1"]},"outbounds":[)" + outbound +
        R"(,{"tag":"direct","protocol":"freedom"}],"routing":{"domainStrategy":"IPOnDemand","rules":[)"
        R"({"type":"field","ip":["10.255.255.254/32"],"outboundTag":"direct"},)"
        R"({"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
    const std::string literal = "http://127.0.0.1:" + port + "/204";
    for (const std::string& url : {std::string("http://probe.test/204"), literal}) {
      auto r = EngineHost::probe(profile, url, "", 0, 3000);
      EXPECT_FALSE(r.ok) << c.name << " " << url;
      EXPECT_EQ(r.error, "network") << c.name << " " << url;
    }
  }
}

TEST(PingTCP, ConnectsDirectly) {
  HttpFixture http;
  auto ok = EngineHost::pingTcp("127.0.0.1", http.port(), 2000);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.ttfbMs, ok.ms);
  EXPECT_EQ(ok.error, "");
  EXPECT_TRUE(EngineHost::pingTcp("127.0.0.1", http.port(), 0).ok) << "0 means the kernel's timeout";

  // A closed port: a fresh listener's port, closed again.
  std::uint16_t closed;
  {
    HttpFixture gone;
    closed = gone.port();
  }
  auto refused = EngineHost::pingTcp("127.0.0.1", closed, 2000);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "network");
  EXPECT_EQ(refused.ttfbMs, 0);

  for (auto [host, port] : std::vector<std::pair<std::string, std::int64_t>>{
           {"[127.0.0.1]", http.port()}, {"[::1]", http.port()}, {"127.0.0.1", 70000}, {"127.0.0.1", -1}}) {
    auto r = EngineHost::pingTcp(host, port, 1000);
    EXPECT_EQ(r.error, "network") << host << ":" << port;
  }
  EXPECT_EQ(EngineHost::pingTcp("127.0.0.1", http.port(), -5).error, "timeout");
  EXPECT_EQ(EngineHost::pingTcp("127.0.0.1", http.port(), INT64_MIN).error, "timeout");
  EXPECT_TRUE(EngineHost::pingTcp("127.0.0.1", http.port(), INT64_MAX).ok) << "a huge timeout is no timeout";
}

namespace {

// A TLS server on loopback answering every request with 204, keeping the
// connection, with a self-signed certificate for 127.0.0.1.
class TlsFixture {
 public:
  explicit TlsFixture(const std::string& dir) {
    cert_ = dir + "/cert.pem";
    std::string key = dir + "/key.pem";
    auto made = run("", {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "2", "-keyout", key, "-out", cert_, "-subj", "/CN=test.local",
                         "-addext", "subjectAltName=DNS:test.local,IP:127.0.0.1"});
    ok_ = made.has_value();
    if (!ok_) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert_.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsFixture() {
    if (!ok_) return;
    ::shutdown(server_.fd(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  const std::string& cert() const { return cert_; }
  std::uint16_t port() const { return server_.port(); }
  int connections() const { return connections_.load(); }

 private:
  // A plain listener borrowed from the HTTP fixture's socket setup.
  struct Listener {
    int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port_ = 0;
    Listener() {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ::listen(fd_, 8);
      socklen_t len = sizeof sa;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      port_ = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
  };

  void loop() {
    for (;;) {
      int c = ::accept(server_.fd(), nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string buf;
        char tmp[2048];
        for (;;) {
          int n = SSL_read(ssl, tmp, sizeof tmp);
          if (n <= 0) break;
          buf.append(tmp, static_cast<std::size_t>(n));
          while (buf.find("\r\n\r\n") != std::string::npos) {
            buf.erase(0, buf.find("\r\n\r\n") + 4);
            static const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
            SSL_write(ssl, reply, sizeof reply - 1);
          }
        }
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  bool ok_ = false;
  std::string cert_;
  SSL_CTX* ctx_ = nullptr;
  Listener server_;
  std::thread thread_;
  std::atomic<int> connections_{0};
};

}  // namespace

TEST(Probe, HttpsIsVerifiedAndTheTlsConnectionReused) {
  char dir[] = "/tmp/korvid-tls-XXXXXX";
  std::string d = ::mkdtemp(dir);
  {
    TlsFixture tls(d);
    if (!tls.ok()) GTEST_SKIP() << "openssl command not available";
    // The client trusts the system store, read once per process; point it at
    // the test certificate before the first https request.
    ::setenv("SSL_CERT_FILE", tls.cert().c_str(), 1);
    auto url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/204";
    auto r = EngineHost::probe(kDirect, url, "", 0, 5000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(tls.connections(), 1) << "the timed request reuses the warmed TLS connection";
    // A server whose certificate nobody trusts is refused.
    std::filesystem::create_directory(d + "/other");
    TlsFixture untrusted(d + "/other");
    auto refused =
        EngineHost::probe(kDirect, "https://127.0.0.1:" + std::to_string(untrusted.port()) + "/204", "", 0, 5000);
    EXPECT_EQ(refused.error, "network");
    EXPECT_EQ(untrusted.connections(), 1);
  }
  std::filesystem::remove_all(d);
}
