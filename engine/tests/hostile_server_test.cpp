// Servers that try to make the client hold without bound what they send:
// each affected stream fails or stays bounded, the process's memory stays
// within a few MB, and the connection's or the engine's other streams go on.
// The servers are loopback::Server handlers speaking raw bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "coro_run.h"
#include "loopback_peer.h"
#include "net/asio_net.h"
#include "net/socket_factory.h"
#include "transport/h2_connection.h"
#include "transport/stream.h"

namespace {

using namespace korvid::engine;
using namespace korvid::engine::net;

// Resident memory of this process, in bytes.
std::size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr std::size_t kMemorySlack = 8u << 20;

awaitable<transport::StreamPtr> dialLoopback(std::uint16_t port) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  std::vector<IpAddress> loopback{*parseIpLiteral("127.0.0.1")};
  auto sock = co_await connectAny(std::move(loopback), port, deadline);
  if (!sock) throw std::runtime_error("dial: " + sock.error().message);
  co_return std::make_unique<transport::TcpStream>(std::move(*sock));
}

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
    const std::size_t before = residentBytes();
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
    EXPECT_LT(residentBytes(), before + kMemorySlack);
    EXPECT_LE((*flooded)->head().headers.size(), 256u);
    conn->close();
  });
}

}  // namespace
