// Connection lifecycle: connect, disconnect, syncTunnel, traffic polling, health and failover.
#include <gtest/gtest.h>

#include "state_fixture.h"

using namespace korvid::test;
using namespace std::chrono_literals;
using korvid::appstate::ConnStatus;

namespace {

struct Lifecycle : StateTest {
  std::vector<ConnStatus> seen;  // status after each change, repeats folded
  QMetaObject::Connection seeing;
  // The base's teardown lets late replies in, after `seen` has gone.
  ~Lifecycle() override { QObject::disconnect(seeing); }

  AppState& start(std::vector<std::string> links = {ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B")}) {
    auto& s = make();
    run(s.init());
    addServers(links);
    seeing = QObject::connect(&s, &AppState::changed, [this] {
      if (seen.empty() || seen.back() != state->connection().status()) seen.push_back(state->connection().status());
    });
    notifications = 0;
    return s;
  }
  void answers(int64_t ttfbA, int64_t ttfbB) {
    daemon->probes["10.0.0.1"] = {ttfbA > 0, ttfbA, 200, 65536, ttfbA > 0 ? "" : "timeout"};
    daemon->probes["10.0.0.2"] = {ttfbB > 0, ttfbB, 200, 65536, ttfbB > 0 ? "" : "timeout"};
  }
  // Runs the timers for `span` and lets the operations they started finish.
  void tick(std::chrono::milliseconds span) {
    clock->advance(span);
    // Done when the last traffic poll has taken its sample (or the timers are gone) and no
    // health check or reconnect is under way.
    waitUntil([&] {
      return (!state->connection().polling() || state->connection().lastSampleAt() == clock->current) &&
             !state->connection().healthBusy() && state->connection().status() != ConnStatus::probing &&
             state->connection().status() != ConnStatus::connecting;
    });
  }
};

TEST_F(Lifecycle, ConnectWithoutServersChangesNothing) {
  auto& s = start({});
  run(s.connection().connect());
  EXPECT_EQ(s.connection().status(), ConnStatus::off);
  EXPECT_EQ(notifications, 0);
  EXPECT_TRUE(daemon->of("start").empty());
}

TEST_F(Lifecycle, SelectedServerGoesStraightToConnectingAndOn) {
  auto& s = start();
  prefs->setValue("excludedNets", QStringList{"10.1.0.0/16"});
  s.settings().setSelected("B");
  run(s.connection().connect());
  EXPECT_EQ(seen, (std::vector{ConnStatus::connecting, ConnStatus::on}));
  EXPECT_EQ(s.connection().activeName(), "B");
  EXPECT_EQ(s.settings().lastActive(), "B");
  EXPECT_EQ(s.connection().connectedAt()->toSecsSinceEpoch(), 1700000000);
  EXPECT_EQ(s.connection().generation(), 1);
  EXPECT_TRUE(daemon->of("probe").empty());
  auto startReq = daemon->of("start").at(0);
  EXPECT_NE(startReq["config"].get<std::string>().find("10.0.0.2"), std::string::npos);
  EXPECT_NE(startReq["config"].get<std::string>().find("korvid0"), std::string::npos);
  EXPECT_EQ(startReq["bypass"], Json::array({"10.1.0.0/16"}));
  // Both timers run: traffic every second, the first health check in 3 s.
  EXPECT_EQ(clock->pending(), (std::vector<std::chrono::milliseconds>{1s, 3s}));
}

TEST_F(Lifecycle, AutomaticChoiceProbesAndPicksTheFastest) {
  auto& s = start();
  answers(120, 40);
  run(s.connection().connect());
  EXPECT_EQ(seen, (std::vector{ConnStatus::probing, ConnStatus::connecting, ConnStatus::on}));
  EXPECT_EQ(s.connection().activeName(), "B");
  EXPECT_EQ(s.serverList().pings().size(), 2u);
  EXPECT_FALSE(s.serverList().probeRunning());
  EXPECT_EQ(s.settings().selected(), "");
}

TEST_F(Lifecycle, SelectedNameNoLongerListedActsAsAutomatic) {
  auto& s = start();
  answers(30, 90);
  s.settings().setSelected("Gone");
  run(s.connection().connect());
  EXPECT_EQ(seen.front(), ConnStatus::probing);
  EXPECT_EQ(s.connection().activeName(), "A");
  EXPECT_EQ(s.settings().selected(), "Gone");
}

TEST_F(Lifecycle, NoAnsweringServerFailsOrStallsOnReconnect) {
  auto& s = start();
  answers(0, 0);
  run(s.connection().connect());
  EXPECT_EQ(s.connection().status(), ConnStatus::failed);
  EXPECT_EQ(s.connection().lastError(), "no_servers");
  EXPECT_TRUE(daemon->of("start").empty());

  // Connected to A; a reconnect that finds nobody keeps the tunnel and raises the banner.
  answers(30, 0);
  run(s.connection().connect());
  ASSERT_EQ(s.connection().status(), ConnStatus::on);
  answers(0, 0);
  run(s.connection().connect());
  EXPECT_EQ(s.connection().status(), ConnStatus::on);
  EXPECT_TRUE(s.connection().stalled());
  EXPECT_TRUE(s.serverList().pings().empty());
  EXPECT_EQ(s.connection().activeName(), "A");
}

// The download probes all go to one outside service; when none of them answers, the servers'
// own TCP answers decide, and only when those fail too is there no server.
TEST_F(Lifecycle, AutomaticChoiceFallsBackToTcpPingsWhenNoProbeAnswers) {
  auto& s = start({ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B"), ssLink("10.0.0.3", 8388, "C")});
  answers(0, 0);
  daemon->pings["10.0.0.1"] = {true, 90, 90, 0, ""};
  daemon->pings["10.0.0.2"] = {true, 30, 30, 0, ""};
  daemon->pings["10.0.0.3"] = {false, 0, 0, 0, "timeout"};
  run(s.connection().connect());
  EXPECT_EQ(s.connection().status(), ConnStatus::on);
  EXPECT_EQ(s.connection().activeName(), "B");
  EXPECT_TRUE(s.connection().pickedByPing());
  EXPECT_EQ(daemon->of("probe").size(), 3u);
  EXPECT_EQ(daemon->of("ping_tcp").size(), 3u);
  EXPECT_EQ(s.serverList().pings().find("B")->ttfbMs, 30);  // what decided is what is shown

  // The next choice that the probes make is an ordinary one again.
  answers(40, 0);
  run(s.connection().connect());
  EXPECT_EQ(s.connection().activeName(), "A");
  EXPECT_FALSE(s.connection().pickedByPing());
  run(s.connection().disconnect());

  // Nothing answers a ping either: no server, as before.
  answers(0, 0);
  for (auto& [host, ping] : daemon->pings) ping = {false, 0, 0, 0, "timeout"};
  run(s.connection().connect());
  EXPECT_EQ(s.connection().status(), ConnStatus::failed);
  EXPECT_EQ(s.connection().lastError(), "no_servers");
  EXPECT_FALSE(s.connection().pickedByPing());

  // Under the TCP method the pings were the measurement: they are not asked again.
  s.serverList().setPingMethod(korvid::appservices::PingMethod::tcp);
  const size_t pings = daemon->of("ping_tcp").size();
  run(s.connection().connect());
  EXPECT_EQ(daemon->of("ping_tcp").size(), pings + 3);
  EXPECT_EQ(s.connection().lastError(), "no_servers");
}

TEST_F(Lifecycle, FailedStartShowsTheDaemonMessage) {
  auto& s = start();
  s.settings().setSelected("A");
  daemon->startError = "busy";
  run(s.connection().connect());
  EXPECT_EQ(seen, (std::vector{ConnStatus::connecting, ConnStatus::failed}));
  EXPECT_EQ(s.connection().lastError(), "busy");
  EXPECT_FALSE(s.connection().daemonMissing());
  EXPECT_FALSE(s.connection().activeName());
  EXPECT_TRUE(clock->pending().empty());
}

TEST_F(Lifecycle, FailedReconnectCancelsTimersThenFindsTheRunningTunnel) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  daemon->startError = "bad config: no tun inbound";
  run(s.serverList().select("B"));  // reconnects
  // The old tunnel still runs, so syncTunnel brings the state back to on.
  EXPECT_EQ(s.connection().status(), ConnStatus::on);
  EXPECT_EQ(s.connection().lastError(), "bad config: no tun inbound");
  EXPECT_EQ(s.connection().activeName(), "A");  // from "lastActive"
  EXPECT_EQ(clock->pending(), (std::vector<std::chrono::milliseconds>{1s, 3s}));
}

TEST_F(Lifecycle, UnreachableDaemonIsReportedAndStatusKept) {
  auto& s = start();
  s.settings().setSelected("A");
  daemon.reset();
  run(s.connection().connect());
  EXPECT_EQ(s.connection().status(), ConnStatus::failed);
  EXPECT_TRUE(s.connection().daemonMissing());
  run(s.connection().syncTunnel());
  EXPECT_EQ(s.connection().status(), ConnStatus::failed);
  EXPECT_TRUE(s.connection().daemonMissing());
  daemon = std::make_unique<ScriptedDaemon>(sock());
  run(s.connection().syncTunnel());
  EXPECT_FALSE(s.connection().daemonMissing());
  EXPECT_EQ(s.connection().coreVersion(), "1.2.3");
}

TEST_F(Lifecycle, SecondConnectWhileConnectingIsIgnored) {
  auto& s = start();
  s.settings().setSelected("A");
  daemon->startDelayMs = 150;
  auto first = s.connection().connect();
  EXPECT_EQ(s.connection().status(), ConnStatus::connecting);
  run(s.connection().connect());
  run(std::move(first));
  EXPECT_EQ(daemon->of("start").size(), 1u);
  EXPECT_EQ(s.connection().generation(), 1);
}

TEST_F(Lifecycle, ChoiceMadeWhileConnectingTakesEffectAfterwards) {
  auto& s = start();
  s.settings().setSelected("A");
  daemon->startDelayMs = 100;
  auto first = s.connection().connect();
  run(s.serverList().select("B"));  // not on yet: only stored
  EXPECT_EQ(daemon->of("start").size(), 0u);
  run(std::move(first));
  waitUntil([&] { return daemon->of("start").size() == 2 && s.connection().status() == ConnStatus::on; });
  EXPECT_EQ(s.connection().activeName(), "B");
  EXPECT_EQ(daemon->of("start").size(), 2u);
}

TEST_F(Lifecycle, StartReplyWithoutTimeUsesNow) {
  auto& s = start();
  s.settings().setSelected("A");
  daemon->sendSince = false;
  run(s.connection().connect());
  EXPECT_EQ(s.connection().connectedAt(), clock->current);
}

TEST_F(Lifecycle, DisconnectClearsTheConnectionButKeepsSessionTotals) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  daemon->up = 100;
  daemon->down = 1000;
  tick(1s);
  ASSERT_EQ(s.connection().sessionDown(), 1000);
  PartAccess::speedMbps(s.diagnostics()) = 42;
  run(s.connection().disconnect());
  EXPECT_EQ(s.connection().status(), ConnStatus::off);
  EXPECT_FALSE(s.connection().activeName());
  EXPECT_FALSE(s.connection().connectedAt());
  EXPECT_FALSE(s.settings().lastActive());
  EXPECT_FALSE(s.diagnostics().speedMbps());
  EXPECT_TRUE(clock->pending().empty());
  EXPECT_EQ(daemon->of("stop").size(), 1u);
  EXPECT_EQ(s.connection().sessionUp(), 100);
  EXPECT_EQ(s.connection().sessionDown(), 1000);
  // The next fresh connection starts the totals again.
  daemon->up = daemon->down = 0;
  run(s.connection().connect());
  EXPECT_EQ(s.connection().sessionDown(), 0);
}

TEST_F(Lifecycle, StartupFindsARunningTunnelAndLaterItsEnd) {
  daemon->running = true;
  daemon->since = 1700000500;
  prefs->setValue("lastActive", "B");
  auto& s = make();
  run(s.init());
  EXPECT_EQ(s.connection().status(), ConnStatus::on);
  EXPECT_EQ(s.connection().activeName(), "B");
  EXPECT_EQ(s.connection().connectedAt()->toSecsSinceEpoch(), 1700000500);
  EXPECT_EQ(clock->pending().size(), 2u);
  const auto before = s.connection().generation();

  // The daemon's tunnel went away: the next poll notices.
  daemon->running = false;
  tick(1s);
  EXPECT_EQ(s.connection().status(), ConnStatus::off);
  EXPECT_FALSE(s.connection().activeName());
  EXPECT_TRUE(clock->pending().empty());
  EXPECT_EQ(s.connection().generation(), before + 1);
}

TEST_F(Lifecycle, TrafficRatesTotalsAndCounterRestarts) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  daemon->up = 1000;
  daemon->down = 5000;
  tick(1s);  // first sample: totals, no rate
  EXPECT_EQ(s.connection().sessionUp(), 1000);
  EXPECT_TRUE(s.connection().speedHistory().empty());
  daemon->up = 3000;
  daemon->down = 9000;
  tick(1s);
  EXPECT_DOUBLE_EQ(s.connection().upSpeed(), 2000);
  EXPECT_DOUBLE_EQ(s.connection().downSpeed(), 4000);
  ASSERT_EQ(s.connection().speedHistory().size(), 1u);
  EXPECT_EQ(s.connection().speedHistory().back(), std::make_pair(4000.0, 2000.0));

