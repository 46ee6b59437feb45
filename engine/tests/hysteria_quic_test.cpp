// Our QUIC client against Debian's own QUIC and HTTP/3 server (gtlsserver,
// ngtcp2's example server over GnuTLS): handshake, ALPN, the certificate
// checks, loss, and a large download.
#include <gtest/gtest.h>

#include <fstream>

#include "coro_run.h"
#include "interop_fixture.h"
#include "net/asio_net.h"
#include "net/signal.h"
#include "net/socket_factory.h"
#include "outbound/protocols.h"
#include "outbound/proxy_outbound.h"
#include "servers/hysteria_peer.h"
#include "transport/quic_connection.h"
#include "transport/tls_stream.h"

namespace {

using namespace korvid;
using namespace korvid::engine;
using namespace korvid::engine::net;
using korvid::engine::testing::run;

// True once something listens on UDP `port` of 127.0.0.1.
bool waitUdpBound(std::uint16_t port) {
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  auto until = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < until) {
    // Opened anew on each pass, because the table has to be read again to show a socket bound
    // since the last look.
    std::ifstream in("/proc/net/udp");
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(want) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs one gtlsserver for as long as the object lives. The constructor returns only once the UDP
// port is bound or the wait has run out, and it cannot use ASSERT itself, so each test checks
// `ready` before it connects.
class GtlsServer {
 public:
  explicit GtlsServer(const interop::Scratch& scratch, std::vector<std::string> extra = {})
      : port(interop::freePort(SOCK_DGRAM)) {
    std::vector<std::string> argv{"gtlsserver", "-q", "-d", scratch.dir};
    // Extra flags go in ahead of the positional arguments, which are address, port, key and
    // certificate in that order.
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
transport::QuicSettings settingsFor(std::uint16_t port) {
  // The tests add pins, a server name or another ALPN list to this base. Where they leave
  // serverName empty, fallbackName is the only name the client is given.
  transport::QuicSettings s;
  s.tls.alpn = {"h3"};
  s.ports = {port};
  s.fallbackName = "127.0.0.1";
  return s;
}

const std::vector<IpAddress> addrs{*korvid::parseIpLiteral("127.0.0.1")};

// `c` and `path` are references held across the suspension, so the caller keeps both alive until
// the request has finished. A body limit above the expected size lets the whole answer through.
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
  // A response without a status yields an empty string, so the comparison with "200" fails as an
  // ordinary expectation.
  return "";
}

// Each test gets its own fixture object, and with it a new scratch directory and certificate. A
// failed ASSERT in SetUp keeps the test body from running.
class QuicPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.makeCert());
    // The temporary stream closes at the end of this statement, so the file is complete before any
    // test starts a server on the directory.
    std::ofstream(scratch.dir + "/hello.txt") << "hello over h3";
  }
  interop::Scratch scratch;
};

TEST_F(QuicPeer, CertificateChecksDecideTheHandshake) {
  GtlsServer server(scratch);
  ASSERT_TRUE(server.ready);
  // The certificate is trusted before the first case, so it is trusted in the pinned cases too.
  // "another pin" therefore shows that a pin that does not match fails the handshake even for a
  // trusted certificate.
  ASSERT_TRUE(transport::trustCertificates(scratch.dir + "/cert.pem"));
  struct Case {
    const char* what;
    std::vector<std::string> pins;
    std::string serverName;
    std::vector<std::string> alpn;
    // Otherwise a fragment that must occur somewhere in the client's error message.
    std::string error;  // empty: the handshake and a request succeed
  };
  // Has the length of a SHA-256 digest in hex. The parentheses matter: braces would make a string
  // of two characters.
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
        // An unexpected success holds no error to read, so the message is looked at only after a
        // failure.
        if (!conn) {
          EXPECT_NE(conn.error().message.find(c.error), std::string::npos) << conn.error().message;
        }
        co_return;
      }
      // ASSERT macros leave with a plain `return`, which a coroutine does not allow, so a failed
      // precondition is thrown instead.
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
  // The sizes are 16 MiB and 2 MiB. Loss is set by command line flags, so each case starts its own
  // server.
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
      // The path is the wanted length itself, such as /2097152, and the answer must have exactly
      // that many bytes.
      const std::string path = "/" + std::to_string(c.size);
      // The limit is one byte above the expected size, so a correct body never reaches it.
      auto r = co_await get(**conn, path, c.size + 1);
      if (!r) throw std::runtime_error(r.error().message);
      EXPECT_EQ(statusOf(*r), "200");
      EXPECT_EQ(r->body.size(), c.size);
      (*conn)->close(0, "");
    });
  }
}

