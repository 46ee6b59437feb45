// VLESS with the Vision flow end to end on loopback: our outbound stream over
// a real outer TLS (our TLS 1.3 client, or OpenSSL reading a record at a
// time) against the test server of vision_peer.h behind OpenSSL's server. An
// inner TLS session runs through the tunnel and both directions leave the
// outer TLS; a plain flow stays padded for a while; the bytes waiting in each
// buffer at the switch arrive in order; XUDP datagrams come back from the
// addresses they were sent to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "config/proxy_config.h"
#include "korvid/common/ip.h"
#include "korvid/common/scope_exit.h"
#include "loopback_peer.h"
#include "net/asio_net.h"
#include "outbound/relay.h"
#include "outbound/vision_stream.h"
#include "servers/vision_peer.h"
#include "transport/tls13_stream.h"
#include "transport/tls_stream.h"

namespace {

using namespace korvid::engine;
using namespace korvid::engine::net;
namespace tls = korvid::engine::proto::tls;
using proto::VisionEnd;
using vision_peer::VisionPeerReport;
using vision_peer::VisionServerLink;

const std::string kUuid = "\x5a\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) % 256);
  return s;
}

// OpenSSL's server side as a link. Reads and writes run on two threads, so
// the socket is non-blocking and each call into the SSL object holds the
// lock; waiting happens outside it. With read-ahead off (the server's
// default) OpenSSL never takes a byte past the record it opens, and the
// socket is positioned right after it when the uplink switches.
class SslLink final : public VisionServerLink {
 public:
  explicit SslLink(SSL* ssl) : ssl_(ssl), fd_(SSL_get_fd(ssl)) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }

  bool read(std::string& out) override {
    char buf[16384];
    for (;;) {
      int err;
      {
        std::lock_guard lock(mutex_);
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          out.append(buf, static_cast<std::size_t>(n));
          while (SSL_pending(ssl_) > 0 && (n = SSL_read(ssl_, buf, sizeof buf)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
          }
          return true;
        }
        err = SSL_get_error(ssl_, n);
        ERR_clear_error();
      }
      if (!wait(err)) return false;
    }
  }

  bool write(std::string_view data) override {
    while (!data.empty()) {
      int err;
      {
        std::lock_guard lock(mutex_);
        int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 16384)));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
          continue;
        }
        err = SSL_get_error(ssl_, n);
        ERR_clear_error();
      }
      if (!wait(err)) return false;
    }
    return true;
  }

  bool readRaw(std::string& out) override {
    {
      std::lock_guard lock(mutex_);
      if (SSL_has_pending(ssl_)) heldBack = true;
    }
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !wait(SSL_ERROR_WANT_READ)) return false;
    }
  }

  bool writeRaw(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(SSL_ERROR_WANT_WRITE)) return false;
    }
    return true;
  }

  void closeWrite(bool raw) override {
    if (!raw) {
      std::lock_guard lock(mutex_);
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
  }

  /// Raw bytes were still inside OpenSSL when the uplink switched.
  std::atomic<bool> heldBack{false};

 private:
  bool wait(int sslError) {
    short events;
    if (sslError == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      return false;
    }
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, 30000) == 1;
  }

  SSL* ssl_;
  int fd_;
  std::mutex mutex_;
};

enum class Outer { ours, openssl };

class VisionFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new loopback::Certs;
    ASSERT_TRUE(certs->makeCa());
    ASSERT_TRUE(certs->makeLeaf("outer", "DNS:test.local"));
    ASSERT_TRUE(certs->makeLeaf("inner", "DNS:inner.local"));
    ASSERT_TRUE(transport::trustCertificates(certs->dir + "/ca.pem"));
  }
  static void TearDownTestSuite() { delete certs; }
  static loopback::Certs* certs;

  // What the Vision servers behind OpenSSL's TLS server saw, once the
  // server is gone.
  struct Sessions {
    std::mutex mutex;
    std::vector<VisionPeerReport> reports;
    bool heldBack = false;
  };
  static loopback::Server::Handler visionServer(Sessions& sessions) {
    return [&sessions](loopback::Conn& c) {
      SslLink link(c.ssl());
      VisionPeerReport report;
      vision_peer::serveVlessVision(link, kUuid, report);
      std::lock_guard lock(sessions.mutex);
      sessions.reports.push_back(std::move(report));
      sessions.heldBack = sessions.heldBack || link.heldBack;
    };
  }
  static std::string outerPem() { return certs->dir + "/outer.pem"; }
  static std::string outerKey() { return certs->dir + "/outer-key.pem"; }

  // A connected outer TLS stream to `port`.
  static awaitable<transport::StreamPtr> connectOuter(std::uint16_t port, Outer outer) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<IpAddress> loopback{*korvid::parseIpLiteral("127.0.0.1")};
    auto sock = co_await connectAny(std::move(loopback), port, deadline);
    if (!sock) throw std::runtime_error(sock.error().message);
    if (outer == Outer::openssl) {
      transport::TlsSettings settings;
      settings.serverName = "test.local";
      settings.recordAtATime = true;
      auto s = co_await transport::tlsHandshake(std::move(*sock), settings, "test.local", deadline);
      if (!s) throw std::runtime_error(s.error().message);
      co_return std::move(*s);
    }
    tls::ClientOptions options;
    options.fingerprint = tls::Fingerprint::chrome;
    options.serverName = "test.local";
    options.checkCertificate = [](const std::vector<std::string>& chain) {
      return transport::verifyChain(chain, "test.local");
    };
    auto s = co_await transport::tls13Handshake(std::move(*sock), std::move(options), true, deadline);
    if (!s) throw std::runtime_error(s.error().message);
    co_return transport::StreamPtr(std::move(*s));
  }

  // Runs `body` on a fresh io_context until it ends; its failure fails the test.
  static void run(std::function<awaitable<void>()> body) {
    asio::io_context io;
    std::string failure;
    asio::co_spawn(io, body(), [&failure](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        failure = ex.what();
      }
    });
    io.run_for(std::chrono::seconds(60));
    EXPECT_EQ(failure, "");
  }
};
loopback::Certs* VisionFlow::certs = nullptr;

// Reads through `s` until the end.
awaitable<std::string> readToEnd(transport::Stream& s, std::size_t chunk = 4096) {
  std::string got;
  std::vector<char> buf(chunk);
  for (;;) {
    std::size_t n = co_await s.read(buf);
    if (n == 0) co_return got;
    got.append(buf.data(), n);
  }
}

awaitable<std::string> readExactly(transport::Stream& s, std::size_t want) {
  std::string got;
  std::array<char, 4096> buf;
  while (got.size() < want) {
    std::span<char> room(buf.data(), std::min(buf.size(), want - got.size()));
    std::size_t n = co_await s.read(room);
    if (n == 0) break;
    got.append(buf.data(), n);
  }
  co_return got;
}

