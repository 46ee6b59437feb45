// The control protocol over a real Unix socket.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "korvid/daemon/state_store.h"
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

TEST(Protocol, LockdownIsSetAndReported) {
  InProcessDaemon d;
  const std::string ok = "{\"ok\":true}\n";
  struct Case {
    const char* name;
    std::string input;
    std::string output;
  } cases[] = {
      {"on without the LAN", "{\"cmd\":\"lockdown\",\"on\":true,\"allow_lan\":false}\n", ok},
      {"status tells", "{\"cmd\":\"status\"}\n",
       "{\"ok\":true,\"running\":false,\"version\":\"0.1.0\",\"lockdown\":true}\n"},
      {"not a boolean", "{\"cmd\":\"lockdown\",\"on\":\"yes\"}\n", kBad},
      {"on, the LAN by default", "{\"cmd\":\"lockdown\",\"on\":true}\n", ok},
      {"off", "{\"cmd\":\"lockdown\",\"on\":false}\n", ok},
      {"status as before", "{\"cmd\":\"status\"}\n", kIdleStatus},
  };
  for (const auto& c : cases) EXPECT_EQ(roundTrip(d.path(), c.input), c.output) << c.name;
  EXPECT_EQ(d.commands(), (std::vector<std::string>{"nft -f -", "nft -f -", "nft -f -"}));
}

TEST(Tunnel, LockdownThatFailsChangesNothing) {
  EngineHost engine;
  char dir[] = "/tmp/korvid-state-XXXXXX";
  StateStore store(std::string(::mkdtemp(dir)) + "/state");
  std::vector<bool> loads;  // the allow_lan of each table loaded
  bool refuse = false;
  Tunnel tunnel(
      engine,
      [&](const NetOp& op) -> korvid::Result<void> {
        if (const auto* l = std::get_if<netop::LockLoad>(&op)) loads.push_back(l->allowLan);
        if (refuse) return std::unexpected(korvid::Error{"nft -f -: exit status 1: refused"});
        return {};
      },
      &store);
  ASSERT_TRUE(tunnel.setLockdown({.on = true, .allowLan = false}));
  refuse = true;
  auto failed = tunnel.setLockdown({.on = true, .allowLan = true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "nft -f -: exit status 1: refused");
  EXPECT_TRUE(tunnel.lockdown().on);
  EXPECT_FALSE(tunnel.lockdown().allowLan);
  auto saved = store.loadLockdown();
  ASSERT_TRUE(std::holds_alternative<LockdownSetting>(saved));
  EXPECT_FALSE(std::get<LockdownSetting>(saved).allowLan);
  EXPECT_EQ(loads, (std::vector<bool>{false, true}));
  std::filesystem::remove_all(dir);
}

TEST(StateStore, KeepsFilesPrivateWholeAndRefusesWhatItDidNotWrite) {
  char base[] = "/tmp/korvid-state-XXXXXX";
  const std::string root = ::mkdtemp(base);
  const std::string dir = root + "/a/b";
  StateStore store(dir);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(store.loadStart()));
  const SavedStart start{"/run/korvidvpn/ctl.sock", "{\"secret\":\"p\u00e4ss\\n\"}", {"10.0.0.0/8", "::1"}};
  ASSERT_TRUE(store.saveStart(start));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/tunnel.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/tunnel.json.new"));
  auto loaded = store.loadStart();
  ASSERT_TRUE(std::holds_alternative<SavedStart>(loaded));
  EXPECT_EQ(std::get<SavedStart>(loaded).sock, start.sock);
  EXPECT_EQ(std::get<SavedStart>(loaded).config, start.config);
  EXPECT_EQ(std::get<SavedStart>(loaded).bypass, start.bypass);
  // A directory made too open by someone else is narrowed.
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(store.saveLockdown({.on = true, .allowLan = false}));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Damaged files: the error names the file and never quotes it (it may hold secrets).
  for (std::string text : {std::string("{\"sock\":\"s\",\"config\":\"secret\""), std::string("[]"),
                           std::string("{\"sock\":\"s\",\"config\":\"secret\",\"bypass\":[1]}")}) {
    std::ofstream(dir + "/tunnel.json", std::ios::trunc) << text;
    auto bad = store.loadStart();
    ASSERT_TRUE(std::holds_alternative<korvid::Error>(bad)) << text;
    EXPECT_EQ(std::get<korvid::Error>(bad).message, "read " + dir + "/tunnel.json: not a saved tunnel");
  }
  std::ofstream(dir + "/lockdown.json", std::ios::trunc) << "{\"on\":1}";
  EXPECT_TRUE(std::holds_alternative<korvid::Error>(store.loadLockdown()));
  store.dropStart();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(store.loadStart()));
  std::filesystem::remove_all(root);
}
