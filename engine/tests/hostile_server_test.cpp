// Servers that try to make the client hold without bound what they send:
// each affected stream fails or stays bounded, the process's memory stays
// within a few MB, and the connection's or the engine's other streams go on.
// The servers are loopback::Server handlers speaking raw bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "coro_run.h"
#include "loopback_peer.h"
#include "net/asio_net.h"
#include "net/signal.h"
#include "net/socket_factory.h"
#include "outbound/proxy_outbound.h"
#include "transport/h2_connection.h"
#include "transport/stream.h"
#include "transport/transport.h"
#include "transport/ws_frame.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (its header is not on every include path).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace korvid::engine;
using namespace korvid::engine::net;

// What this process holds, in bytes: its resident memory, or under
// AddressSanitizer (whose quarantine keeps freed memory resident, so that
// RSS there measures churn) the heap it has allocated and not freed.
std::size_t memoryInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
#endif
}

constexpr std::size_t kMemorySlack = 8u << 20;

awaitable<transport::StreamPtr> dialLoopback(std::uint16_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<IpAddress> loopback{*parseIpLiteral("127.0.0.1")};
  auto sock = co_await connectAny(std::move(loopback), port, deadline);
  if (!sock) throw std::runtime_error("dial: " + sock.error().message);
  co_return std::make_unique<transport::TcpStream>(std::move(*sock));
}

// Reads from the client until the end of an HTTP head; false when it went.
bool readHead(loopback::Conn& c, std::string& head) {
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!c.readSome(head, 4096)) return false;
  }
  return true;
}

// Takes whatever the client sends until it goes, so that it never blocks.
void drain(loopback::Conn& c) {
  std::string sink;
  while (c.readSome(sink, 64 * 1024)) sink.clear();
}

// Reads from `s` until `n` bytes came or it ended; the count read.
awaitable<std::size_t> readUpTo(transport::Stream& s, std::size_t n) {
  std::vector<char> buf(64 * 1024);
  std::size_t got = 0;
  while (got < n) {
    std::size_t m = co_await s.read(buf);
    if (m == 0) break;
    got += m;
  }
  co_return got;
}

const std::string kServer = "127.0.0.1";
const std::vector<IpAddress> kLoopback{*parseIpLiteral("127.0.0.1")};

// HTTP/2 frames by hand.
namespace h2 {

enum : std::uint8_t { kData = 0, kHeaders = 1, kSettings = 4, kContinuation = 9 };
enum : std::uint8_t { kEndStream = 1, kAck = 1, kEndHeaders = 4 };

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(len >> 16);
  f += static_cast<char>(len >> 8);
  f += static_cast<char>(len);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

struct Frame {
  std::uint8_t type = 0, flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// Reads the client's preface and then its frames, one at a time.
class Reader {
 public:
  explicit Reader(loopback::Conn& c) : c_(c) {}
  bool preface() { return fill(24) && (buf_.erase(0, 24), true); }
  bool next(Frame& f) {
    if (!fill(9)) return false;
    const auto* b = reinterpret_cast<const std::uint8_t*>(buf_.data());
    const std::size_t len = (std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2];
    f.type = b[3];
    f.flags = b[4];
    f.stream = ((std::uint32_t{b[5]} & 0x7f) << 24) | (std::uint32_t{b[6]} << 16) | (std::uint32_t{b[7]} << 8) | b[8];
    if (!fill(9 + len)) return false;
    f.payload = buf_.substr(9, len);
    buf_.erase(0, 9 + len);
    return true;
  }
  // Frames until a HEADERS frame; its stream id, 0 when the client went.
  std::uint32_t nextRequest() {
    Frame f;
    while (next(f)) {
      if (f.type == kHeaders) return f.stream;
    }
    return 0;
  }
  void drain() {
    Frame f;
    while (next(f)) {
    }
  }

 private:
  bool fill(std::size_t n) {
    while (buf_.size() < n) {
      if (!c_.readSome(buf_, 64 * 1024)) return false;
    }
    return true;
  }
  loopback::Conn& c_;
  std::string buf_;
};

const transport::HeaderList kGet = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}};

}  // namespace h2