  // The daemon restarted its engine: counters went back; the totals keep growing.
  daemon->up = 10;
  daemon->down = 20;
  tick(1s);
  EXPECT_EQ(s.connection().upBase(), 3000);
  EXPECT_EQ(s.connection().downBase(), 9000);
  EXPECT_EQ(s.connection().sessionUp(), 3010);
  EXPECT_EQ(s.connection().sessionDown(), 9020);
  EXPECT_EQ(s.connection().speedHistory().size(), 1u);  // no rate for that sample
  daemon->up = 510;
  tick(1s);
  EXPECT_DOUBLE_EQ(s.connection().upSpeed(), 500);
  EXPECT_EQ(s.connection().sessionUp(), 3510);
}

// The screens bind to the parts' own signals: a sample must wake what shows traffic and nothing
// else, or every binding of every screen runs again once a second.
TEST_F(Lifecycle, TrafficSampleTellsOnlyTheTraffic) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  int status = 0, traffic = 0, others = 0;
  QObject::connect(&s.connection(), &korvid::appstate::Connection::statusChanged, [&] { ++status; });
  QObject::connect(&s.connection(), &korvid::appstate::Connection::trafficChanged, [&] { ++traffic; });
  QObject::connect(&s.serverList(), &korvid::appstate::ServerList::changed, [&] { ++others; });
  QObject::connect(&s.accountSession(), &korvid::appstate::AccountSession::changed, [&] { ++others; });
  QObject::connect(&s.diagnostics(), &korvid::appstate::Diagnostics::changed, [&] { ++others; });
  notifications = 0;
  daemon->up = 1000;
  daemon->down = 5000;
  tick(1s);
  daemon->up = 3000;
  tick(1s);
  EXPECT_EQ(traffic, 2);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(others, 0);
  EXPECT_EQ(notifications, 2);  // the overall signal still follows every change
}