// Nothing listens on the port: the kernel's refusal ends the attempt, long
// before the deadline.
TEST(QuicClosedPort, FailsOnTheRefusal) {
  const std::uint16_t port = interop::freePort(SOCK_DGRAM);
  run([&]() -> awaitable<void> {
    auto s = settingsFor(port);
    s.tls.pins = {std::string(64, 'a')};
    // So far away that a timeout cannot be what ends this attempt.
    const Deadline deadline = Clock::now() + std::chrono::hours(1);
    auto conn = co_await transport::quicConnect(s, addrs, deadline);
    EXPECT_FALSE(conn);
    if (!conn) {
      EXPECT_EQ(conn.error().message, "quic: nothing answers on the server's UDP port");
    }
  });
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
  // Declared after the settings and before the outbound. Locals are destroyed in reverse order, so
  // the outbound goes first, while both still exist.
  asio::thread_pool pool(1);
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  ASSERT_TRUE(ob);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(10);
    // The destination does not matter here: the dial has to authenticate first, and that is where
    // it ends.
    auto s = co_await ob->dialTcp(host, 80, deadline);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_NE(s.error().message.find("refused the password (status 404)"), std::string::npos) << s.error().message;
    }
    ob->shutdown();
  });
}

}  // namespace

// ---- against the tests' own Hysteria 2 server --------------------------------

namespace {

// Uses the server's first port, and `at` throws if there is none, so the tests check the port list
// first. The caller keeps the returned settings alive for as long as the outbound made from them.
outbound::ProxySettings hysteriaTo(const hysteria_peer::Server& server, std::string password) {
  outbound::ProxySettings ps;
  ps.protocol = "hysteria";
  ps.address = "127.0.0.1";
  ps.port = server.ports().at(0);
  ps.password = std::move(password);
  ps.stream.network = "hysteria";
  ps.stream.tls = true;
  ps.stream.tlsSettings.alpn = {"h3"};
  ps.stream.tlsSettings.pins = {server.certSha256Hex()};
  return ps;
}

// Writes `data` and reads until as many bytes came back.
awaitable<std::string> echoThrough(transport::Stream& s, const std::string& data) {
  std::string got;
  // Reading and writing run side by side. If all of `data` were written first, the unread echo
  // could fill the buffers and flow control windows, and both ends would wait for each other.
  auto reader = [&]() -> awaitable<void> {
    std::vector<char> buf(65536);
    while (got.size() < data.size()) {
      std::size_t n = co_await s.read(buf);
      // Zero means the stream has ended. The short result then fails the caller's comparison
      // rather than looping forever.
      if (n == 0) break;
      got.append(buf.data(), n);
    }
  };
  auto writer = [&]() -> awaitable<void> {
    for (std::size_t at = 0; at < data.size(); at += 16384) {
      std::size_t n = std::min<std::size_t>(16384, data.size() - at);
      co_await s.write(std::span<const char>(data.data() + at, n));
    }
  };
  // Waits for both halves; if one throws, the other is cancelled and the exception goes on to the
  // caller.
  co_await (reader() && writer());
  co_return got;
}

// The seed makes payloads differ: byte 2 is (262 + 1) >> 3 = 32 with seed 1 and (262 + 2) >> 3 =
// 33 with seed 2.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

}  // namespace

