// Probing through the daemon, the server list and subscription refresh.
#include <gtest/gtest.h>

#include <QTcpServer>

#include "korvid/appstate/select.h"
#include "state_fixture.h"

using namespace korvid::test;
using namespace std::chrono_literals;
using korvid::appcore::Profile;
using korvid::appcore::SubErrorKind;
using korvid::appstate::ConnStatus;
using korvid::appstate::PingMethod;

namespace {

const std::vector<std::string> kLinks = {ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B")};

std::string body(const std::vector<std::string>& links) {
  std::string out;
  for (const auto& l : links) out += l + "\n";
  return out;
}

struct Servers : StateTest {
  std::unique_ptr<TestServer> site;
  QByteArray interval;  // "profile-update-interval" header, none when empty
  std::vector<std::string> subLinks = {ssLink("10.1.0.1", 443, "S1"), ssLink("10.1.0.2", 443, "S2")};
  int status = 200;

  AppState& start() {
    site = std::make_unique<TestServer>([this](const SeenRequest&) {
      std::vector<std::pair<QByteArray, QByteArray>> headers;
      if (!interval.isEmpty()) headers.emplace_back("profile-update-interval", interval);
      return Reply::make(status, headers, QByteArray::fromStdString(body(subLinks)));
    });
    korvid::appstate::AppStateOptions o;
    o.fetch.http.ssl = testPki().clientConfig();
    o.http.ssl = testPki().clientConfig();
    auto& s = make(std::move(o));
    run(s.init());
    return s;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& p : state->serverList().servers()) out.push_back(p.name);
    return out;
  }
  // An https address where nothing listens.
  static QUrl deadUrl() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    QUrl url(QString("https://localhost:%1/sub/x").arg(probe.serverPort()));
    probe.close();
    return url;
  }
};

TEST_F(Servers, ProbeAllRunsFourAtATimeAndOneServerAddressAtATime) {
  auto& s = start();
  std::vector<std::string> links;
  for (int i = 1; i <= 9; ++i) links.push_back(ssLink("10.0.0." + std::to_string(i), 8388, "N" + std::to_string(i)));
  links.push_back(ssLink("10.0.0.1", 9999, "N1-second-port"));
  addServers(links);
  for (int i = 1; i <= 9; ++i) daemon->probes["10.0.0." + std::to_string(i)] = {true, 10 * i, 100, 65536, "", 40};

  std::vector<std::string> order;
  auto results = run(korvid::appstate::probeAll(
      s.tunnel(), s.serverList().servers(), [&](const std::string& n, const auto&) { order.push_back(n); },
      PingMethod::get, s.options().speedOrigin));
  EXPECT_EQ(results.size(), 10u);
  EXPECT_EQ(order.size(), 10u);
  EXPECT_EQ(daemon->maxActiveProbes, 4);
  EXPECT_EQ(daemon->maxActiveByAddress["10.0.0.1"], 1);
  // Each probe asks for the latency and the 64 KiB download of the speed-test service.
  auto probe = daemon->of("probe").at(0);
  EXPECT_EQ(probe["ping_url"], "https://speed.test/__down?bytes=0");
  EXPECT_EQ(probe["url"], "https://speed.test/__down?bytes=65536");
  EXPECT_EQ(probe["bytes"], 65536);
  EXPECT_EQ(probe["timeout_ms"], 8000);
}

TEST_F(Servers, TcpMethodPingsOnlyWhatTcpCanMeasure) {
  auto& s = start();
  addServers({ssLink("10.0.0.1", 8388, "A"), "hy2://auth@10.0.0.3:8443?sni=h.net#H"});
  Profile chain{
      "Chain",
      Json{{"outbounds", Json::array({{{"protocol", "vless"}, {"settings", {{"address", "x"}, {"port", 1}}}},
                                      {{"protocol", "trojan"}, {"settings", {{"address", "y"}, {"port", 2}}}}})}},
      std::nullopt};
  auto list = s.serverList().servers();
  list.push_back(chain);
  run(korvid::appstate::probeAll(s.tunnel(), list, nullptr, PingMethod::tcp));
  auto pings = daemon->of("ping_tcp");
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0]["host"], "10.0.0.1");
  EXPECT_EQ(pings[0]["port"], 8388);
  EXPECT_EQ(pings[0]["timeout_ms"], 4000);
  EXPECT_EQ(daemon->of("probe").size(), 2u);  // the datagram server and the chain
}