// One indexed 3000-byte header repeated across HEADERS and CONTINUATION: a
// few KB on the wire that HPACK turns into tens of MB of headers.
TEST(HostileServers, Http2HeaderFloodResetsOnlyItsStream) {
  loopback::Server server([](loopback::Conn& c) {
    h2::Reader r(c);
    if (!r.preface()) return;
    const std::uint32_t flooded = r.nextRequest();
    const std::uint32_t quiet = r.nextRequest();
    if (flooded == 0 || quiet == 0) return;
    std::string out = h2::frame(h2::kSettings, 0, 0, "") + h2::frame(h2::kSettings, h2::kAck, 0, "");
    // :status 200, then "x-a: aaa…" added to the dynamic table (index 62).
    std::string block = "\x88\x40\x03x-a\x7f\xb9\x16";
    block += std::string(3000, 'a');
    out += h2::frame(h2::kHeaders, 0, flooded, block);
    const std::string repeats(16 * 1024, '\xbe');
    for (int i = 0; i < 3; ++i) out += h2::frame(h2::kContinuation, i == 2 ? h2::kEndHeaders : 0, flooded, repeats);
    out += h2::frame(h2::kHeaders, h2::kEndHeaders, quiet, "\x88");
    out += h2::frame(h2::kData, h2::kEndStream, quiet, "ok");
    if (!c.writeAll(out)) return;
    r.drain();
  });
  ASSERT_NE(server.port, 0);

  korvid::engine::testing::run([&]() -> awaitable<void> {
    auto io = co_await dialLoopback(server.port);
    auto conn = transport::h2Connect(std::move(io));
    const std::size_t before = memoryInUse();
    auto flooded = conn->open(h2::kGet, false);
    auto quiet = conn->open(h2::kGet, false);
    EXPECT_TRUE(flooded && quiet);
    if (!flooded || !quiet) co_return;
    bool floodedFailed = false;
    try {
      co_await (*flooded)->response();
    } catch (const std::exception&) {
      floodedFailed = true;
    }
    EXPECT_TRUE(floodedFailed) << "the flooded stream took its headers";
    auto head = co_await (*quiet)->response();
    EXPECT_EQ(head.status, 200);
    std::string body;
    co_await transport::readAtLeast(**quiet, body, 2);
    EXPECT_EQ(body, "ok");
    EXPECT_LT(memoryInUse(), before + kMemorySlack);
    EXPECT_LE((*flooded)->head().headers.size(), 256u);
    conn->close();
  });
}