TEST_F(Lifecycle, SessionTotalsSurviveReconnects) {
  auto& s = start();
  daemon->newEngineOnStart = true;
  answers(20, 80);
  s.settings().setSelected("A");
  run(s.connection().connect());
  int64_t total = 0;
  auto traffic = [&](int64_t bytes) {
    daemon->up += bytes;
    daemon->down += 2 * bytes;
    total += bytes;
    tick(1s);
    EXPECT_EQ(s.connection().sessionUp(), total);
    EXPECT_EQ(s.connection().sessionDown(), 2 * total);
  };
  traffic(1000);
  struct Step {
    const char* name;
    std::function<void()> reconnect;
  };
  const std::vector<Step> steps = {
      {"server change", [&] { run(s.serverList().select("B")); }},
      {"exclusion change", [&] { run(s.connection().setExcludedNets({"10.9.0.0/16"})); }},
      {"failover",
       [&] {
         run(s.serverList().select(""));  // automatic choice: A
         ASSERT_EQ(s.connection().activeName(), "A");
         daemon->health = {false, 0, 0, 0, "timeout"};
         answers(0, 80);
         const size_t starts = daemon->of("start").size();
         tick(30s);
         tick(30s);
         waitUntil(
             [&] { return daemon->of("start").size() == starts + 1 && s.connection().status() == ConnStatus::on; });
         EXPECT_EQ(s.connection().activeName(), "B");
         daemon->health = {true, 40, 40, 0, ""};
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t starts = daemon->of("start").size();
    step.reconnect();
    ASSERT_GT(daemon->of("start").size(), starts);
    ASSERT_EQ(s.connection().status(), ConnStatus::on);
    traffic(100);
  }
}

TEST_F(Lifecycle, OverlappedTrafficPollsCountOnce) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  daemon->up = daemon->down = 1000;
  tick(1s);
  // A slow reply is overtaken by the reply to a later poll; applying it after would look like
  // counters that started again.
  daemon->up = daemon->down = 2000;
  daemon->statsDelayMs = 300;
  auto slow = s.connection().pollStats();
  ASSERT_TRUE(waitUntil([&] { return daemon->of("stats").size() == 2; }));
  daemon->up = daemon->down = 3000;
  daemon->statsDelayMs = 0;
  run(s.connection().pollStats());
  EXPECT_EQ(s.connection().sessionUp(), 3000);
  run(std::move(slow));
  EXPECT_EQ(s.connection().sessionUp(), 3000);
  EXPECT_EQ(s.connection().sessionDown(), 3000);
  EXPECT_EQ(s.connection().upBase(), 0);
}

TEST_F(Lifecycle, UnreachableDaemonWhileConnectedLosesTheTunnelUntilItIsBack) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  struct Case {
    const char* name;
    std::function<void()> notice;
  };
  const std::vector<Case> cases = {{"traffic poll", [&] { tick(1s); }},
                                   {"health check", [&] { run(s.connection().checkHealth()); }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(s.connection().status(), ConnStatus::on);
    const auto generation = s.connection().generation();
    daemon.reset();
    c.notice();
    EXPECT_EQ(s.connection().status(), ConnStatus::off);
    EXPECT_TRUE(s.connection().daemonMissing());
    EXPECT_FALSE(s.connection().activeName());
    EXPECT_FALSE(s.connection().connectedAt());
    // The traffic poll and the health check stop; the search for the service goes on.
    EXPECT_EQ(clock->pending(), (std::vector<std::chrono::milliseconds>{2s}));
    EXPECT_GT(s.connection().generation(), generation);
    EXPECT_EQ(s.settings().lastActive(), "A");
    tick(2s);
    EXPECT_TRUE(s.connection().daemonMissing());
    // The service is back (restarted, its tunnel resumed): found by the search alone, no
    // window event needed, with the session time the daemon tells.
    daemon = std::make_unique<ScriptedDaemon>(sock());
    daemon->running = true;
    daemon->since = 1800000100;
    tick(2s);
    ASSERT_TRUE(waitUntil([&] { return s.connection().status() == ConnStatus::on; }));
    EXPECT_EQ(s.connection().connectedAt()->toSecsSinceEpoch(), 1800000100);
    EXPECT_FALSE(s.connection().seekingDaemon());
    EXPECT_FALSE(s.connection().daemonMissing());
    EXPECT_EQ(s.connection().activeName(), "A");
    EXPECT_EQ(clock->pending(), (std::vector<std::chrono::milliseconds>{1s, 3s}));
  }
}

TEST_F(Lifecycle, HistoryKeepsTheLastSixtySamples) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  for (int i = 0; i <= 61; ++i) {  // 62 samples: 61 rates
    daemon->down = int64_t(i) * 100;
    tick(1s);
  }
  ASSERT_EQ(s.connection().speedHistory().size(), 60u);
  // Every rate is 100 B/s; the first one dropped, the newest last.
  EXPECT_DOUBLE_EQ(s.connection().speedHistory().front().first, 100);
  EXPECT_EQ(s.connection().sessionDown(), 6100);

  // Two samples within one millisecond give no rate.
  const auto n = s.connection().speedHistory().size();
  run(s.connection().pollStats());
  EXPECT_EQ(s.connection().speedHistory().size(), n);
}