// An inner TLS 1.3 session through the tunnel, relayed by the engine's own
// relay from a local socket: several megabytes up, then as many down. Both
// directions must leave the outer TLS (the relay then splices), and every
// byte must arrive as sent.
TEST_F(VisionFlow, InnerTlsLeavesTheOuterTlsBothWays) {
  constexpr std::size_t kSize = 4 << 20;
  const std::string up = pattern(kSize, 1), down = pattern(kSize, 2);

  for (Outer outer : {Outer::ours, Outer::openssl}) {
    SCOPED_TRACE(outer == Outer::ours ? "our TLS 1.3" : "OpenSSL, a record at a time");
    std::atomic<bool> upIntact{false};
    std::optional<VisionEnd> clientUp, clientDown;
    std::string downGot;
    Sessions sessions;
    {
      // The inner server reads the whole upload before it answers, so
      // that neither end has to read and write at once.
      loopback::Server inner(
          [&](loopback::Conn& c) {
            std::string in;
            while (in.size() < kSize && c.readSome(in, kSize - in.size())) {
            }
            upIntact = in == up;
            c.writeAll(down);
          },
          certs->dir + "/inner.pem", certs->dir + "/inner-key.pem");
      loopback::Server server(visionServer(sessions), outerPem(), outerKey());

      run([&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const std::uint16_t appPort = acceptor.local_endpoint().port();

        // The application: an OpenSSL client on a thread of its own.
        std::optional<tcp::socket> client;
        std::thread app([&, appPort] {
          SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
          SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
          SSL_CTX_load_verify_locations(ctx, (certs->dir + "/ca.pem").c_str(), nullptr);
          SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
          int fd = vision_peer::detail::connectLoopback(appPort);
          timeval limit{30, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          SSL* ssl = SSL_new(ctx);
          SSL_set_fd(ssl, fd);
          SSL_set_tlsext_host_name(ssl, "inner.local");
          SSL_set1_host(ssl, "inner.local");
          if (SSL_connect(ssl) == 1) {
            loopback::Conn c(fd, ssl);
            if (c.writeAll(up)) {
              while (downGot.size() < kSize && c.readSome(downGot, 65536)) {
              }
            }
            SSL_shutdown(ssl);
          }
          SSL_free(ssl);
          ::close(fd);
          SSL_CTX_free(ctx);
        });

        korvid::ScopeExit joinApp([&] {
          if (client) client->close();
          app.join();
        });
        client.emplace(co_await acceptor.async_accept(asio::use_awaitable));
        auto outerStream = co_await connectOuter(server.port, outer);
        auto vision = outbound::makeVisionTcp(std::move(outerStream), kUuid, "127.0.0.1", inner.port);
        EXPECT_TRUE(vision);
        if (!vision) co_return;
        // Idle far longer than the run may take: a relay that does not end
        // by itself leaves the results unset.
        co_await outbound::relayStream(*client, *vision, {}, {}, {}, std::chrono::seconds(600));
        clientUp = vision->uplinkEnd();
        clientDown = vision->downlinkEnd();
      });
    }
    ASSERT_EQ(sessions.reports.size(), 1u);
    EXPECT_EQ(sessions.reports[0].error, "");
    EXPECT_EQ(sessions.reports[0].uplinkEnd, VisionEnd::direct);
    EXPECT_EQ(sessions.reports[0].downlinkEnd, VisionEnd::direct);
    EXPECT_FALSE(sessions.heldBack);
    EXPECT_TRUE(upIntact);
    EXPECT_TRUE(downGot == down) << downGot.size() << " bytes came down";
    EXPECT_EQ(clientUp, VisionEnd::direct);
    EXPECT_EQ(clientDown, VisionEnd::direct);
  }
}

// A plain (not TLS) protocol whose server speaks first: the request leaves
// with an empty block once the application has stayed silent, the first
// exchanges are padded, and the padding ends by itself after a few buffers,
// staying inside the outer TLS.
TEST_F(VisionFlow, PlainFlowIsPaddedThenEndsPadding) {
  constexpr int kRounds = 10;
  loopback::Server target([](loopback::Conn& c) {
    c.writeAll("hello\n");
    for (int i = 0; i < kRounds; ++i) {
      std::string line;
      while (line.empty() || line.back() != '\n') {
        if (!c.readSome(line, 1)) return;
      }
      c.writeAll("echo " + line);
    }
  });
  std::optional<VisionEnd> upAfterFirst, clientUp, clientDown;
  bool allEchoed = true;
  Sessions sessions;
  {
    loopback::Server server(visionServer(sessions), outerPem(), outerKey());
    run([&]() -> awaitable<void> {
      auto outer = co_await connectOuter(server.port, Outer::ours);
      auto vision = outbound::makeVisionTcp(std::move(outer), kUuid, "127.0.0.1", target.port);
      // The request goes out on its own: we only read.
      std::string greeting = co_await readExactly(*vision, 6);
      EXPECT_EQ(greeting, "hello\n");
      for (int i = 0; i < kRounds; ++i) {
        std::string line = "line " + std::to_string(i) + "\n";
        co_await vision->write(line);
        std::string back = co_await readExactly(*vision, line.size() + 5);
        allEchoed = allEchoed && back == "echo " + line;
        if (i == 0) upAfterFirst = vision->uplinkEnd();
      }
      co_await vision->shutdownWrite();
      std::string rest = co_await readToEnd(*vision);
      EXPECT_EQ(rest, "");
      clientUp = vision->uplinkEnd();
      clientDown = vision->downlinkEnd();
    });
  }
  ASSERT_EQ(sessions.reports.size(), 1u);
  EXPECT_EQ(sessions.reports[0].error, "");
  EXPECT_EQ(sessions.reports[0].uplinkEnd, VisionEnd::plain);
  EXPECT_EQ(sessions.reports[0].downlinkEnd, VisionEnd::plain);
  EXPECT_TRUE(allEchoed);
  EXPECT_EQ(upAfterFirst, VisionEnd::none);
  EXPECT_EQ(clientUp, VisionEnd::plain);
  EXPECT_EQ(clientDown, VisionEnd::plain);
}

// The downlink switches while bytes wait in all three places at once: after
// the switching block in the read that found it, in the rest of its outer
// record, and raw behind that record in the outer layer's buffer. A scripted
// server sends them in one TCP segment (corked), and the client reads in
// small pieces; then more raw bytes follow straight from the socket.
TEST_F(VisionFlow, BytesWaitingAtTheSwitchArriveInOrder) {
  const std::string content = "hello", inRecord = "in-record-tail", rawBehind = "raw-behind", later = "later";
  for (Outer outer : {Outer::ours, Outer::openssl}) {
    SCOPED_TRACE(outer == Outer::ours ? "our TLS 1.3" : "OpenSSL, a record at a time");
    std::string got;
    outbound::VisionStream::Handover handover;
    std::optional<VisionEnd> down;
    std::string serverError;
    {
      loopback::Server server(
          [&](loopback::Conn& c) {
            SslLink link(c.ssl());
            std::string in;
            std::uint8_t command = 0;
            std::string host;
            std::uint16_t port = 0;
            std::size_t used = 0;
            while (vision_peer::parseVisionRequest(in, kUuid, command, host, port, used) == proto::Parse::needMore) {
              if (!link.read(in)) return;
            }
            int fd = SSL_get_fd(c.ssl()), on = 1, off = 0;
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            // Answer; our id; a block with content "hello", 3 bytes of
            // padding and the direct switch; the record goes on.
            std::string block = kUuid + std::string("\x02\x00\x05\x00\x03", 5) + content + std::string(3, '\0');
            link.write(std::string(2, '\0'));
            link.write(block + inRecord);
            link.writeRaw(rawBehind);
            ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
            // The client's next block says it has everything so far.
            std::string more;
            if (!link.read(more)) serverError = "no uplink after the switch";
            link.writeRaw(later);
            link.closeWrite(true);
          },
          outerPem(), outerKey());
      run([&]() -> awaitable<void> {
        auto s = co_await connectOuter(server.port, outer);
        outbound::VisionOptions options;
        options.silence = std::chrono::milliseconds(0);
        auto vision = outbound::makeVisionTcp(std::move(s), kUuid, "127.0.0.1", 1, options);
        std::string first;
        std::array<char, 7> small;
        while (first.size() < content.size() + inRecord.size() + rawBehind.size()) {
          std::size_t n = co_await vision->read(small);
          if (n == 0) break;
          first.append(small.data(), n);
        }
        std::string ack = "ok";
        co_await vision->write(ack);
        std::string after = co_await readToEnd(*vision, 7);
        got = first + after;
        handover = vision->handover();
        down = vision->downlinkEnd();
      });
    }
    EXPECT_EQ(serverError, "");
    EXPECT_EQ(got, content + inRecord + rawBehind + later);
    EXPECT_EQ(down, VisionEnd::direct);
    // Seven-byte reads end 6 bytes into the tail; 8 more wait opened.
    EXPECT_EQ(handover.rest, 6u);
    EXPECT_EQ(handover.opened, 8u);
    // OpenSSL reading a record at a time leaves the raw bytes in the socket.
    EXPECT_EQ(handover.unopened, outer == Outer::ours ? rawBehind.size() : 0u);
  }
}

// XUDP: datagrams to two destinations over one session come back from the
// address each was sent to; the first frame names the local source by its
// GlobalID; UDP to 443 never leaves without the udp443 flow.
TEST_F(VisionFlow, XudpEchoesFromEachDestination) {
  const std::string globalId = proto::xudpGlobalId("10.0.0.2", 40000);
  struct Sent {
    std::string host;
    std::uint16_t port;
    std::string payload;
  };
  const std::vector<Sent> sent = {{"127.0.0.1", 5001, "one"},   {"127.0.0.2", 5002, pattern(1200, 3)},
                                  {"127.0.0.1", 5001, "three"}, {"127.0.0.2", 5002, ""},
                                  {"127.0.0.1", 5001, "five"},  {"127.0.0.2", 5002, pattern(7000, 4)}};
  std::vector<outbound::UdpPacket> received;
  Sessions sessions;
  {
    loopback::Server server(visionServer(sessions), outerPem(), outerKey());
    run([&]() -> awaitable<void> {
      auto outer = co_await connectOuter(server.port, Outer::ours);
      auto conn = outbound::makeVisionUdp(std::move(outer), kUuid, globalId, false);
      // Dropped on our side: the session opens with the next datagram.
      std::string quic = "quic";
      std::string quicHost = "127.0.0.3";
      co_await conn->send(quicHost, 443, quic);
      for (const auto& s : sent) {
        co_await conn->send(s.host, s.port, s.payload);
        // An empty datagram has nothing to echo.
        if (s.payload.empty()) continue;
        auto p = co_await conn->receive();
        received.push_back(std::move(p));
      }
      conn->close();
    });
  }
  ASSERT_EQ(sessions.reports.size(), 1u);
  const auto& report = sessions.reports[0];
  EXPECT_EQ(report.error, "");
  EXPECT_EQ(report.command, 3);
  EXPECT_EQ(report.globalId, globalId);
  std::vector<std::string> want;
  for (const auto& s : sent) want.push_back(s.host + ":" + std::to_string(s.port));
  EXPECT_EQ(report.destinations, want);
  std::size_t r = 0;
  for (const auto& s : sent) {
    if (s.payload.empty()) continue;
    ASSERT_LT(r, received.size());
    EXPECT_EQ(received[r].host, s.host);
    EXPECT_EQ(received[r].port, s.port);
    EXPECT_TRUE(received[r].payload == s.payload) << r;
    ++r;
  }
}

// The outbound as configured: a vless entry with the udp443 flow over
// "tls" dials Vision for TCP and XUDP for UDP, names the local source by its
// GlobalID, and lets UDP to 443 through; with a fingerprint the outer TLS is
// our own client's, record at a time as the library's.
TEST_F(VisionFlow, TheVlessOutboundRunsTheFlowFromItsConfiguration) {
  for (std::string fingerprint : {"", "chrome"}) {
    SCOPED_TRACE("fingerprint \"" + fingerprint + "\"");
    loopback::Server target([](loopback::Conn& c) {
      std::string in;
      while (in.size() < 4 && c.readSome(in, 4 - in.size())) {
      }
      c.writeAll("echo " + in);
    });
    Sessions sessions;
    std::string tcpGot, udpFrom, udpGot;
    bool isVision = false;
    {
      loopback::Server server(visionServer(sessions), outerPem(), outerKey());
      auto ob = nlohmann::json::parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"127.0.0.1","port":)" +
                                      std::to_string(server.port) +
                                      R"(,"users":[{"id":"5a010203-0405-0607-0809-0a0b0c0d0e0f",
      "flow":"xtls-rprx-vision-udp443"}]}]},"streamSettings":{"security":"tls",
      "tlsSettings":{"serverName":"test.local","fingerprint":")" +
                                      fingerprint + R"("}}})");
      auto settings = config::parseProxySettings(ob, "vless");
      ASSERT_TRUE(settings) << settings.error().message;
      asio::thread_pool pool(1);
      auto proxy = outbound::ProxyOutbound::create(*settings, pool);
      ASSERT_TRUE(proxy);
      run([&]() -> awaitable<void> {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        // Named awaits (docs/ARCHITECTURE.md).
        std::string host = "127.0.0.1";
        auto stream = co_await proxy->dialTcp(host, target.port, deadline);
        if (!stream) throw std::runtime_error(stream.error().message);
        isVision = dynamic_cast<outbound::VisionStream*>(stream->get()) != nullptr;
        std::string ping = "ping";
        co_await (*stream)->write(ping);
        tcpGot = co_await readExactly(**stream, 9);

        outbound::UdpSource source{"10.0.0.2", 40000};
        auto conn = co_await proxy->openUdp(deadline, source);
        if (!conn) throw std::runtime_error(conn.error().message);
        std::string quic = "quic";
        co_await (*conn)->send(host, 443, quic);
        auto p = co_await (*conn)->receive();
        udpFrom = p.host + ":" + std::to_string(p.port);
        udpGot = p.payload;
        (*conn)->close();
        (*stream)->socket().close();
      });
    }
    EXPECT_TRUE(isVision);
    EXPECT_EQ(tcpGot, "echo ping");
    EXPECT_EQ(udpFrom, "127.0.0.1:443");
    EXPECT_EQ(udpGot, "quic");
    ASSERT_EQ(sessions.reports.size(), 2u);
    for (const auto& r : sessions.reports) {
      EXPECT_EQ(r.error, "");
      if (r.command == 3) {
        EXPECT_EQ(r.globalId, proto::xudpGlobalId("10.0.0.2", 40000));
      }
    }
  }
}

}  // namespace