TEST(HysteriaPeer, AuthenticatesAndCarriesTcpAndUdp) {
  hysteria_peer::Server server({});
  ASSERT_FALSE(server.ports().empty());
  interop::Echo echo;
  auto ps = hysteriaTo(server, "secret");
  ps.stream.receiveRate = 12'500'000;
  asio::thread_pool pool(1);
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  stats::Counter dialErrors{0};
  ob->countDialErrorsIn(&dialErrors);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(20);
    // Two streams at once on the one connection, 1 MiB each way.
    auto a = co_await ob->dialTcp(host, echo.tcpPort, deadline);
    auto b = co_await ob->dialTcp(host, echo.tcpPort, deadline);
    if (!a || !b) throw std::runtime_error(!a ? a.error().message : b.error().message);
    const std::string da = pattern(1 << 20, 1), db = pattern(1 << 20, 2);
    auto [ga, gb] = co_await (echoThrough(**a, da) && echoThrough(**b, db));
    EXPECT_TRUE(ga == da) << ga.size();
    EXPECT_TRUE(gb == db) << gb.size();

    // UDP: a small datagram, and one large enough to travel in fragments
    // both ways.
    auto udp = co_await ob->openUdp(deadline);
    if (!udp) throw std::runtime_error(udp.error().message);
    for (std::size_t size : {100u, 3000u}) {
      const std::string payload = pattern(size, static_cast<unsigned>(size));
      co_await (*udp)->send(host, echo.udpPort, payload);
      auto back = co_await (*udp)->receive();
      EXPECT_EQ(back.payload.size(), size);
      EXPECT_TRUE(back.payload == payload);
      EXPECT_EQ(back.host, "127.0.0.1");
      EXPECT_EQ(back.port, echo.udpPort);
    }
    (*udp)->close();

    // A destination the server cannot reach fails the stream, not the connection.
    auto dead = co_await ob->dialTcp(host, interop::freePort(), deadline);
    if (!dead) throw std::runtime_error(dead.error().message);
    co_await (*dead)->write(std::string_view("x"));
    std::array<char, 16> buf;
    bool refused = false;
    try {
      co_await (*dead)->read(buf);
    } catch (const boost::system::system_error& e) {
      refused = e.code() == asio::error::connection_refused;
    }
    EXPECT_TRUE(refused);
    ob->shutdown();
  });
  // The server answered every dial: the refusal came from behind it.
  EXPECT_EQ(dialErrors, 0);
  EXPECT_EQ(server.authAccepted(), 1);
  EXPECT_EQ(server.connectionsAccepted(), 1);
  EXPECT_EQ(server.lastClientRx(), "12500000");
}

// 16 MB of headers in the auth answer: the request fails at the cap (the
// client stops reading the stream there), and another server's outbound goes
// on. The server shares this process, so its own memory is no measure here.
TEST(HysteriaPeer, AnAuthAnswerOfEndlessHeadersFailsBounded) {
  hysteria_peer::Options o;
  o.authFloodHeaders = 16000;
  hysteria_peer::Server flood(o);
  hysteria_peer::Server server({});
  ASSERT_FALSE(flood.ports().empty() || server.ports().empty());
  interop::Echo echo;
  asio::thread_pool pool(1);
  const auto floodSettings = hysteriaTo(flood, "secret"), settings = hysteriaTo(server, "secret");
  auto hostile = outbound::ProxyOutbound::create(floodSettings, pool);
  auto fine = outbound::ProxyOutbound::create(settings, pool);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(20);
    auto s = co_await hostile->dialTcp(host, echo.tcpPort, deadline);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_NE(s.error().message.find("headers pass 65536 bytes"), std::string::npos) << s.error().message;
    }
    auto t = co_await fine->dialTcp(host, echo.tcpPort, deadline);
    if (!t) throw std::runtime_error(t.error().message);
    const std::string data = pattern(1000, 3);
    EXPECT_EQ(co_await echoThrough(**t, data), data);
    hostile->shutdown();
    fine->shutdown();
  });
}