TEST_F(Servers, ProbeServersFillsPingsAndReportsAMissingDaemon) {
  auto& s = start();
  addServers(kLinks);
  daemon->probes["10.0.0.1"] = {true, 30, 100, 65536, ""};
  s.serverList().setPingMethod(PingMethod::get);
  run(s.serverList().probeServers());
  EXPECT_EQ(s.serverList().pings().size(), 2u);
  EXPECT_TRUE(s.serverList().pings().find("A")->ok);
  EXPECT_EQ(s.serverList().pings().find("B")->error, "timeout");
  s.serverList().setPingMethod(PingMethod::tcp);  // the chips empty until the next run
  EXPECT_TRUE(s.serverList().pings().empty());
  daemon.reset();
  run(s.serverList().probeServers());
  EXPECT_TRUE(s.connection().daemonMissing());
  EXPECT_TRUE(s.connection().lastError().has_value());
  EXPECT_FALSE(s.serverList().probeRunning());
}

TEST_F(Servers, ImportAppliesAndRefreshSchedules) {
  struct Case {
    QByteArray interval;
    std::chrono::milliseconds next;
  };
  int round = 0;
  QUrl imported;
  for (const auto& c : {Case{"1", 1h}, Case{"0.0833333", 15min}, Case{"", 12h}}) {
    SCOPED_TRACE(c.interval.toStdString());
    state.reset();
    secrets = std::make_shared<korvid::appservices::FileSecrets>(dir.path / ("secrets" + std::to_string(round++)));
    interval = c.interval;
    auto& s = start();
    imported = site->url("/sub/tok");
    auto error = run(s.serverList().importLink(imported));
    EXPECT_FALSE(error);
    EXPECT_EQ(names(), (std::vector<std::string>{"S1", "S2"}));
    EXPECT_EQ(s.serverList().fetchedAt(), clock->current);
    EXPECT_TRUE(clock->pending().empty());  // an import schedules nothing
    run(s.serverList().refresh());
    EXPECT_EQ(clock->pending(), std::vector{c.next});
    // The timer runs the next refresh.
    const auto requests = site->seen.size();
    clock->advance(c.next);
    waitUntil([&] { return site->seen.size() > requests && !s.serverList().refreshing(); });
    EXPECT_EQ(site->seen.size(), requests + 1);
    EXPECT_EQ(clock->pending(), std::vector{c.next});
  }
  // What was imported comes back on the next start.
  state.reset();
  auto& again = start();
  EXPECT_EQ(again.serverList().subUrl(), imported);
  EXPECT_EQ(names(), (std::vector<std::string>{"S1", "S2"}));
}

TEST_F(Servers, RefreshIntervalsBeyondWhatOneTimerHoldsComeOnTime) {
  // From 597 hours on, the wait does not fit a Qt timer's int milliseconds (never, or wrapped
  // round to something early).
  int round = 0;
  for (const auto& hours : {597, 1200}) {
    SCOPED_TRACE(hours);
    state.reset();
    secrets = std::make_shared<korvid::appservices::FileSecrets>(dir.path / ("long" + std::to_string(round++)));
    interval = QByteArray::number(hours);
    auto& s = start();
    ASSERT_FALSE(run(s.serverList().importLink(site->url("/sub/tok"))));
    run(s.serverList().refresh());
    ASSERT_TRUE(PartAccess::refreshTimer(s.serverList()));
    EXPECT_EQ(PartAccess::refreshTimer(s.serverList())->interval(), std::chrono::hours(hours));
    const auto requests = site->seen.size();
    clock->advance(std::chrono::hours(hours) - 1s);
    EXPECT_EQ(site->seen.size(), requests);
    EXPECT_FALSE(s.serverList().refreshing());
    clock->advance(1s);
    EXPECT_TRUE(s.serverList().refreshing());
    waitUntil([&] { return !s.serverList().refreshing(); });
    EXPECT_EQ(site->seen.size(), requests + 1);
    EXPECT_EQ(PartAccess::refreshTimer(s.serverList())->interval(), std::chrono::hours(hours));
  }
}

