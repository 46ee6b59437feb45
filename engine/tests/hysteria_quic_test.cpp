// Our QUIC client against Debian's own QUIC and HTTP/3 server (gtlsserver,
// ngtcp2's example server over GnuTLS): handshake, ALPN, the certificate
// checks, loss, and a large download.
#include <gtest/gtest.h>

#include <fstream>

#include "interop_fixture.h"
#include "net/asio_net.h"
#include "net/socket_factory.h"
#include "outbound/proxy_outbound.h"
#include "transport/quic_connection.h"
#include "transport/tls_stream.h"

namespace {

using namespace korvid;
using namespace korvid::engine;
using namespace korvid::engine::net;

// True once something listens on UDP `port` of 127.0.0.1.
bool waitUdpBound(std::uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(want) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class GtlsServer {
 public:
  explicit GtlsServer(const interop::Scratch& scratch, std::vector<std::string> extra = {})
      : port(interop::freePort(SOCK_DGRAM)) {
    std::vector<std::string> argv{"gtlsserver", "-q", "-d", scratch.dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(port));
    argv.push_back(scratch.dir + "/key.pem");
    argv.push_back(scratch.dir + "/cert.pem");
    process_ = std::make_unique<interop::Process>(argv, scratch.dir + "/gtlsserver.log");
    ready = waitUdpBound(port);
  }
  std::uint16_t port;
  bool ready = false;

 private:
  std::unique_ptr<interop::Process> process_;
};

// Runs `body` on a fresh io_context until it ends; its failure fails the test.
void run(std::function<awaitable<void>()> body) {
  asio::io_context io;
  std::string failure;
  bool done = false;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  io.run_for(std::chrono::seconds(120));
  EXPECT_TRUE(done) << "the test body did not finish";
  EXPECT_EQ(failure, "");
}

transport::QuicSettings settingsFor(std::uint16_t port) {
  transport::QuicSettings s;
  s.tls.alpn = {"h3"};
  s.ports = {port};
  s.fallbackName = "127.0.0.1";
  return s;
}

const std::vector<IpAddress> addrs{*korvid::parseIpLiteral("127.0.0.1")};

awaitable<Result<transport::H3Response>> get(transport::QuicConnection& c, const std::string& path,
                                             std::size_t maxBody) {
  transport::HeaderList h{{":method", "GET"}, {":scheme", "https"}, {":authority", "test.local"}, {":path", path}};
  auto deadline = Clock::now() + std::chrono::seconds(60);
  co_return co_await c.request(std::move(h), maxBody, deadline);
}

std::string statusOf(const transport::H3Response& r) {
  for (auto& [n, v] : r.headers) {
    if (n == ":status") return v;
  }
  return "";
}

class QuicPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.makeCert());
    std::ofstream(scratch.dir + "/hello.txt") << "hello over h3";
  }
  interop::Scratch scratch;
};

TEST_F(QuicPeer, CertificateChecksDecideTheHandshake) {
  GtlsServer server(scratch);
  ASSERT_TRUE(server.ready);
  ASSERT_TRUE(transport::trustCertificates(scratch.dir + "/cert.pem"));
  struct Case {
    const char* what;
    std::vector<std::string> pins;
    std::string serverName;
    std::vector<std::string> alpn;
    std::string error;  // empty: the handshake and a request succeed
  };
  const std::string wrongPin(64, 'a');
  const std::vector<Case> cases{
      {"pinned leaf", {scratch.pin}, "", {"h3"}, ""},
      {"trusted, the name on it", {}, "test.local", {"h3"}, ""},
      {"trusted, by address", {}, "", {"h3"}, ""},
      {"another pin", {wrongPin}, "", {"h3"}, "pinned"},
      {"trusted, another name", {}, "other.example", {"h3"}, "certificate rejected"},
      {"no protocol in common", {scratch.pin}, "", {"h2"}, "TLS alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run([&]() -> awaitable<void> {
      auto s = settingsFor(server.port);
      s.tls.pins = c.pins;
      s.tls.serverName = c.serverName;
      s.tls.alpn = c.alpn;
      const Deadline deadline = Clock::now() + std::chrono::seconds(10);
      auto conn = co_await transport::quicConnect(s, addrs, deadline);
      if (!c.error.empty()) {
        EXPECT_FALSE(conn);
        if (!conn) {
          EXPECT_NE(conn.error().message.find(c.error), std::string::npos) << conn.error().message;
        }
        co_return;
      }
      if (!conn) throw std::runtime_error(conn.error().message);
      const std::string path = "/hello.txt";
      auto r = co_await get(**conn, path, 1024);
      if (!r) throw std::runtime_error(r.error().message);
      EXPECT_EQ(statusOf(*r), "200");
      EXPECT_EQ(r->body, "hello over h3");
      (*conn)->close(0, "");
    });
  }
}

TEST_F(QuicPeer, LargeDownloadsSurviveLossBothWays) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::size_t size;
  };
  for (const auto& c :
       {Case{"clean", {}, 16u << 20}, Case{"10% loss each way", {"--tx-loss=0.1", "--rx-loss=0.1"}, 2u << 20}}) {
    SCOPED_TRACE(c.what);
    GtlsServer server(scratch, c.flags);
    ASSERT_TRUE(server.ready);
    run([&]() -> awaitable<void> {
      auto s = settingsFor(server.port);
      s.tls.pins = {scratch.pin};
      const Deadline deadline = Clock::now() + std::chrono::seconds(30);
      auto conn = co_await transport::quicConnect(s, addrs, deadline);
      if (!conn) throw std::runtime_error(conn.error().message);
      const std::string path = "/" + std::to_string(c.size);
      auto r = co_await get(**conn, path, c.size + 1);
      if (!r) throw std::runtime_error(r.error().message);
      EXPECT_EQ(statusOf(*r), "200");
      EXPECT_EQ(r->body.size(), c.size);
      (*conn)->close(0, "");
    });
  }
}

// The Hysteria outbound meets an HTTP/3 server that is not Hysteria: the
// authentication is answered 404, and the outbound says so.
TEST_F(QuicPeer, HysteriaOutboundReportsARefusedAuthentication) {
  GtlsServer server(scratch);
  ASSERT_TRUE(server.ready);
  outbound::ProxySettings ps;
  ps.protocol = "hysteria";
  ps.address = "127.0.0.1";
  ps.port = server.port;
  ps.password = "secret";
  ps.stream.network = "hysteria";
  ps.stream.tls = true;
  ps.stream.tlsSettings.alpn = {"h3"};
  ps.stream.tlsSettings.pins = {scratch.pin};
  asio::thread_pool pool(1);
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  ASSERT_TRUE(ob);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(10);
    auto s = co_await ob->dialTcp(host, 80, deadline);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_NE(s.error().message.find("refused the password (status 404)"), std::string::npos) << s.error().message;
    }
    ob->shutdown();
  });
}

}  // namespace