TEST_F(Lifecycle, HealthFailuresCountOnlyInARow) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  daemon->health = {false, 0, 0, 0, "timeout"};
  tick(30s);
  EXPECT_EQ(s.connection().healthFailures(), 1);
  daemon->health = {true, 40, 40, 0, ""};
  tick(30s);
  EXPECT_EQ(s.connection().healthFailures(), 0);
  EXPECT_FALSE(s.connection().stalled());
}

TEST_F(Lifecycle, FixedServerStallsAfterTwoFailedChecks) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  daemon->health = {false, 0, 0, 0, "timeout"};
  tick(30s);
  tick(30s);
  EXPECT_TRUE(s.connection().stalled());
  EXPECT_EQ(s.connection().status(), ConnStatus::on);
  EXPECT_EQ(s.connection().healthFailures(), 0);
  EXPECT_EQ(daemon->of("start").size(), 1u);
  // A good check lowers the banner again.
  daemon->health = {true, 40, 40, 0, ""};
  tick(30s);
  EXPECT_FALSE(s.connection().stalled());
}

TEST_F(Lifecycle, AutomaticChoiceFailsOverToTheBestAnsweringServer) {
  auto& s = start();
  answers(20, 80);
  run(s.connection().connect());
  ASSERT_EQ(s.connection().activeName(), "A");
  daemon->health = {false, 0, 0, 0, "timeout"};
  answers(0, 80);  // A is gone
  tick(30s);
  tick(30s);
  waitUntil([&] { return daemon->of("start").size() == 2 && s.connection().status() == ConnStatus::on; });
  EXPECT_EQ(s.connection().activeName(), "B");
  EXPECT_EQ(s.connection().sessionDown(), 0);
  EXPECT_EQ(daemon->of("start").size(), 2u);
}