// A WebSocket frame that announces 2^62 bytes and keeps coming: the payload
// goes to the reader as it arrives, never gathered.
TEST(HostileServers, WebSocketFrameOfTwoToTheSixtySecond) {
  std::atomic<bool> stop{false};
  loopback::Server server([&](loopback::Conn& c) {
    std::string head;
    if (!readHead(c, head)) return;
    const auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    const std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    if (!c.writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    transport::wsAccept(key) + "\r\n\r\n"))
      return;
    if (!c.writeAll(std::string("\x82\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10))) return;
    const std::string block(64 * 1024, 'w');
    while (!stop && c.writeAll(block)) {
    }
  });
  ASSERT_NE(server.port, 0);
  korvid::engine::testing::run([&]() -> awaitable<void> {
    transport::StreamSettings ss;
    ss.network = "ws";
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto addrs = kLoopback;
    auto s = co_await transport::dialTransport(ss, std::move(addrs), server.port, kServer, deadline);
    if (!s) throw std::runtime_error(s.error().message);
    const std::size_t before = memoryInUse();
    const std::size_t got = co_await readUpTo(**s, 64u << 20);
    EXPECT_GE(got, 64u << 20);
    EXPECT_LT(memoryInUse(), before + kMemorySlack);
    stop = true;
    (*s)->close();
  });
}

// XHTTP over HTTP/1.1 whose response body is chunked without end: the tunnel
// reads it as it comes and the memory stays where it was.
TEST(HostileServers, XhttpEndlessChunkedBody) {
  std::atomic<bool> stop{false};
  loopback::Server server([&](loopback::Conn& c) {
    std::string head;
    if (!readHead(c, head)) return;
    // The VLESS response (version 0, no addons) and then chunks for ever.
    const std::string start =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n" + std::string(2, '\0') + "\r\n";
    if (!c.writeAll(start)) return;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    std::thread sink([&c] { drain(c); });
    while (!stop && c.writeAll(chunk)) {
    }
    sink.join();
  });
  ASSERT_NE(server.port, 0);
  outbound::ProxySettings ps;
  ps.protocol = "vless";
  ps.address = kServer;
  ps.port = server.port;
  ps.id = std::string(16, '\x11');
  ps.stream.network = "xhttp";
  ps.stream.mode = "stream-one";
  ps.stream.path = "/x";
  boost::asio::thread_pool pool(1);
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  ASSERT_TRUE(ob);
  korvid::engine::testing::run([&]() -> awaitable<void> {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    auto s = co_await ob->dialTcp("example.com", 80, deadline);
    if (!s) throw std::runtime_error(s.error().message);
    co_await (*s)->write(std::string_view("hi"));
    const std::size_t before = memoryInUse();
    const std::size_t got = co_await readUpTo(**s, 64u << 20);
    EXPECT_GE(got, 64u << 20);
    EXPECT_LT(memoryInUse(), before + kMemorySlack);
    stop = true;
    (*s)->close();
    ob->shutdown();
  });
}

// A server that takes our data but never opens its window: writers wait once
// a stream has its share queued instead of queueing all they are given, and
// the connection's other streams go on.
TEST(HostileServers, Http2ServerThatNeverSendsWindowUpdate) {
  std::atomic<std::size_t> seen{0};
  loopback::Server server([&](loopback::Conn& c) {
    h2::Reader r(c);
    if (!r.preface()) return;
    if (!c.writeAll(h2::frame(h2::kSettings, 0, 0, "") + h2::frame(h2::kSettings, h2::kAck, 0, ""))) return;
    h2::Frame f;
    std::uint32_t quiet = 0;
    std::size_t data = 0;
    while (r.next(f)) {
      if (f.type == h2::kData) data += f.payload.size();
      if (f.type == h2::kHeaders && f.stream != 1) quiet = f.stream;
      // The second request is answered once the first one used up the
      // whole window the server will ever give.
      if (quiet && data >= 65535) {
        seen = data;
        c.writeAll(h2::frame(h2::kHeaders, h2::kEndHeaders, quiet, "\x88") +
                   h2::frame(h2::kData, h2::kEndStream, quiet, "ok"));
        quiet = 0;
      }
    }
  });
  ASSERT_NE(server.port, 0);
  korvid::engine::testing::run([&]() -> awaitable<void> {
    auto io = co_await dialLoopback(server.port);
    auto conn = transport::h2Connect(std::move(io));
    const std::string chunk(64 * 1024, 'u');
    const std::size_t before = memoryInUse();
    auto upload = conn->open(h2::kGet, true);
    if (!upload) throw std::runtime_error(upload.error().message);
    std::size_t accepted = 0;
    auto writer = [&]() -> awaitable<void> {
      try {
        for (int i = 0; i < 1024; ++i) {
          co_await (*upload)->write(chunk);
          accepted += chunk.size();
        }
      } catch (const std::exception&) {
      }
    };
    asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
    auto quiet = conn->open(h2::kGet, false);
    if (!quiet) throw std::runtime_error(quiet.error().message);
    auto head = co_await (*quiet)->response();
    EXPECT_EQ(head.status, 200);
    std::string body;
    co_await transport::readAtLeast(**quiet, body, 2);
    EXPECT_EQ(body, "ok");
    EXPECT_EQ(seen.load(), 65535u);
    // 64 MiB offered; about one MiB (the queue's bound and a write) taken.
    EXPECT_LE(accepted, (1u << 20) + chunk.size());
    EXPECT_LT(memoryInUse(), before + kMemorySlack);
    conn->close();
  });
}

// A Trojan server (over TLS) that answers one byte a second: its handshake
// fails at the deadline, and a connection to a sound server goes on beside it.
TEST(HostileServers, TrojanServerTricklingOneByteASecond) {
  std::atomic<bool> stop{false};
  loopback::Server trickle([&](loopback::Conn& c) {
    std::string hello;
    if (!c.readSome(hello, 4096)) return;
    const std::string serverHello("\x16\x03\x03\x00\x7a\x02\x00\x00\x76\x03\x03", 11);
    for (char b : serverHello) {
      if (stop || !c.writeAll(std::string_view(&b, 1))) return;
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  loopback::Server echo([](loopback::Conn& c) {
    std::string in;
    while (c.readSome(in, 4096)) {
      if (!c.writeAll(in)) return;
      in.clear();
    }
  });
  ASSERT_NE(trickle.port, 0);
  ASSERT_NE(echo.port, 0);
  outbound::ProxySettings ps;
  ps.protocol = "trojan";
  ps.address = kServer;
  ps.port = trickle.port;
  ps.password = "secret";
  ps.stream.tls = true;
  ps.stream.tlsSettings.serverName = "test.local";
  boost::asio::thread_pool pool(1);
  auto ob = outbound::ProxyOutbound::create(ps, pool);
  ASSERT_TRUE(ob);
  korvid::engine::testing::run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The trickling dial in progress while a sound connection carries data.
    std::optional<Result<transport::StreamPtr>> dialed;
    Signal done(ex);
    auto dial = [&]() -> awaitable<void> {
      auto deadline = Clock::now() + std::chrono::seconds(2);
      dialed = co_await ob->dialTcp("example.com", 80, deadline);
      done.notify();
    };
    asio::co_spawn(ex, dial(), asio::detached);
    auto io = co_await dialLoopback(echo.port);
    co_await io->write(std::string_view("ping"));
    std::string got;
    co_await transport::readAtLeast(*io, got, 4);
    EXPECT_EQ(got, "ping");
    while (!dialed) co_await done.wait();
    EXPECT_FALSE(*dialed);
    if (!*dialed) {
      EXPECT_TRUE(dialed->error().timeout) << dialed->error().message;
    }
    stop = true;
    ob->shutdown();
  });
}

}  // namespace
