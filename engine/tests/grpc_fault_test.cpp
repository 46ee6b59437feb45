// The gRPC transport against an HTTP/2 server that misbehaves on purpose:
// each service name picks a fault, and the tunnel must end as an error (or
// carry on, for faults a client must live with) rather than hang or pass
// broken bytes on.

#include <gtest/gtest.h>

#include <fstream>

#include "coro_run.h"
#include "interop_fixture.h"
#include "loopback_peer.h"
#include "net/asio_net.h"
#include "net/socket_factory.h"
#include "servers/h2_fault_peer.h"
#include "transport/http_mux.h"
#include "transport/transport.h"

namespace {

using namespace korvid;
using namespace korvid::engine;
using namespace korvid::engine::net;

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 1021) & 0xFF);
  return s;
}

struct Grpc {
  Grpc(std::uint16_t port, bool tls, const interop::Scratch& scratch, const std::string& service) {
    ss.network = "grpc";
    ss.serviceName = service;
    if (tls) {
      ss.tls = true;
      ss.tlsSettings.serverName = "test.local";
      ss.tlsSettings.pins = {scratch.pin};
    }
    base = transport::muxBaseSettings(ss);
    auto dial = [this, port](Deadline d) -> awaitable<Result<transport::StreamPtr>> {
      std::vector<IpAddress> addrs{*parseIpLiteral("127.0.0.1")};
      co_return co_await transport::dialTransport(base, addrs, port, "127.0.0.1", d);
    };
    mux = transport::makeStreamMux(ss, "127.0.0.1", port, dial);
  }
  // The connections the mux keeps hold sockets of `io`: they go first.
  ~Grpc() {
    mux->shutdown();
    mux.reset();
  }
  void run(std::function<awaitable<void>()> body) { korvid::engine::testing::run(io, std::move(body)); }
  awaitable<transport::StreamPtr> open() {
    auto s = co_await mux->open(Clock::now() + std::chrono::seconds(10));
    if (!s) throw std::runtime_error(s.error().message);
    co_return std::move(*s);
  }
  asio::io_context io;
  transport::StreamSettings ss, base;
  std::unique_ptr<transport::StreamMux> mux;
};

// Reads until `want` bytes came, the end, or an error; what came, and how
// it ended ("" for the end, else the error's text).
awaitable<std::pair<std::string, std::string>> readAll(transport::Stream& s, std::size_t want) {
  std::string got;
  std::array<char, 8192> buf;
  try {
    while (got.size() < want) {
      std::size_t n = co_await s.read(buf);
      if (n == 0) co_return std::pair{got, std::string()};
      got.append(buf.data(), n);
    }
  } catch (const boost::system::system_error& e) {
    co_return std::pair{got, std::string(e.code().message())};
  }
  co_return std::pair{got, std::string("(still open)")};
}

class GrpcFaults : public ::testing::TestWithParam<bool> {};