// Health checks: 3 s after the connect, then every 30 s; growing dial errors add one at once,
// at most one every 5 s, and none beside a check already under way.
TEST_F(Lifecycle, HealthChecksFollowTheScheduleAndTheDialErrors) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  auto checks = [&] { return daemon->of("probe").size(); };
  tick(2s);
  EXPECT_EQ(checks(), 0u);
  tick(1s);
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(clock->pending(), (std::vector<std::chrono::milliseconds>{1s, 30s}));
  tick(29s);
  EXPECT_EQ(checks(), 1u);
  tick(1s);
  EXPECT_EQ(checks(), 2u);  // 33 s

  daemon->dialErrors = 4;
  tick(1s);
  EXPECT_EQ(checks(), 3u);  // at once
  daemon->dialErrors = 9;
  tick(1s);
  tick(3s);
  EXPECT_EQ(checks(), 3u);  // within 5 s of the last: owed
  tick(1s);
  EXPECT_EQ(checks(), 4u);  // 5 s later
  tick(10s);
  EXPECT_EQ(checks(), 4u);  // no growth, no check

  // Growth while a check is under way is that check's.
  daemon->health.delayMs = korvid::test::FakeDaemon::kHeld;
  clock->advance(19s);  // the period's check at 63 s, held
  ASSERT_TRUE(s.connection().healthBusy());
  EXPECT_TRUE(waitUntil([&] { return checks() == 5u; }));
  daemon->dialErrors = 12;
  clock->advance(1s);
  waitUntil([&] { return s.connection().lastSampleAt() == clock->current; });
  daemon->health.delayMs = 0;
  daemon->releaseHeld();
  waitUntil([&] { return !s.connection().healthBusy(); });
  tick(10s);
  EXPECT_EQ(checks(), 5u);

  // A tunnel found running (the app started while connected) gets the early check too, and its
  // first sample is only the baseline of the dial errors.
  run(s.connection().disconnect());
  daemon->running = true;
  daemon->dialErrors = 30;
  s.settings().setLastActive(QString("A"));
  run(s.connection().syncTunnel());
  EXPECT_EQ(clock->pending(), (std::vector<std::chrono::milliseconds>{1s, 3s}));
  tick(1s);
  EXPECT_EQ(checks(), 5u);
  tick(2s);
  EXPECT_EQ(checks(), 6u);
}