TEST_F(Servers, RefreshOvertakenByForgetOrReplacementIsDropped) {
  auto& s = start();
  // Old addresses answer only when the test lets them.
  bool holdOld = false;
  site->setHandler([&](const SeenRequest& r) {
    const bool old = r.target.startsWith("/sub/old");
    Reply reply =
        Reply::make(200, {{"profile-update-interval", "1"}},
                    QByteArray::fromStdString(body(old ? subLinks : std::vector{ssLink("10.3.0.1", 443, "N1")})));
    if (old && holdOld) reply.stall = Reply::Stall::held;
    return reply;
  });
  struct Case {
    const char* name;
    std::function<void()> overtake;
    std::vector<std::string> after;
  };
  const QUrl replacement = site->url("/sub/new");
  const std::vector<Case> cases = {
      {"forget", [&] { run(s.serverList().forget()); }, {}},
      {"replace", [&] { ASSERT_FALSE(run(s.serverList().importLink(replacement))); }, {"N1"}}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    holdOld = false;
    ASSERT_FALSE(run(s.serverList().importLink(site->url(QString("/sub/old%1").arg(round++)))));
    ASSERT_EQ(names(), (std::vector<std::string>{"S1", "S2"}));
    holdOld = true;
    auto refreshing = s.serverList().refresh();
    ASSERT_TRUE(waitUntil([&] { return site->held() == 1; }));
    c.overtake();
    site->release();
    run(std::move(refreshing));
    EXPECT_FALSE(s.serverList().refreshing());
    EXPECT_EQ(names(), c.after);
    EXPECT_FALSE(s.serverList().subError());
    EXPECT_TRUE(clock->pending().empty());
    auto cached = run(s.store().cache());
    std::vector<std::string> cachedNames;
    if (cached) {
      for (const auto& p : cached->subscription.servers()) cachedNames.push_back(p.name);
    }
    EXPECT_EQ(cachedNames, c.after);
    if (c.after.empty()) {
      EXPECT_FALSE(s.serverList().subUrl());
    } else {
      EXPECT_EQ(s.serverList().subUrl(), replacement);
    }
  }
}

TEST_F(Servers, FailedRefreshKeepsTheSubscriptionAndRetriesIn15Minutes) {
  interval = "1";
  auto& s = start();
  ASSERT_FALSE(run(s.serverList().importLink(site->url("/sub/tok"))));
  status = 500;
  run(s.serverList().refresh());
  ASSERT_TRUE(s.serverList().subError());
  EXPECT_EQ(s.serverList().subError()->kind, SubErrorKind::network);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(clock->pending(), std::vector<std::chrono::milliseconds>{15min});
  EXPECT_FALSE(s.serverList().refreshing());
  // A later success clears the error.
  status = 200;
  clock->advance(15min);
  waitUntil([&] { return !s.serverList().subError() && !s.serverList().refreshing(); });
  EXPECT_FALSE(s.serverList().subError());
  EXPECT_EQ(clock->pending(), std::vector<std::chrono::milliseconds>{1h});
}

TEST_F(Servers, FirstImportWithoutNetworkIsRemembered) {
  auto& s = start();
  const QUrl dead = deadUrl();
  auto error = run(s.serverList().importLink(dead));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, SubErrorKind::network);
  EXPECT_EQ(s.serverList().subUrl(), dead);
  EXPECT_TRUE(s.serverList().subError());
  EXPECT_EQ(run(s.store().url()), dead);

  // With an address held, a failing import replaces nothing.
  auto other = deadUrl();
  other.setPath("/sub/other");
  EXPECT_TRUE(run(s.serverList().importLink(other)));
  EXPECT_EQ(s.serverList().subUrl(), dead);
  status = 404;
  auto notFound = run(s.serverList().importLink(site->url("/sub/missing")));
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->kind, SubErrorKind::notFound);
  EXPECT_EQ(s.serverList().subUrl(), dead);
}