// Datagrams that claim 255 fragments and never complete, before every reply:
// the session keeps at most one packet in the making and each reply still
// comes through whole. Datagrams are unreliable, and a flood on a loaded
// machine may drop a reply: a lost one is sent again, but whatever arrives
// must be one of the payloads whole.
TEST(HysteriaPeer, DatagramsOf255FragmentsThatNeverComplete) {
  hysteria_peer::Options o;
  o.udpFloodFragments = 300;
  hysteria_peer::Server server(o);
  ASSERT_FALSE(server.ports().empty());
  interop::Echo echo;
  asio::thread_pool pool(1);
  const auto ps = hysteriaTo(server, "secret");
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(20);
    auto udp = co_await ob->openUdp(deadline);
    if (!udp) throw std::runtime_error(udp.error().message);
    std::vector<std::string> sent;
    for (int i = 0; i < 3; ++i) {
      const std::string payload = pattern(200, static_cast<unsigned>(i));
      sent.push_back(payload);
      bool echoed = false;
      for (int attempt = 0; attempt < 20 && !echoed; ++attempt) {
        co_await (*udp)->send(host, echo.udpPort, payload);
        auto reply = withDeadline((*udp)->receive(), Clock::now() + std::chrono::seconds(2));
        std::optional<std::string> back;
        try {
          auto packet = co_await std::move(reply);
          back = std::move(packet.payload);
        } catch (const boost::system::system_error&) {
          continue;  // lost in the flood: again
        }
        EXPECT_NE(std::find(sent.begin(), sent.end(), *back), sent.end()) << back->size();
        echoed = *back == payload;
      }
      EXPECT_TRUE(echoed) << "reply " << i;
    }
    (*udp)->close();
    // The connection's streams go on.
    auto t = co_await ob->dialTcp(host, echo.tcpPort, deadline);
    if (!t) throw std::runtime_error(t.error().message);
    const std::string data = pattern(1000, 9);
    EXPECT_EQ(co_await echoThrough(**t, data), data);
    ob->shutdown();
  });
}

TEST(HysteriaPeer, WrongPasswordAndNoUdpAreRefused) {
  hysteria_peer::Options o;
  o.udp = false;
  hysteria_peer::Server server(o);
  ASSERT_FALSE(server.ports().empty());
  asio::thread_pool pool(1);
  // The outbounds keep a reference to their settings.
  const auto guess = hysteriaTo(server, "guess"), secret = hysteriaTo(server, "secret");
  auto wrong = outbound::ProxyOutbound::create(guess, pool);
  auto right = outbound::ProxyOutbound::create(secret, pool);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(20);
    auto s = co_await wrong->dialTcp(host, 80, deadline);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().message, "hysteria: the server refused the password (status 404)");
    }
    // The password is accepted here, as the count below confirms; it is the relay option that
    // turns UDP away.
    auto udp = co_await right->openUdp(deadline);
    EXPECT_FALSE(udp);
    if (!udp) {
      EXPECT_EQ(udp.error().message, "hysteria: the server does not relay UDP");
    }
    wrong->shutdown();
    right->shutdown();
  });
  EXPECT_EQ(server.authRefused(), 1);
  EXPECT_EQ(server.authAccepted(), 1);
}

