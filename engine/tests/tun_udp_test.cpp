// UDP sessions of the tun inbound against a real dispatcher and a loopback
// echo server: replies come back as packets from the original destination,
// the table stays bounded by evicting the session quiet for longest, and
// idle sessions end.
#include "inbound/tun/tun_udp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "config/config.h"
#include "dispatcher.h"
#include "net/socket_factory.h"
#include "route/router.h"

using namespace korvid::engine;
using packet::Endpoint;

namespace {

Endpoint ep(const char* ip, std::uint16_t port) {
  return Endpoint{*net::parseIpLiteral(ip), port};
}

// Binds a UDP socket to an ephemeral loopback port and returns the port.
std::uint16_t bindLoopback(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

struct Echo {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  std::thread thread;
  Echo() {
    port = bindLoopback(fd);
    thread = std::thread([this] {
      char buf[2048];
      sockaddr_storage from;
      for (;;) {
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0 || std::string_view(buf, static_cast<std::size_t>(n)) == "stop") return;
        ::sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  ~Echo() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::sendto(fd, "stop", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    thread.join();
    ::close(fd);
  }
};

class TunUdpTest : public ::testing::Test {
 protected:
  void SetUp() override { build(R"({"protocol":"freedom","tag":"direct"})"); }

  void build(const std::string& outbound, std::size_t maxSessions = 2) {
    udp_.reset();
    dispatcher_.reset();
    dns_.reset();
    auto parsed = config::parse(
        R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"t0"}}],)"
        R"("outbounds":[)" +
        outbound +
        R"(],"stats":{},)"
        R"("policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}}})");
    ASSERT_TRUE(parsed) << parsed.error().message;
    cfg_ = std::move(*parsed);
    auto router = route::Router::build(cfg_.outbounds, cfg_.rules, cfg_.balancers, cfg_.routingStrategy, "");
    ASSERT_TRUE(router) << router.error().message;
    router_ = std::move(*router);
    dns_ = std::make_unique<dns::DnsClient>(cfg_.dns, pool_);
    dispatcher_ = std::make_unique<Dispatcher>(cfg_, *router_, *dns_, stats_, pool_, pool_);
    udp_ = std::make_unique<inbound::tun::TunUdp>(
        cfg_.inbounds[0], *dispatcher_, io_,
        [this](std::string_view p) { written_.emplace_back(p); }, maxSessions);
  }
  void TearDown() override {
    udp_.reset();
    pool_.join();
  }

  // Runs the io_context until `n` packets were written or a second passed.
  void runUntil(std::size_t n) {
    for (int i = 0; i < 100 && written_.size() < n; ++i) io_.run_for(std::chrono::milliseconds(10));
  }

  config::Config cfg_;
  std::unique_ptr<route::Router> router_;
  stats::Stats stats_;
  boost::asio::thread_pool pool_{1};
  boost::asio::io_context io_;
  std::unique_ptr<dns::DnsClient> dns_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<inbound::tun::TunUdp> udp_;
  std::vector<std::string> written_;
};

TEST_F(TunUdpTest, RepliesAsPacketsAndEvictsTheQuietestSession) {
  Echo echo;
  Endpoint server = ep("127.0.0.1", echo.port);
  Endpoint a = ep("172.19.0.1", 1001), b = ep("172.19.0.1", 1002), c = ep("172.19.0.1", 1003);
  udp_->handle(a, server, "from a");
  runUntil(1);
  ASSERT_EQ(written_.size(), 1u);
  auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(written_[0].data()), written_[0].size());
  auto p = packet::parse(bytes);
  ASSERT_TRUE(p);
  EXPECT_TRUE(packet::sameIp(p->src.ip, server.ip));
  EXPECT_EQ(p->src.port, echo.port);
  EXPECT_EQ(p->dst.port, 1001);
  EXPECT_EQ(packet::transportChecksum(bytes, *p), 0);
  EXPECT_EQ(written_[0].substr(p->payloadOffset), "from a");

  udp_->handle(b, server, "from b");
  runUntil(2);
  udp_->handle(a, server, "a again");  // a is now the more recent of the two
  runUntil(3);
  udp_->handle(c, server, "from c");
  runUntil(4);
  EXPECT_EQ(written_.size(), 4u);
  EXPECT_EQ(udp_->size(), 2u);
  EXPECT_TRUE(udp_->contains(a, server));
  EXPECT_FALSE(udp_->contains(b, server));
  EXPECT_TRUE(udp_->contains(c, server));
  EXPECT_EQ(stats_.value("inbound>>>tun-in>>>traffic>>>uplink"), 6 + 6 + 7 + 6);
  EXPECT_EQ(stats_.value("inbound>>>tun-in>>>traffic>>>downlink"), 6 + 6 + 7 + 6);

  udp_->sweep(Clock::now() + dispatcher_->timeouts().udpIdle + std::chrono::seconds(1));
  EXPECT_EQ(udp_->size(), 0u);
  io_.run_for(std::chrono::milliseconds(20));
}