TEST_F(Servers, ManualServersAreKeptUniqueAndRenamedBesideTheSubscription) {
  auto& s = start();
  ASSERT_FALSE(run(s.serverList().importLink(site->url("/sub/tok"))));
  const std::string clash = ssLink("10.2.0.1", 443, "S1");
  const int added = run(s.serverList().addLinks(clash + "\n" + kLinks[0] + "\n" + kLinks[0] + "\n"));
  EXPECT_EQ(added, 2);
  EXPECT_EQ(names(), (std::vector<std::string>{"S1", "S2", "S1 (2)", "A"}));
  const int before = notifications;
  EXPECT_EQ(run(s.serverList().addLinks(kLinks[0])), 0);
  EXPECT_EQ(notifications, before);

  // Selecting, probing and removing use the listed name.
  daemon->probes["10.2.0.1"] = {true, 5, 10, 65536, ""};
  run(s.serverList().probeServers());
  EXPECT_TRUE(s.serverList().pings().find("S1 (2)")->ok);
  run(s.serverList().removeManual(s.serverList().servers()[2]));
  EXPECT_EQ(names(), (std::vector<std::string>{"S1", "S2", "A"}));
  EXPECT_FALSE(s.serverList().pings().find("S1 (2)"));
  EXPECT_EQ(run(s.store().manualLinks()), std::vector<std::string>{kLinks[0]});
}

TEST_F(Servers, BlockedSubscriptionListsOnlyManualServers) {
  subLinks = {};
  auto& s = start();
  addServers({kLinks[0]});
  // A subscription of notices only (all configurations without a proxy).
  site->setHandler([](const SeenRequest&) {
    return Reply::make(200, {}, R"([{"remarks":"Subscription expired","outbounds":[{"protocol":"freedom"}]}])");
  });
  ASSERT_FALSE(run(s.serverList().importLink(site->url("/sub/tok"))));
  ASSERT_TRUE(s.serverList().sub()->isBlocked());
  EXPECT_EQ(names(), std::vector<std::string>{"A"});
}

TEST_F(Servers, ForgetWhileConnectedDisconnectsAndKeepsManualServers) {
  interval = "1";
  auto& s = start();
  ASSERT_FALSE(run(s.serverList().importLink(site->url("/sub/tok"))));
  addServers({kLinks[0]});
  run(s.serverList().refresh());
  s.settings().setSelected("A");
  run(s.connection().connect());
  ASSERT_EQ(s.connection().status(), ConnStatus::on);
  run(s.serverList().forget());
  EXPECT_EQ(s.connection().status(), ConnStatus::off);
  EXPECT_FALSE(s.serverList().subUrl());
  EXPECT_FALSE(s.serverList().sub());
  EXPECT_TRUE(clock->pending().empty());
  EXPECT_EQ(names(), std::vector<std::string>{"A"});
  EXPECT_FALSE(run(s.store().url()));
}

TEST_F(Servers, ChoosingAndFavourites) {
  auto& s = start();
  addServers(kLinks);
  run(s.serverList().select("B"));  // off: only stored
  EXPECT_EQ(s.settings().selected(), "B");
  EXPECT_TRUE(daemon->of("start").empty());
  run(s.connection().connect());
  run(s.serverList().select("A"));  // on: reconnects to the new choice
  EXPECT_EQ(s.connection().activeName(), "A");
  EXPECT_EQ(daemon->of("start").size(), 2u);

  s.settings().setFavorites({"X"});
  s.serverList().toggleFavorite("B");
  EXPECT_EQ(s.settings().favorites(), (QStringList{"X", "B"}));
  s.serverList().toggleFavorite("B");
  EXPECT_EQ(s.settings().favorites(), QStringList{"X"});
  s.serverList().setSortByPing(true);
  EXPECT_TRUE(s.settings().sortByPing());
}

}  // namespace