// A server that refuses the password meets one login for a burst of dials,
// not one per dial: the outbound pauses, doubling the pause after each
// refusal, and dials meanwhile fail at once and are counted. Once the server
// takes the password again, the first dial after the pause succeeds, and the
// next refusal pauses from the start again. The outbound's clock is the
// test's, stepped past each pause instead of waited out.
TEST(HysteriaPeer, BacksOffAfterARefusedLogin) {
  hysteria_peer::Server server({});
  ASSERT_FALSE(server.ports().empty());
  server.setPassword("changed");
  interop::Echo echo;
  asio::thread_pool pool(1);
  const auto ps = hysteriaTo(server, "secret");
  Clock::time_point now = Clock::now();
  auto ob = outbound::makeHysteria(ps, pool, [&now] { return now; });
  stats::Counter dialErrors{0};
  ob->countDialErrorsIn(&dialErrors);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(20);
    auto ex = co_await asio::this_coro::executor;
    constexpr int kBurst = 8;
    int finished = 0, failed = 0;
    Signal over(ex);
    auto one = [&]() -> awaitable<void> {
      auto s = co_await ob->dialTcp(host, echo.tcpPort, deadline);
      if (!s) ++failed;
      ++finished;
      over.notify();
    };
    for (int i = 0; i < kBurst; ++i) asio::co_spawn(ex, one(), asio::detached);
    while (finished < kBurst) co_await over.waitUntil(deadline);
    EXPECT_EQ(failed, kBurst);
    EXPECT_EQ(server.authRefused(), 1);
    EXPECT_EQ(dialErrors, kBurst);

    auto attempt = [&]() -> awaitable<Result<transport::StreamPtr>> {
      co_return co_await ob->dialTcp(host, echo.tcpPort, deadline);
    };
    // Within the first pause (1 s): refused here, without a login.
    now += std::chrono::milliseconds(900);
    auto paused = co_await attempt();
    EXPECT_FALSE(paused);
    if (!paused) {
      EXPECT_NE(paused.error().message.find("refused the password"), std::string::npos) << paused.error().message;
    }
    EXPECT_EQ(server.authRefused(), 1);
    // Past it: one more login, refused; the next pause is 2 s.
    now += std::chrono::milliseconds(200);
    auto again = co_await attempt();
    EXPECT_FALSE(again);
    EXPECT_EQ(server.authRefused(), 2);
    now += std::chrono::milliseconds(1500);
    auto doubled = co_await attempt();
    EXPECT_FALSE(doubled);
    EXPECT_EQ(server.authRefused(), 2);

    server.setPassword("secret");
    now += std::chrono::milliseconds(600);
    auto through = co_await attempt();
    if (!through) throw std::runtime_error(through.error().message);
    const std::string data = pattern(1000, 5);
    EXPECT_EQ(co_await echoThrough(**through, data), data);
    EXPECT_EQ(server.authAccepted(), 1);
    EXPECT_EQ(dialErrors, kBurst + 3);

    // The success reset the pause: after the next refusal it is 1 s again.
    (*through)->close();
    ob->shutdown();
    server.setPassword("changed");
    auto refusedAgain = co_await attempt();
    EXPECT_FALSE(refusedAgain);
    EXPECT_EQ(server.authRefused(), 3);
    now += std::chrono::milliseconds(1100);
    auto retried = co_await attempt();
    EXPECT_FALSE(retried);
    EXPECT_EQ(server.authRefused(), 4);
    // A new network ends the pause: the server is tried again at once.
    ob->networkChanged(ex, false);
    auto afterChange = co_await attempt();
    EXPECT_FALSE(afterChange);
    EXPECT_EQ(server.authRefused(), 5);
    ob->shutdown();
  });
}