// A dead server under traffic costs seconds: its failed dials bring the two failed checks long
// before the period would.
TEST_F(Lifecycle, GrowingDialErrorsFailOverOrStallWithinSeconds) {
  for (const char* selected : {"", "A"}) {
    SCOPED_TRACE(*selected ? "fixed server" : "automatic choice");
    if (state) run(state->connection().disconnect());
    auto& s = state ? *state : start();
    answers(20, 80);
    daemon->health = {true, 40, 40, 0, ""};
    daemon->dialErrors = 0;
    s.settings().setSelected(selected);
    run(s.connection().connect());
    ASSERT_EQ(s.connection().activeName(), "A");
    tick(3s);  // the early check passes: A was fine
    daemon->health = {false, 0, 0, 0, "network"};
    answers(0, 80);
    int seconds = 0;
    while (seconds < 30 && s.connection().activeName() == "A" && !s.connection().stalled()) {
      ++daemon->dialErrors;
      tick(1s);
      ++seconds;
    }
    EXPECT_LE(seconds, 6);
    if (*selected) {
      EXPECT_TRUE(s.connection().stalled());
      EXPECT_EQ(s.connection().activeName(), "A");
    } else {
      EXPECT_EQ(s.connection().activeName(), "B");
      EXPECT_EQ(s.connection().status(), ConnStatus::on);
    }
  }
}