// A DNS upstream that reads every query and never answers: each query sent
// to it stays under way until its deadline.
struct SilentUpstream {
  SilentUpstream() {
    port = bindLoopback(fd);
    int room = 4 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
  }
  ~SilentUpstream() { ::close(fd); }
  std::string outbound() const {
    return R"({"protocol":"dns","tag":"dns-out","settings":{"address":"127.0.0.1","port":)" + std::to_string(port) +
           "}}";
  }
  // Queries that arrived since the last call.
  int received() const {
    int n = 0;
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) ++n;
    return n;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  std::uint16_t port = 0;
};

// A TXT query: not answered from the engine's own resolver, so forwarded.
const std::string kQuery("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x04test\x00\x00\x10\x00\x01", 22);

// A session's datagrams are sent one coroutine each; towards an upstream
// that never answers, each would hold a socket until its deadline. Only a
// bounded number are under way at once, the rest are dropped.
TEST_F(TunUdpTest, SendsUnderWayPerSessionAreBounded) {
  SilentUpstream silent;
  build(silent.outbound());
  Endpoint client = ep("172.19.0.1", 5353), resolver = ep("192.0.2.53", 53);
  udp_->handle(client, resolver, kQuery);
  int got = 0;
  for (int i = 0; i < 100 && got == 0; ++i) {
    io_.run_for(std::chrono::milliseconds(10));
    got = silent.received();
  }
  ASSERT_EQ(got, 1) << "the session is open and routed";
  for (int i = 0; i < 300; ++i) udp_->handle(client, resolver, kQuery);
  // Runs every handler that can run now: the sends wait for nothing but
  // the answers that never come.
  io_.restart();
  while (io_.poll() > 0) {
  }
  // The first query, still waiting for its answer, is one of the 64.
  EXPECT_EQ(silent.received(), 64 - 1);
  udp_->closeAll();
}

// The per-session caps still let many sessions hold a lot together: the
// instance's datagram budget bounds the bytes under way across all of them,
// whether they wait for their session to open or for an answer.
TEST_F(TunUdpTest, BytesUnderWayAcrossSessionsAreBounded) {
  SilentUpstream silent;
  build(silent.outbound(), 16);
  constexpr int kRoom = 100;
  dispatcher_->udpBudget().setLimit(kRoom * kQuery.size());
  Endpoint resolver = ep("192.0.2.53", 53);
  std::vector<Endpoint> clients;
  for (std::uint16_t i = 0; i < 8; ++i) clients.push_back(ep("172.19.0.1", static_cast<std::uint16_t>(6000 + i)));
  // Half the sessions get their queries in while they are still opening.
  for (const auto& c : clients) udp_->handle(c, resolver, kQuery);
  for (std::size_t i = 0; i < clients.size() / 2; ++i)
    for (int n = 0; n < 40; ++n) udp_->handle(clients[i], resolver, kQuery);
  io_.restart();
  while (io_.poll() > 0) {
  }
  for (const auto& c : clients)
    for (int n = 0; n < 40; ++n) udp_->handle(c, resolver, kQuery);
  int sent = 0;
  // Until every session has sent what it was let through; the upstream
  // never answers, so nothing is released meanwhile.
  for (int i = 0; i < 200 && sent < kRoom; ++i) {
    io_.run_for(std::chrono::milliseconds(10));
    sent += silent.received();
  }
  io_.restart();
  while (io_.poll() > 0) {
  }
  sent += silent.received();
  EXPECT_EQ(sent, kRoom);
  EXPECT_EQ(dispatcher_->udpBudget().used(), kRoom * kQuery.size());
  udp_->closeAll();
}

}  // namespace