// Port hopping: the connection moves across the server's ports from fresh
// local sockets and stays one connection, its streams intact.
TEST(HysteriaPeer, HopsAcrossPortsKeepingTheConnection) {
  hysteria_peer::Options o;
  o.ports = 3;
  hysteria_peer::Server server(o);
  // The exact count matters: with an empty list everyPortUsed would be true at once and the loop
  // would never run.
  ASSERT_EQ(server.ports().size(), 3u);
  interop::Echo echo;
  auto ps = hysteriaTo(server, "secret");
  ps.stream.hopPorts = server.ports();
  ps.stream.hopMin = std::chrono::milliseconds(50);
  ps.stream.hopMax = std::chrono::milliseconds(100);
  asio::thread_pool pool(1);
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(60);
    auto s = co_await ob->dialTcp(host, echo.tcpPort, deadline);
    if (!s) throw std::runtime_error(s.error().message);
    auto everyPortUsed = [&] {
      for (auto p : server.ports()) {
        if (server.datagramsOn(p) == 0) return false;
      }
      return true;
    };
    // Keep traffic flowing until every port has carried some, or give up.
    unsigned round = 0;
    while (!everyPortUsed() && Clock::now() < deadline) {
      // A new seed each round, so data left over from an earlier round does not match.
      const std::string data = pattern(64 * 1024, ++round);
      auto got = co_await echoThrough(**s, data);
      EXPECT_TRUE(got == data) << "round " << round;
      // After a mismatch the stream is no longer usable for the check, and going on could spin
      // until the deadline.
      if (got != data) break;
    }
    // Tells apart the two ways out of the loop, since running into the deadline leaves some port
    // unused.
    EXPECT_TRUE(everyPortUsed());
    ob->shutdown();
  });
  // A hop that opened a new connection instead of moving the old one would raise this count.
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// A change of network moves the kept QUIC connection to a fresh socket: the stream open across
// it carries on, and the server sees one connection throughout.
TEST(HysteriaPeer, NetworkChangeMovesTheConnectionKeepingItsStreams) {
  hysteria_peer::Server server({});
  interop::Echo echo;
  auto ps = hysteriaTo(server, "secret");
  asio::thread_pool pool(1);
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  run([&]() -> awaitable<void> {
    const std::string host = "127.0.0.1";
    const Deadline deadline = Clock::now() + std::chrono::seconds(30);
    auto s = co_await ob->dialTcp(host, echo.tcpPort, deadline);
    if (!s) throw std::runtime_error(s.error().message);
    auto ex = co_await asio::this_coro::executor;
    for (unsigned round = 1; round <= 3; ++round) {
      const std::string data = pattern(256 * 1024, round);
      auto got = co_await echoThrough(**s, data);
      EXPECT_TRUE(got == data) << "round " << round;
      // Both kinds of news: another uplink, and a wake after a pause.
      ob->networkChanged(ex, round == 2);
    }
    ob->shutdown();
  });
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// Where the connection cannot follow the host (the server forbids moving, or
// forgot the connection while the machine slept), a fresh one is made at once
// after the change rather than at the user's next connection or the idle
// timeout; streams on the old one end, and the next dial rides the new one.
TEST(HysteriaPeer, ConnectionThatCannotFollowIsMadeAnewAtOnce) {
  struct Case {
    const char* name;
    bool disableMigration, forget, paused;
  };
  for (const Case& c :
       {Case{"server forbids moving", true, false, false}, Case{"server forgot it during a sleep", false, true, true},
        Case{"server forgot it, new uplink", false, true, false}}) {
    SCOPED_TRACE(c.name);
    hysteria_peer::Options o;
    o.disableMigration = c.disableMigration;
    hysteria_peer::Server server(o);
    interop::Echo echo;
    auto ps = hysteriaTo(server, "secret");
    asio::thread_pool pool(1);
    auto ob = outbound::ProxyOutbound::create(ps, pool);
    run([&]() -> awaitable<void> {
      const std::string host = "127.0.0.1";
      const Deadline deadline = Clock::now() + std::chrono::seconds(30);
      auto s = co_await ob->dialTcp(host, echo.tcpPort, deadline);
      if (!s) throw std::runtime_error(s.error().message);
      const std::string data = pattern(64 * 1024, 1);
      EXPECT_EQ(co_await echoThrough(**s, data), data);
      if (c.forget) server.forgetConnections();
      auto ex = co_await asio::this_coro::executor;
      ob->networkChanged(ex, c.paused);
      while (server.connectionsAccepted() < 2 && Clock::now() < deadline) {
        co_await sleepUntil(Clock::now() + std::chrono::milliseconds(20));
      }
      EXPECT_EQ(server.connectionsAccepted(), 2);
      // The old stream is over rather than hanging.
      std::array<char, 16> buf;
      std::size_t got = 0;
      try {
        got = co_await (*s)->read(buf);
      } catch (const boost::system::system_error&) {
      }
      EXPECT_EQ(got, 0u);
      auto again = co_await ob->dialTcp(host, echo.tcpPort, deadline);
      if (!again) throw std::runtime_error(again.error().message);
      EXPECT_EQ(co_await echoThrough(**again, data), data);
      ob->shutdown();
    });
    EXPECT_EQ(server.connectionsAccepted(), 2);
    EXPECT_EQ(server.authAccepted(), 2);
  }
}