// One failed check is looked at again after the gap, with or without traffic, so a dead server
// that nothing dials through still stalls in seconds; a second look that passes clears it.
TEST_F(Lifecycle, AFailedCheckIsLookedAtAgainAfterTheGap) {
  for (const bool secondPasses : {false, true}) {
    SCOPED_TRACE(secondPasses ? "second look passes" : "second look fails");
    if (state) run(state->connection().disconnect());
    auto& s = state ? *state : start();
    s.settings().setSelected("A");
    daemon->health = {false, 0, 0, 0, "network"};
    run(s.connection().connect());
    const auto before = daemon->of("probe").size();
    tick(3s);
    EXPECT_EQ(daemon->of("probe").size(), before + 1);
    EXPECT_EQ(s.connection().healthFailures(), 1);
    tick(4s);
    EXPECT_EQ(daemon->of("probe").size(), before + 1);
    if (secondPasses) daemon->health = {true, 40, 40, 0, ""};
    tick(1s);
    EXPECT_EQ(daemon->of("probe").size(), before + 2);
    EXPECT_EQ(s.connection().stalled(), !secondPasses);
    EXPECT_EQ(s.connection().healthFailures(), 0);
    tick(10s);
    EXPECT_EQ(daemon->of("probe").size(), before + 2);  // back to the period
  }
}

// The second look is due one gap after the failed check began, however long that check took
// and wherever the traffic samples fall; a look some other cause ran meanwhile stands in for it.
TEST_F(Lifecycle, TheSecondLookIsDueOneGapAfterTheFailedCheckBegan) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  auto checks = [&] { return daemon->of("probe").size(); };
  daemon->health = {false, 0, 0, 0, "network", korvid::test::FakeDaemon::kHeld};
  clock->advance(3s);  // the early check, answered 0.3 s later
  ASSERT_TRUE(waitUntil([&] { return checks() == 1u; }));
  clock->advance(300ms);
  daemon->health.delayMs = 0;
  daemon->releaseHeld();
  ASSERT_TRUE(waitUntil([&] { return !s.connection().healthBusy(); }));
  EXPECT_EQ(s.connection().healthFailures(), 1);
  tick(4699ms);
  EXPECT_EQ(checks(), 1u);
  tick(1ms);  // 5 s after the check began
  EXPECT_EQ(checks(), 2u);
  EXPECT_TRUE(s.connection().stalled());

  // A failed look the dial errors asked for, then the period's check before its second look is
  // due: that check is the second look, and the one due later does not come any more.
  daemon->health = {true, 40, 40, 0, ""};
  tick(30s);  // 38 s, the period's check at 33 s passed
  ASSERT_FALSE(s.connection().stalled());
  daemon->health = {false, 0, 0, 0, "network"};
  tick(21s);
  daemon->dialErrors += 3;
  tick(1s);  // 60 s
  ASSERT_EQ(checks(), 4u);
  ASSERT_EQ(s.connection().healthFailures(), 1);
  tick(3s);  // the period's check at 63 s
  EXPECT_EQ(checks(), 5u);
  EXPECT_TRUE(s.connection().stalled());
  tick(5s);
  EXPECT_EQ(checks(), 5u);
  EXPECT_EQ(clock->pending(), (std::vector<std::chrono::milliseconds>{1s, 30s}));
}

TEST_F(Lifecycle, LateHealthResultAfterDisconnectIsDropped) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().connect());
  daemon->health = {false, 0, 0, 0, "timeout", 200};
  PartAccess::healthFailures(s.connection()) = 1;  // one more failure would stall
  clock->advance(30s);
  ASSERT_TRUE(s.connection().healthBusy());
  run(s.connection().disconnect());
  waitUntil([&] { return !s.connection().healthBusy(); });
  EXPECT_FALSE(s.connection().stalled());
  EXPECT_EQ(s.connection().healthFailures(), 1);
  EXPECT_EQ(s.connection().status(), ConnStatus::off);
}

