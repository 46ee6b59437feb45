// The outbounds against Debian's own servers: ss-server, trojan and v2ray,
// each started per test on loopback and ended by its PID.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "interop_fixture.h"

namespace {

using namespace interop;
using nlohmann::json;
using korvid::engine::Instance;

std::string payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

// An engine with one SOCKS inbound in front of `outbound`.
struct Engine {
  explicit Engine(json outbound) {
    socksPort = freePort();
    outbound["tag"] = "proxy";
    json cfg = {{"inbounds", json::array({{{"tag", "socks"},
                                           {"listen", "127.0.0.1"},
                                           {"port", socksPort},
                                           {"protocol", "socks"},
                                           {"settings", {{"udp", true}}}}})},
                {"outbounds", json::array({outbound})}};
    auto made = Instance::create(cfg.dump());
    if (!made) {
      error = made.error().message;
      return;
    }
    instance = std::move(*made);
    if (auto ok = instance->start(); !ok) error = ok.error().message;
  }
  ~Engine() {
    if (instance) (void)instance->close();
  }
  std::unique_ptr<Instance> instance;
  std::string error;
  std::uint16_t socksPort = 0;
};

json ssOutbound(std::uint16_t port, const std::string& method, const std::string& password) {
  return {{"protocol", "shadowsocks"},
          {"settings", {{"servers", json::array({{{"address", "127.0.0.1"},
                                                   {"port", port},
                                                   {"method", method},
                                                   {"password", password}}})}}},
          {"streamSettings", {{"network", "tcp"}}}};
}

class ShadowsocksInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(ShadowsocksInterop, TcpAndUdpThroughSsServer) {
  Scratch scratch;
  Echo echo;
  std::uint16_t port = freePort();
  Process server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "s3cret-pass", "-m", GetParam(),
                  "-u"},
                 scratch.dir + "/ss.log");
  ASSERT_TRUE(waitTcp(port));
  Engine engine(ssOutbound(port, GetParam(), "s3cret-pass"));
  ASSERT_EQ(engine.error, "");
  // Big enough for many chunks, with a size that is not a multiple of one.
  std::string data = payload(1 << 20 | 12345);
  EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "x"), "x");
  EXPECT_EQ(udpRoundTrip(engine.socksPort, echo.udpPort, "datagram one"), "datagram one");
  std::string big = payload(1400);
  EXPECT_TRUE(udpRoundTrip(engine.socksPort, echo.udpPort, big) == big);

  // A wrong password gets nothing through, and the server still serves the
  // right one afterwards.
  Engine wrong(ssOutbound(port, GetParam(), "wrong-pass"));
  ASSERT_EQ(wrong.error, "");
  EXPECT_NE(tcpRoundTrip(wrong.socksPort, echo.tcpPort, "hello", 2), "hello");
  EXPECT_EQ(udpRoundTrip(wrong.socksPort, echo.udpPort, "lost", 1), "");
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "again"), "again");
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksInterop,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
