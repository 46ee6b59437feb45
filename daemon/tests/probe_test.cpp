// Probes through a temporary engine instance against a loopback HTTP server,
// and TCP pings.
#include <gtest/gtest.h>

#include "http_fixture.h"
#include "korvid/daemon/engine_host.h"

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
    auto r = EngineHost::Probe(kDirect, ping, url, c.bytes, 5000);
    EXPECT_EQ(r.OK, c.ok) << c.name << " " << r.Error;
    EXPECT_EQ(r.Bytes, c.gotBytes) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    if (c.ok && c.url.empty()) {
      EXPECT_EQ(r.Ms, r.TTFBMs) << c.name;
    }
  }
}

TEST(Probe, ReusesTheWarmedConnection) {
  HttpFixture http;
  auto r = EngineHost::Probe(kDirect, http.url("/pong"), http.url("/bytes/10"), 10, 5000);
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(http.connections(), 1);
}

TEST(Probe, ConfigAndDeadlineFailures) {
  HttpFixture http;
  for (const char* bad : {"not json", "null", "[]", R"({"outbounds":[{"protocol":"vless"}]})"}) {
    auto r = EngineHost::Probe(bad, http.url("/204"), "", 0, 5000);
    EXPECT_EQ(r, (ProbeResult{false, 0, 0, 0, "config"})) << bad;
  }
  auto zero = EngineHost::Probe(kDirect, http.url("/204"), "", 0, 0);
  EXPECT_EQ(zero.Error, "timeout");
  EXPECT_FALSE(zero.OK);
  EXPECT_EQ(http.connections(), 0);

  auto slow = EngineHost::Probe(kDirect, http.url("/slow"), "", 0, 300);
  EXPECT_EQ(slow.Error, "timeout");
  EXPECT_GE(slow.Ms, 250);
  EXPECT_LT(slow.Ms, 1400);

  // A blackholed destination is a network failure.
  auto blocked = EngineHost::Probe(R"({"outbounds":[{"protocol":"blackhole"}]})", http.url("/204"), "", 0, 5000);
  EXPECT_EQ(blocked.Error, "network");
}

TEST(PingTCP, ConnectsDirectly) {
  HttpFixture http;
  auto ok = EngineHost::PingTCP("127.0.0.1", http.port(), 2000);
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.TTFBMs, ok.Ms);
  EXPECT_EQ(ok.Error, "");
  EXPECT_TRUE(EngineHost::PingTCP("127.0.0.1", http.port(), 0).OK) << "0 means the kernel's timeout";

  // A closed port: a fresh listener's port, closed again.
  std::uint16_t closed;
  {
    HttpFixture gone;
    closed = gone.port();
  }
  auto refused = EngineHost::PingTCP("127.0.0.1", closed, 2000);
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Error, "network");
  EXPECT_EQ(refused.TTFBMs, 0);

  for (auto [host, port] : std::vector<std::pair<std::string, std::int64_t>>{
           {"[127.0.0.1]", http.port()}, {"[::1]", http.port()}, {"127.0.0.1", 70000}, {"127.0.0.1", -1}}) {
    auto r = EngineHost::PingTCP(host, port, 1000);
    EXPECT_EQ(r.Error, "network") << host << ":" << port;
  }
  EXPECT_EQ(EngineHost::PingTCP("127.0.0.1", http.port(), -5).Error, "timeout");
}