TEST_P(GrpcFaults, EachFaultEndsTheTunnelOrIsSurvived) {
  bool tls = GetParam();
  interop::Scratch scratch;
  ASSERT_TRUE(scratch.makeCert());
  h2_fault_peer::Server server;
  std::uint16_t port = tls ? server.start("127.0.0.1", 0, loopback::readAll(scratch.dir + "/cert.pem"),
                                          loopback::readAll(scratch.dir + "/key.pem"))
                           : server.start("127.0.0.1", 0);
  ASSERT_NE(port, 0);

  // Faults after which no byte may pass as if nothing happened, and those a
  // client must take in its stride.
  struct Case {
    const char* service;
    std::size_t echoed;  // bytes that must come back before the end
    bool fails;
  } cases[] = {
      {"echo", 1 << 20, false},   {"split-header", 100000, false}, {"tiny-window", 1 << 20, false},
      {"trailers-only", 0, true}, {"rst-after-first", 5, true},    {"grpc-error-after-first", 5, true},
      {"compressed", 0, true},    {"oversized", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    Grpc grpc(port, tls, scratch, c.service);
    grpc.run([&]() -> awaitable<void> {
      auto s = co_await grpc.open();
      std::string first = "hello";
      co_await s->write(first);
      if (c.echoed > 5) {
        std::string rest = pattern(c.echoed - 5);
        co_await s->write(rest);
      }
      auto [got, end] = co_await readAll(*s, c.fails ? 1u << 21 : c.echoed);
      if (c.fails) {
        EXPECT_NE(end, "") << "a fault read as a clean end";
        EXPECT_NE(end, "(still open)");
        EXPECT_EQ(got.size(), c.echoed);
      } else {
        EXPECT_EQ(end, "(still open)");
        EXPECT_TRUE(got == first + pattern(c.echoed - 5));
        co_await s->shutdownWrite();
        auto [tail, clean] = co_await readAll(*s, 1);
        EXPECT_EQ(tail, "");
        EXPECT_EQ(clean, "");  // trailers with grpc-status 0
      }
    });
  }
  // Several tunnels share one connection.
  int before = server.connectionsAccepted();
  Grpc grpc(port, tls, scratch, "echo");
  grpc.run([&]() -> awaitable<void> {
    std::vector<transport::StreamPtr> tunnels;
    for (int i = 0; i < 5; ++i) tunnels.push_back(co_await grpc.open());
    for (int i = 0; i < 5; ++i) {
      std::string msg = "tunnel " + std::to_string(i);
      co_await tunnels[i]->write(msg);
    }
    for (int i = 0; i < 5; ++i) {
      auto [got, end] = co_await readAll(*tunnels[i], 8);
      EXPECT_EQ(got, "tunnel " + std::to_string(i));
    }
  });
  EXPECT_EQ(server.connectionsAccepted(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Transport, GrpcFaults, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "tls" : "h2c"; });

// GOAWAY ends the connection for new tunnels: the next one opens another,
// while the tunnel it named still ends cleanly or with an error, never hangs.
TEST(GrpcTransport, GoawayMovesNewTunnelsAndPingsKeepAlive) {
  interop::Scratch scratch;
  h2_fault_peer::Server server;
  std::uint16_t port = server.start("127.0.0.1", 0);
  ASSERT_NE(port, 0);
  Grpc grpc(port, false, scratch, "goaway-after-first");
  grpc.run([&]() -> awaitable<void> {
    auto s = co_await grpc.open();
    std::string first = "hello";
    co_await s->write(first);
    auto [got, end] = co_await readAll(*s, 1 << 20);
    EXPECT_NE(end, "(still open)");
    auto next = co_await grpc.open();
    co_await next->write(first);
    co_await readAll(*next, 1 << 20);
  });
  EXPECT_EQ(server.connectionsAccepted(), 2);

  // Keep-alive pings while a tunnel idles.
  Grpc pinging(port, false, scratch, "echo");
  pinging.mux.reset();
  pinging.ss.pingInterval = std::chrono::seconds(1);
  auto dial = [&](Deadline d) -> awaitable<Result<transport::StreamPtr>> {
    std::vector<IpAddress> addrs{*parseIpLiteral("127.0.0.1")};
    co_return co_await transport::dialTransport(pinging.base, addrs, port, "127.0.0.1", d);
  };
  pinging.mux = transport::makeStreamMux(pinging.ss, "127.0.0.1", port, dial);
  pinging.run([&]() -> awaitable<void> {
    auto s = co_await pinging.open();
    std::string hi = "hi";
    co_await s->write(hi);
    co_await readAll(*s, 2);
    asio::steady_timer t(co_await asio::this_coro::executor);
    auto until = Clock::now() + std::chrono::seconds(30);
    while (server.pingsReceived() == 0 && Clock::now() < until) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_GT(server.pingsReceived(), 0);
  });
}

}  // namespace

namespace {

// After a change of network the mux drops its connection: a tunnel on it ends at once
// rather than at a keep-alive's failure, and the next tunnel dials a new connection.
TEST(GrpcTransport, DropEndsTunnelsAndTheNextOneDialsAgain) {
  interop::Scratch scratch;
  h2_fault_peer::Server server;
  std::uint16_t port = server.start("127.0.0.1", 0);
  ASSERT_NE(port, 0);
  Grpc grpc(port, false, scratch, "echo");
  grpc.run([&]() -> awaitable<void> {
    auto s = co_await grpc.open();
    std::string hi = "hi";
    co_await s->write(hi);
    auto [echoed, open] = co_await readAll(*s, 2);
    EXPECT_EQ(echoed, "hi");
    grpc.mux->drop();
    auto [after, end] = co_await readAll(*s, 1);
    EXPECT_EQ(after, "");
    EXPECT_NE(end, "(still open)");
    auto next = co_await grpc.open();
    co_await next->write(hi);
    auto [again, still] = co_await readAll(*next, 2);
    EXPECT_EQ(again, "hi");
  });
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

}  // namespace