TEST_F(Lifecycle, ExclusionChangesRebuildARunningTunnel) {
  auto& s = start();
  s.settings().setSelected("A");
  run(s.connection().setExcludedNets({"192.168.0.0/16"}));  // off: stored only
  EXPECT_TRUE(daemon->of("start").empty());
  run(s.connection().connect());
  run(s.connection().setExcludedProcesses({"steam"}));
  auto starts = daemon->of("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_NE(starts[1]["config"].get<std::string>().find("steam"), std::string::npos);
  EXPECT_EQ(starts[1]["bypass"], Json::array({"192.168.0.0/16"}));
}

}  // namespace

namespace {

// A subscription profile that balances over two proxies itself.
korvid::appcore::Profile balancer(const std::string& name, const std::string& address) {
  Json outbound = {{"protocol", "vless"}, {"settings", {{"vnext", {{{"address", address}, {"port", 443}}}}}}};
  Json config = {{"outbounds", Json::array({outbound, outbound})},
                 {"routing", {{"balancers", Json::array({{{"tag", "b"}, {"selector", {"proxy"}}}})}}}};
  return {name, config, std::nullopt};
}

TEST_F(Lifecycle, BalancersAreMeasuredOnlyWhenNothingElseIsListed) {
  auto& s = start({ssLink("10.0.0.1", 8388, "A")});
  PartAccess::sub(s.serverList()) = korvid::appcore::Subscription{{balancer("Bal", "10.0.0.9")}, {}};
  daemon->probes["10.0.0.1"] = {true, 50, 100, 65536, ""};
  daemon->probes["10.0.0.9"] = {true, 5, 100, 65536, ""};
  run(s.connection().connect());
  EXPECT_EQ(s.connection().activeName(), "A");
  EXPECT_EQ(daemon->of("probe").size(), 1u);
  run(s.connection().disconnect());

  run(s.serverList().removeManual(s.serverList().manualServers().at(0)));
  run(s.connection().connect());
  EXPECT_EQ(s.connection().activeName(), "Bal");
}

TEST_F(Lifecycle, LanguageFollowsTheSavedLocale) {
  prefs->setValue("locale", "en");
  auto& s = make();
  run(s.init());
  EXPECT_EQ(s.api().language, "en");
  s.setLocale(QLocale(QLocale::Russian));
  EXPECT_EQ(s.api().language, "ru");
  EXPECT_EQ(s.settings().locale()->language(), QLocale::Russian);
}

// The start-up connect happens only when asked for, with something to connect to, and never
// replaces a tunnel that already runs (found at start-up or started since).
TEST_F(Lifecycle, ConnectAtStartOnlyWhenAskedAndNothingRuns) {
  auto& s = start({});
  EXPECT_FALSE(s.settings().connectOnStart());
  s.settings().setConnectOnStart(true);
  run(s.connection().connectAtStart());
  EXPECT_EQ(s.connection().status(), ConnStatus::off);

  addServers({ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B")});
  s.settings().setSelected("B");
  s.settings().setConnectOnStart(false);
  run(s.connection().connectAtStart());
  EXPECT_EQ(s.connection().status(), ConnStatus::off);
  EXPECT_TRUE(daemon->of("start").empty());

  s.settings().setConnectOnStart(true);
  run(s.connection().connectAtStart());
  EXPECT_EQ(s.connection().status(), ConnStatus::on);
  EXPECT_EQ(s.connection().activeName(), "B");
  EXPECT_EQ(daemon->of("start").size(), 1u);
  run(s.connection().connectAtStart());
  EXPECT_EQ(daemon->of("start").size(), 1u);
}

TEST_F(Lifecycle, ConnectAtStartLeavesTheDaemonsTunnel) {
  daemon->running = true;
  prefs->setValue("lastActive", "A");
  prefs->setValue("connectOnStart", true);
  auto& s = make();
  run(s.init());
  addServers({ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B")});
  s.settings().setSelected("B");
  run(s.connection().connectAtStart());
  EXPECT_EQ(s.connection().activeName(), "A");
  EXPECT_TRUE(daemon->of("start").empty());
}

}  // namespace
