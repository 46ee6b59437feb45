// Which of the connection's changes become desktop notices, and which the user's own acts silence.
#include <gtest/gtest.h>

#include "korvid/appstate/desktop_notices.h"
#include "state_fixture.h"

using namespace korvid::test;
using namespace std::chrono_literals;
using korvid::appstate::DesktopNotices;
using korvid::appstate::Notice;
using Kind = korvid::appstate::Notice::Kind;

namespace korvid::appstate {
void PrintTo(const Notice& n, std::ostream* os) {
  *os << "{" << int(n.kind) << ", " << n.server.toStdString() << ", " << n.previous.toStdString() << "}";
}
}  // namespace korvid::appstate

namespace {

struct Notices : StateTest {
  std::vector<Notice> told;
  std::unique_ptr<DesktopNotices> notices;

  AppState& start() {
    auto& s = make();
    run(s.init());
    addServers({ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B")});
    notices =
        std::make_unique<DesktopNotices>(s.connection(), s.settings(), [this](const Notice& n) { told.push_back(n); });
    return s;
  }
  void tick(std::chrono::milliseconds span) {
    clock->advance(span);
    waitUntil([&] {
      auto& c = state->connection();
      return !c.healthBusy() && c.status() != ConnStatus::probing && c.status() != ConnStatus::connecting;
    });
  }
  ~Notices() override { notices.reset(); }
};

TEST_F(Notices, TheUsersOwnActsAreNotTold) {
  auto& s = start();
  s.settings().setSelected("A");
  auto& c = s.connection();
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<Notice> expected;
  };
  const std::vector<Step> steps = {
      {"connect in the watched window", [&] { run(notices->asked([&] { return c.connect(); }, true)); }, {}},
      {"disconnect in the window", [&] { run(notices->asked([&] { return c.disconnect(); }, true)); }, {}},
      {"connect from the tray",
       [&] { run(notices->asked([&] { return c.connect(); }, false)); },
       {{Kind::connected, "A", {}}}},
      {"disconnect from the tray", [&] { run(notices->asked([&] { return c.disconnect(); }, false)); }, {}},
      {"a tunnel resumed at start",
       [&] {
         daemon->running = true;
         s.settings().setLastActive("A");
         run(c.syncTunnel());
       },
       {{Kind::connected, "A", {}}}},
      {"stopped elsewhere",
       [&] {
         daemon->running = false;
         run(c.syncTunnel());
       },
       {{Kind::disconnected, "A", {}}}},
      {"a connect that fails",
       [&] {
         daemon->startError = "no tun";
         run(c.connect());
         daemon->startError.reset();
       },
       {}},
      {"connect in the window without the service",
       [&] {
         daemon.reset();
         run(notices->asked([&] { return c.connect(); }, true));
         ASSERT_TRUE(c.daemonMissing());
         daemon = std::make_unique<ScriptedDaemon>(sock());
         run(c.syncTunnel());
       },
       {}},
      {"with notices off",
       [&] {
         s.settings().setNotifications(false);
         run(c.connect());
         daemon->running = false;
         run(c.syncTunnel());
         s.settings().setNotifications(true);
       },
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    told.clear();
    step.act();
    EXPECT_EQ(told, step.expected);
  }
}

TEST_F(Notices, OneNoticePerEventOfTheRunningTunnel) {
  auto& s = start();
  auto& c = s.connection();
  daemon->probes["10.0.0.1"] = {true, 20, 200, 65536, ""};
  daemon->probes["10.0.0.2"] = {true, 80, 200, 65536, ""};
  run(notices->asked([&] { return c.connect(); }, true));
  ASSERT_EQ(c.activeName(), "A");
  ASSERT_TRUE(told.empty());

  // The automatic choice moves on: one notice, not a "disconnected" and a "connected" too.
  daemon->health = {false, 0, 0, 0, "timeout"};
  daemon->probes["10.0.0.1"] = {false, 0, 0, 0, "timeout"};
  tick(30s);
  tick(30s);
  waitUntil([&] { return c.activeName() == "B" && c.status() == ConnStatus::on; });
  EXPECT_EQ(told, (std::vector<Notice>{{Kind::failedOver, "B", "A"}}));

  // A server the user fixed stalls instead.
  told.clear();
  run(s.serverList().select("B"));
  tick(30s);
  tick(30s);
  ASSERT_TRUE(c.stalled());
  EXPECT_EQ(told, (std::vector<Notice>{{Kind::stalled, "B", {}}}));

  // The service goes while the tunnel runs: its loss is one notice.
  told.clear();
  daemon.reset();
  tick(1s);
  ASSERT_TRUE(c.daemonMissing());
  EXPECT_EQ(told, (std::vector<Notice>{{Kind::serviceGone, "B", {}}}));
}

}  // namespace
