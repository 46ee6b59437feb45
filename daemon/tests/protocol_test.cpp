// The control protocol over a real Unix socket.
#include <gtest/gtest.h>

#include "test_daemon.h"

using namespace korvid::daemon;
using namespace korvid::daemon::testing;

namespace {

const std::string kIdleStatus = R"({"ok":true,"running":false,"version":"0.1.0"})" "\n";
const std::string kBad = R"({"ok":false,"error":"bad request","running":false})" "\n";
const std::string kUnknown = R"({"ok":false,"error":"unknown cmd","running":false})" "\n";

}  // namespace

TEST(Protocol, AnswersEveryLineInOrder) {
  InProcessDaemon d;
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"fresh status has no since", "{\"cmd\":\"status\"}\n", kIdleStatus},
      {"empty line", "\n{\"cmd\":\"status\"}\n", kBad + kIdleStatus},
      {"not JSON", "hello\n{\"cmd\":\"status\"}\n", kBad + kIdleStatus},
      {"string port", "{\"cmd\":\"ping_tcp\",\"port\":\"443\"}\n{\"cmd\":\"status\"}\n", kBad + kIdleStatus},
      {"two values on a line", "{} {}\n", kBad},
      {"command names are exact", "{\"cmd\":\"STATUS\"}\n", kUnknown},
      {"key names are not", "{\"CMD\":\"status\"}\n", kIdleStatus},
      {"null is an empty request", "null\n", kUnknown},
      {"back to back", "{\"cmd\":\"status\"}\n{\"cmd\":\"stats\"}\n",
       kIdleStatus + R"({"ok":true,"running":false})" "\n"},
      {"last line without line feed", "{\"cmd\":\"status\"}", kIdleStatus},
      {"CR before LF", "{\"cmd\":\"status\"}\r\n", kIdleStatus},
      {"stop when idle", "{\"cmd\":\"stop\"}\n", R"({"ok":true,"running":false})" "\n"},
      {"probe with a broken profile", "{\"cmd\":\"probe\",\"profile\":\"{\"}\n",
       R"({"ok":true,"running":false,"probe":{"OK":false,"TTFBMs":0,"Ms":0,"Bytes":0,"Error":"config"}})" "\n"},
      {"start without tun inbound", "{\"cmd\":\"start\",\"config\":\"{\\\"inbounds\\\":[{\\\"protocol\\\":\\\"socks\\\"}]}\"}\n",
       R"({"ok":false,"error":"bad config: no tun inbound","running":false})" "\n"},
      {"start with empty config", "{\"cmd\":\"start\"}\n", R"({"ok":false,"error":"bad config: EOF","running":false})" "\n"},
      {"start with a bad bypass entry", "{\"cmd\":\"start\",\"bypass\":[\"<lan>\"]}\n",
       R"({"ok":false,"error":"bad bypass network \"\u003clan\u003e\"","running":false})" "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(d.path(), c.input), c.output) << c.name;
  // Nothing was refused late enough to touch the host.
  EXPECT_TRUE(d.commands().empty());
}

TEST(Protocol, TooManyBypassNetworks) {
  InProcessDaemon d;
  std::string list;
  for (int i = 0; i < 1025; ++i) list += std::string(i ? "," : "") + "\"10.0.0.0/8\"";
  EXPECT_EQ(roundTrip(d.path(), "{\"cmd\":\"start\",\"bypass\":[" + list + "]}\n"),
            R"({"ok":false,"error":"too many bypass networks: 1025","running":false})" "\n");
}

TEST(Protocol, LineLimitIsFourMebibytes) {
  InProcessDaemon d;
  const std::size_t limit = 4 * 1024 * 1024;
  // The longest line that fits: 4 MiB including its line feed.
  std::string head = "{\"cmd\":\"status\",\"pad\":\"";
  std::string fits = head + std::string(limit - 1 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size() + 1, limit);
  EXPECT_EQ(roundTrip(d.path(), fits + "\n"), kIdleStatus);
  // One byte more and the connection closes without a reply, also for the
  // lines that would follow; earlier lines were answered.
  std::string over = head + std::string(limit - head.size() - 2, 'a') + "\"}";
  EXPECT_EQ(roundTrip(d.path(), "{\"cmd\":\"status\"}\n" + over + "\n{\"cmd\":\"status\"}\n"), kIdleStatus);
  // Same for an overlong last line without a line feed.
  EXPECT_EQ(roundTrip(d.path(), over), "");
}

TEST(Protocol, ConnectionsAreServedInParallel) {
  InProcessDaemon d;
  // A client that never finishes its line must not hold up another one.
  int stalled = connectUnix(d.path());
  ASSERT_GE(stalled, 0);
  sendAll(stalled, "{\"cmd\":");
  EXPECT_EQ(roundTrip(d.path(), "{\"cmd\":\"status\"}\n"), kIdleStatus);
  ::close(stalled);
}

TEST(Tunnel, NothingStartsAfterTheLastStop) {
  // A start that waited for the lock while the daemon was going down must
  // not install routing that nobody would remove.
  EngineHost engine;
  std::vector<std::string> ran;
  Tunnel tunnel(engine, [&ran](const NetOp& op) -> korvid::Result<void> {
    ran.push_back(commandLine(op)[0]);
    return {};
  });
  tunnel.stopForGood();
  auto started = tunnel.start(R"({"inbounds":[{"protocol":"tun"}],"outbounds":[{"protocol":"freedom"}]})", {});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "shutting down");
  EXPECT_TRUE(ran.empty());
  EXPECT_FALSE(tunnel.state().running);
}
