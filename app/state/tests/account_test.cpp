// Sign-in and account flows, the update check and the diagnostics report.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "state_fixture.h"

using namespace korvid::test;
using namespace std::chrono_literals;

namespace {

// Runs AppState against a local server whose handler reads routes, subLinks and held at each
// request, so a test can change the answers after start().
struct Account : StateTest {
  std::unique_ptr<TestServer> service;
  // Targets match exactly, and one without a route gets 404. Targets under "/sub/" are answered
  // from subLinks before this map is consulted.
  std::map<QByteArray, Reply> routes;  // by target
  std::vector<std::string> subLinks = {ssLink("10.1.0.1", 443, "S1")};
  std::set<QByteArray> held;  // targets answered only when the test releases them

  static Reply json(int status, const Json& body) {
    return Reply::make(status, {{"content-type", "application/json"}}, QByteArray::fromStdString(body.dump()));
  }
  // The server comes first because siteBase needs its URL. A session that init should find must
  // already be in secrets when this is called.
  AppState& start(std::string appVersion = "1.0.0") {
    service = std::make_unique<TestServer>([this](const SeenRequest& r) {
      Reply reply;
      if (r.target.startsWith("/sub/")) {
        std::string body;
        for (const auto& l : subLinks) body += l + "\n";
        reply = Reply::make(200, {{"korvid-status", "active"}}, QByteArray::fromStdString(body));
      } else {
        auto it = routes.find(r.target);
        reply = it != routes.end() ? it->second : json(404, {{"error", "not found"}});
      }
      if (held.contains(r.target)) reply.stall = Reply::Stall::held;
      return reply;
    });
    korvid::appstate::AppStateOptions o;
    o.siteBase = service->url("/");
    o.siteHost = "localhost";
    o.appVersion = std::move(appVersion);
    o.fetch.http.ssl = testPki().clientConfig();
    o.http.ssl = testPki().clientConfig();
    auto& s = make(std::move(o));
    run(s.init());
    return s;
  }
  std::string subUrl(const char* token = "tok") const { return service->url(QString("/sub/") + token).toString().toStdString(); }
  // Counts by prefix, so "/sub/" covers every token and "/api/check/" every sign-in.
  int seen(const QByteArray& prefix) const {
    int n = 0;
    for (const auto& r : service->seen) n += r.target.startsWith(prefix);
    return n;
  }
  // Searches from the newest request back. It returns nullptr for a target that was not requested,
  // so callers that dereference it rely on the request having been sent. The pointer leads into
  // service->seen.
  const SeenRequest* last(const QByteArray& target) const {
    for (auto it = service->seen.rbegin(); it != service->seen.rend(); ++it) {
      if (it->target == target) return &*it;
    }
    return nullptr;
  }
};

// Follows one sign-in from the login request through /api/me to the imported subscription, then
// checks how later answers about the account change what is reported.
TEST_F(Account, EmailSignInStoresTheSessionAndTakesTheAccountsSubscription) {
  auto& s = start();
  routes["/api/auth/login"] = json(200, {{"session", "S1"}});
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", subUrl()}, {"sub_active", true}});
  std::vector<bool> busy;
  QObject::connect(&s, &AppState::changed, [&] { busy.push_back(s.accountBusy); });

  // The address is padded with blanks and a tab that must not reach the service, while the blanks
  // around the password belong to it and must arrive untouched.
  EXPECT_EQ(run(s.loginEmail("  a@b.c \t", " pass word ")), std::nullopt);
  const Json body = Json::parse(last("/api/auth/login")->body.toStdString());
  EXPECT_EQ(body["email"], "a@b.c");
  EXPECT_EQ(body["password"], " pass word ");
  EXPECT_EQ(last("/api/me")->header("authorization"), "Bearer S1");
  EXPECT_EQ(s.session, "S1");
  // The session is checked in memory and in the store, since the next start can find only the
  // stored one.
  EXPECT_EQ(run(s.store.session()), "S1");
  ASSERT_TRUE(s.account);
  EXPECT_EQ(s.subUrl->toString().toStdString(), subUrl());
  EXPECT_EQ(s.servers().size(), 1u);
  EXPECT_TRUE(busy.front());
  EXPECT_FALSE(s.accountBusy);
  EXPECT_FALSE(s.foreignSub());

  // The same address again imports nothing.
  run(s.refreshAccount());
  EXPECT_EQ(seen("/sub/"), 1);
  // Another account's subscription in use is "foreign".
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", nullptr}});
  run(s.refreshAccount());
  EXPECT_TRUE(s.foreignSub());

  routes["/api/auth/login"] = json(401, {{"error", "Wrong password"}});
  EXPECT_EQ(run(s.loginEmail("a@b.c", "x")), "Wrong password");
}

// A race between the account's import and the user. The server holds the answer for the account's
// subscription while the user forgets the current one or imports another, and the late answer must
// then change nothing.
TEST_F(Account, AccountSubscriptionGivesWayToWhatTheUserDidMeanwhile) {
  auto& s = start();
  s.session = "S1";
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", subUrl("acct")}, {"sub_active", true}});
  // Only this target is held; "mine" and "other" are answered at once, so the imports in the test
  // itself go through.
  held.insert("/sub/acct");
  const QUrl other(QString::fromStdString(subUrl("other")));
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::optional<QUrl> after;
  };
  // An ASSERT inside these lambdas leaves only the lambda, not the test.
  const std::vector<Case> cases = {{"forget", [&] { run(s.forget()); }, std::nullopt},
                                   {"replace", [&] { ASSERT_FALSE(run(s.importLink(other))); }, other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a subscription that differs from the account's, so the refresh has
    // something to fetch.
    ASSERT_FALSE(run(s.importLink(QUrl(QString::fromStdString(subUrl("mine"))))));
    auto refreshing = s.refreshAccount();
    // The user may act only once the fetch is really waiting at the server; earlier, the case
    // would not exercise the overlap.
    ASSERT_TRUE(waitUntil([&] { return service->held() == 1; }));
    c.meanwhile();
    service->release();
    run(std::move(refreshing));
    ASSERT_TRUE(s.account);
    EXPECT_EQ(s.subUrl, c.after);
    // The saved address is compared as well, because a late import could overwrite the store even
    // if memory looked right.
    EXPECT_EQ(run(s.store.url()), c.after);
    EXPECT_EQ(s.servers().size(), c.after ? 1u : 0u);
  }
}

// The returned result and the signed-in state are checked separately, since one answer can both
// carry a session and ask for a code.
TEST_F(Account, RegistrationAnswers) {
  auto& s = start();
  routes["/api/me"] = json(200, {{"email", "n@b.c"}});
  struct Case {
    Json answer;
    int status;
    std::optional<std::string> result;
    bool signedIn;
  };
  const std::vector<Case> cases = {
      {{{"session", "S2"}, {"code_sent", true}}, 200, "", true},  // signed in, still asks for the code
      {{{"code_sent", true}}, 200, "", false},
      {Json::object(), 200, std::nullopt, false},
      {{{"error", "Email taken"}}, 409, "Email taken", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // The first case signs in; without this, its session would still be there when the second case
    // expects none.
    run(s._dropSession());
    routes["/api/auth/register"] = json(c.status, c.answer);
    EXPECT_EQ(run(s.registerAccount(" n@b.c ", "pw", " Ann ")), c.result);
    EXPECT_EQ(s.session.has_value(), c.signedIn);
  }
  // This reads the newest register request, the one from the 409 case; the name went out trimmed
  // there too.
  const Json body = Json::parse(last("/api/auth/register")->body.toStdString());
  EXPECT_EQ(body["name"], "Ann");
  routes["/api/auth/register/confirm"] = json(200, {{"session", "S3"}});
  EXPECT_EQ(run(s.confirmCode("n@b.c", " 123456 ", "pw", "Ann")), std::nullopt);
  EXPECT_EQ(Json::parse(last("/api/auth/register/confirm")->body.toStdString())["code"], "123456");
  EXPECT_EQ(s.session, "S3");
}

// Walks the saved session through 404, 500 and 401 answers. The first two leave it in place; 401
// clears the session and account in memory and the stored session as well.
TEST_F(Account, OnlyAnUnauthorizedAnswerSignsOut) {
  run(korvid::appservices::SubStore(secrets).saveSession(QString("S1")));
  auto& s = start();
  // No route exists yet, so this refresh gets 404. Waiting for it keeps it from picking up an
  // answer meant for a later step.
  waitUntil([&] { return seen("/api/me") == 1; });  // the start-up refresh
  routes["/api/me"] = json(200, {{"email", "a@b.c"}});
  run(s.refreshAccount());
  ASSERT_TRUE(s.account);
  routes["/api/me"] = json(500, {{"error", "down"}});
  run(s.refreshAccount());
  EXPECT_TRUE(s.account);
  EXPECT_EQ(s.session, "S1");
  routes["/api/me"] = json(401, {{"error", "expired"}});
  run(s.refreshAccount());
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.account);
  EXPECT_EQ(run(s.store.session()), std::nullopt);
}

TEST_F(Account, TrialImportsTheSubscriptionItCreates) {
  auto& s = start();
  EXPECT_EQ(run(s.activateTrial()), "not signed in");
  routes["/api/auth/login"] = json(200, {{"session", "S1"}});
  routes["/api/me"] = json(200, {{"email", "a@b.c"}});
  ASSERT_EQ(run(s.loginEmail("a@b.c", "pw")), std::nullopt);
  EXPECT_FALSE(s.subUrl);
  routes["/api/trial"] = json(200, Json::object());
  // The trial answer itself is an empty object, so the subscription can only come from a fresh
  // /api/me, which must therefore be changed before the trial is activated.
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", subUrl("trial")}, {"sub_active", true}});
  EXPECT_EQ(run(s.activateTrial()), std::nullopt);
  EXPECT_EQ(last("/api/trial")->header("authorization"), "Bearer S1");
  EXPECT_EQ(s.subUrl->toString().toStdString(), subUrl("trial"));
  routes["/api/trial"] = json(409, {{"error", "Trial already used"}});
  EXPECT_EQ(run(s.activateTrial()), "Trial already used");
  // The busy flag must drop on the refused path too, not only after success.
  EXPECT_FALSE(s.accountBusy);
}

TEST_F(Account, LogoutWorksLocallyWhenTheServiceIsDown) {
  run(korvid::appservices::SubStore(secrets).saveSession(QString("S1")));
  auto& s = start();
  // From here service is null, so seen(), last() and subUrl() must not be called.
  service.reset();
  run(s.logout());
  EXPECT_FALSE(s.session);
  EXPECT_EQ(run(s.store.session()), std::nullopt);
}

// The timer ticks every 4 s, and 45 × 4 = 180 s is the deadline. The tick at 184 s ends the wait
// without another request, so the count of checks stays at 45.
TEST_F(Account, TelegramSignInEndsThreeMinutesAfterItStarted) {
  auto& s = start();
  routes["/api/new_link"] = json(200, {{"token", "T1"}});
  routes["/api/check/T1"] = json(200, {{"status", "pending"}});
  EXPECT_EQ(run(s.startTelegramLogin()), "T1");
  EXPECT_TRUE(s.tgWaiting);
  for (int i = 0; i < 45; ++i) {  // ticks at 4 s ... 180 s
    clock->advance(4s);
    // Waiting for each request keeps the clock from running ahead of the checks it triggers.
    waitUntil([&, i] { return seen("/api/check/") == i + 1; });
  }
  EXPECT_TRUE(s.tgWaiting);  // exactly at the deadline it still waits
  clock->advance(4s);
  EXPECT_FALSE(s.tgWaiting);
  EXPECT_TRUE(clock->pending().empty());
  EXPECT_EQ(seen("/api/check/"), 45);
}

TEST_F(Account, TelegramConfirmationSignsInOnceAndNotAfterCancel) {
  auto& s = start();
  routes["/api/new_link"] = json(200, {{"token", "T1"}});
  routes["/api/check/T1"] = json(200, {{"status", "ok"}, {"session", "TG"}});
  routes["/api/me"] = json(200, {{"telegram_id", 42}});

  // Cancelled while the check is on its way: the answer is ignored.
  ASSERT_TRUE(run(s.startTelegramLogin()));
  // The tick only starts the check. The cancel follows before the event loop has run, so the
  // answer arrives for a sign-in that is already over.
  clock->advance(4s);
  s.cancelTelegramLogin();
  waitUntil([&] { return seen("/api/check/") == 1; });
  // Gives the ignored answer time to arrive; without the pause the next line could pass merely
  // because it was early.
  spin(100);
  EXPECT_FALSE(s.session);

  // A second start replaces the first's timer.
  ASSERT_TRUE(run(s.startTelegramLogin()));
  ASSERT_TRUE(run(s.startTelegramLogin()));
  EXPECT_EQ(clock->pending().size(), 1u);
  clock->advance(4s);
  // Waits for the account rather than the session, because /api/me is fetched only after the check
  // has delivered the session.
  waitUntil([&] { return s.account.has_value(); });
  EXPECT_EQ(s.session, "TG");
  EXPECT_FALSE(s.tgWaiting);
  EXPECT_TRUE(clock->pending().empty());

  routes["/api/new_link"] = json(503, {{"error", "try later"}});
  // Here nullopt means failure, with the reason in lastError; for loginEmail it means success.
  EXPECT_EQ(run(s.startTelegramLogin()), std::nullopt);
  EXPECT_EQ(s.lastError, "try later");
  EXPECT_FALSE(s.tgWaiting);
}

// Versions compare part by part as numbers: 1.10.0 is offered over 1.9.9 because 10 > 9, though as
// text it would sort lower. Only the "linux" entry counts, and an entry of the wrong type offers
// nothing.
TEST_F(Account, UpdateCheck) {
  struct Case {
    const char* own;
    Json document;
    std::optional<std::string> offered;
  };
  const std::vector<Case> cases = {
      {"1.9.9", {{"linux", {{"version", "1.10.0"}}}, {"android", {{"version", "9.0"}}}}, "1.10.0"},
      {"1.10.0", {{"linux", {{"version", "1.10.0"}}}}, std::nullopt},
      {"1.0.4", {{"linux", {{"version", "1.x.5"}}}}, "1.x.5"},
      {"1.0.0", {{"windows", {{"version", "2.0"}}}}, std::nullopt},
      {"1.0.0", {{"linux", "2.0"}}, std::nullopt},
      {"1.0.0", {{"linux", {{"version", 2}}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document.dump());
    // The old AppState goes before start() replaces the server it talks to.
    state.reset();
    auto& s = start(c.own);
    routes["/app/version.json"] = json(200, c.document);
    run(s.checkUpdate());
    EXPECT_EQ(s.updateVersion, c.offered);
  }
  // An unreachable service leaves what was known.
  state->updateVersion = "3.0";
  routes["/app/version.json"] = json(500, {});
  run(state->checkUpdate());
  EXPECT_EQ(state->updateVersion, "3.0");
}

// Diagnostics use the download probe whatever the ping method, and the report that is sent must
// equal the one shown.
TEST_F(Account, DiagnosticsMeasureWithDownloadsAndSendTheShownReport) {
  auto& s = start();
  s.setPingMethod(korvid::appstate::PingMethod::tcp);  // ignored here
  // The 70-character name is there for the limit of 60 on profile names in the report.
  addServers({ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, std::string(70, 'x'))});
  daemon->probes["10.0.0.1"] = {true, 33, 120, 65536, ""};
  run(s.runDiagnostics());
  EXPECT_TRUE(daemon->of("ping_tcp").empty());
  ASSERT_EQ(s.diagResults.size(), 2u);
  EXPECT_FALSE(s.canSendReport());  // no subscription of the service

  // The token keeps its percent escape: the report goes to "/api/diag/tok%20x", not to a decoded
  // form.
  ASSERT_FALSE(run(s.importLink(QUrl(QString::fromStdString(subUrl("tok%20x"))))));
  // Diagnostics ran before the import; run again for the new list.
  run(s.runDiagnostics());
  ASSERT_TRUE(s.canSendReport());
  const Json report = s.diagReport();
  EXPECT_EQ(report["os"], "linux");
  EXPECT_EQ(report["app"], "1.0.0");
  EXPECT_EQ(report["core"], "1.2.3");
  // Two manual servers plus S1 from the imported subscription.
  ASSERT_EQ(report["results"].size(), 3u);
  for (const auto& r : report["results"]) EXPECT_LE(r["profile"].get<std::string>().size(), 60u);

  routes["/api/diag/tok%20x"] = json(200, Json::object());
  EXPECT_EQ(run(s.sendReport()), std::nullopt);
  EXPECT_EQ(Json::parse(last("/api/diag/tok%20x")->body.toStdString()), report);
  routes["/api/diag/tok%20x"] = json(429, {{"error", "Too many reports"}});
  EXPECT_EQ(run(s.sendReport()), "Too many reports");

  // A subscription elsewhere has no token.
  s.subUrl = QUrl("https://other.example/sub/tok");
  EXPECT_FALSE(s.canSendReport());
  EXPECT_EQ(run(s.sendReport()), "no subscription");

  // A daemon that cannot be reached ends the run with its message.
  daemon.reset();
  run(s.runDiagnostics());
  EXPECT_FALSE(s.diagRunning);
  EXPECT_TRUE(s.lastError);
}

}  // namespace
