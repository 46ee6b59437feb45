// Sign-in and account flows: e-mail, registration, Telegram, the trial and the account refresh.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "state_fixture.h"

using namespace korvid::test;
using namespace std::chrono_literals;

namespace {

struct Account : ServiceStateTest {};

TEST_F(Account, EmailSignInStoresTheSessionAndTakesTheAccountsSubscription) {
  auto& s = start();
  routes["/api/auth/login"] = json(200, {{"session", "S1"}});
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", subUrl()}, {"sub_active", true}});
  std::vector<bool> busy;
  QObject::connect(&s, &AppState::changed, [&] { busy.push_back(s.accountSession().accountBusy()); });

  EXPECT_EQ(run(s.accountSession().loginEmail("  a@b.c \t", " pass word ")), std::nullopt);
  const Json body = Json::parse(last("/api/auth/login")->body.toStdString());
  EXPECT_EQ(body["email"], "a@b.c");
  EXPECT_EQ(body["password"], " pass word ");
  EXPECT_EQ(last("/api/me")->header("authorization"), "Bearer S1");
  EXPECT_EQ(s.accountSession().session(), "S1");
  EXPECT_EQ(run(s.store().session()), "S1");
  ASSERT_TRUE(s.accountSession().account());
  EXPECT_EQ(s.serverList().subUrl()->toString().toStdString(), subUrl());
  EXPECT_EQ(s.serverList().servers().size(), 1u);
  EXPECT_TRUE(busy.front());
  EXPECT_FALSE(s.accountSession().accountBusy());
  EXPECT_FALSE(s.accountSession().foreignSub());

  // The same address again imports nothing.
  run(s.accountSession().refreshAccount());
  EXPECT_EQ(seen("/sub/"), 1);
  // Another account's subscription in use is "foreign".
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", nullptr}});
  run(s.accountSession().refreshAccount());
  EXPECT_TRUE(s.accountSession().foreignSub());

  routes["/api/auth/login"] = json(401, {{"error", "Wrong password"}});
  EXPECT_EQ(run(s.accountSession().loginEmail("a@b.c", "x")), "Wrong password");
}

TEST_F(Account, AccountSubscriptionGivesWayToWhatTheUserDidMeanwhile) {
  auto& s = start();
  PartAccess::session(s.accountSession()) = "S1";
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", subUrl("acct")}, {"sub_active", true}});
  held.insert("/sub/acct");
  const QUrl other(QString::fromStdString(subUrl("other")));
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    std::optional<QUrl> after;
  };
  const std::vector<Case> cases = {{"forget", [&] { run(s.serverList().forget()); }, std::nullopt},
                                   {"replace", [&] { ASSERT_FALSE(run(s.serverList().importLink(other))); }, other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(run(s.serverList().importLink(QUrl(QString::fromStdString(subUrl("mine"))))));
    auto refreshing = s.accountSession().refreshAccount();
    ASSERT_TRUE(waitUntil([&] { return service->held() == 1; }));
    c.meanwhile();
    service->release();
    run(std::move(refreshing));
    ASSERT_TRUE(s.accountSession().account());
    EXPECT_EQ(s.serverList().subUrl(), c.after);
    EXPECT_EQ(run(s.store().url()), c.after);
    EXPECT_EQ(s.serverList().servers().size(), c.after ? 1u : 0u);
  }
}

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
    run(PartAccess::dropSession(s.accountSession()));
    routes["/api/auth/register"] = json(c.status, c.answer);
    EXPECT_EQ(run(s.accountSession().registerAccount(" n@b.c ", "pw", " Ann ")), c.result);
    EXPECT_EQ(s.accountSession().session().has_value(), c.signedIn);
  }
  const Json body = Json::parse(last("/api/auth/register")->body.toStdString());
  EXPECT_EQ(body["name"], "Ann");
  routes["/api/auth/register/confirm"] = json(200, {{"session", "S3"}});
  EXPECT_EQ(run(s.accountSession().confirmCode("n@b.c", " 123456 ", "pw", "Ann")), std::nullopt);
  EXPECT_EQ(Json::parse(last("/api/auth/register/confirm")->body.toStdString())["code"], "123456");
  EXPECT_EQ(s.accountSession().session(), "S3");
}

TEST_F(Account, OnlyAnUnauthorizedAnswerSignsOut) {
  run(korvid::appservices::SubStore(secrets).saveSession(QString("S1")));
  auto& s = start();
  waitUntil([&] { return seen("/api/me") == 1; });  // the start-up refresh
  routes["/api/me"] = json(200, {{"email", "a@b.c"}});
  run(s.accountSession().refreshAccount());
  ASSERT_TRUE(s.accountSession().account());
  routes["/api/me"] = json(500, {{"error", "down"}});
  run(s.accountSession().refreshAccount());
  EXPECT_TRUE(s.accountSession().account());
  EXPECT_EQ(s.accountSession().session(), "S1");
  routes["/api/me"] = json(401, {{"error", "expired"}});
  run(s.accountSession().refreshAccount());
  EXPECT_FALSE(s.accountSession().session());
  EXPECT_FALSE(s.accountSession().account());
  EXPECT_EQ(run(s.store().session()), std::nullopt);
}

TEST_F(Account, TrialImportsTheSubscriptionItCreates) {
  auto& s = start();
  EXPECT_EQ(run(s.accountSession().activateTrial()), "not signed in");
  routes["/api/auth/login"] = json(200, {{"session", "S1"}});
  routes["/api/me"] = json(200, {{"email", "a@b.c"}});
  ASSERT_EQ(run(s.accountSession().loginEmail("a@b.c", "pw")), std::nullopt);
  EXPECT_FALSE(s.serverList().subUrl());
  routes["/api/trial"] = json(200, Json::object());
  routes["/api/me"] = json(200, {{"email", "a@b.c"}, {"sub_url", subUrl("trial")}, {"sub_active", true}});
  EXPECT_EQ(run(s.accountSession().activateTrial()), std::nullopt);
  EXPECT_EQ(last("/api/trial")->header("authorization"), "Bearer S1");
  EXPECT_EQ(s.serverList().subUrl()->toString().toStdString(), subUrl("trial"));
  routes["/api/trial"] = json(409, {{"error", "Trial already used"}});
  EXPECT_EQ(run(s.accountSession().activateTrial()), "Trial already used");
  EXPECT_FALSE(s.accountSession().accountBusy());
}

TEST_F(Account, LogoutWorksLocallyWhenTheServiceIsDown) {
  run(korvid::appservices::SubStore(secrets).saveSession(QString("S1")));
  auto& s = start();
  service.reset();
  run(s.accountSession().logout());
  EXPECT_FALSE(s.accountSession().session());
  EXPECT_EQ(run(s.store().session()), std::nullopt);
}

TEST_F(Account, TelegramSignInEndsThreeMinutesAfterItStarted) {
  auto& s = start();
  routes["/api/new_link"] = json(200, {{"token", "T1"}});
  routes["/api/check/T1"] = json(200, {{"status", "pending"}});
  EXPECT_EQ(run(s.accountSession().startTelegramLogin()), "T1");
  EXPECT_TRUE(s.accountSession().tgWaiting());
  for (int i = 0; i < 45; ++i) {  // ticks at 4 s ... 180 s
    clock->advance(4s);
    waitUntil([&, i] { return seen("/api/check/") == i + 1; });
  }
  EXPECT_TRUE(s.accountSession().tgWaiting());  // exactly at the deadline it still waits
  clock->advance(4s);
  EXPECT_FALSE(s.accountSession().tgWaiting());
  EXPECT_TRUE(clock->pending().empty());
  EXPECT_EQ(seen("/api/check/"), 45);
}

TEST_F(Account, TelegramConfirmationSignsInOnceAndNotAfterCancel) {
  auto& s = start();
  routes["/api/new_link"] = json(200, {{"token", "T1"}});
  routes["/api/check/T1"] = json(200, {{"status", "ok"}, {"session", "TG"}});
  routes["/api/me"] = json(200, {{"telegram_id", 42}});

  // Cancelled while the check is on its way: the answer is ignored.
  ASSERT_TRUE(run(s.accountSession().startTelegramLogin()));
  clock->advance(4s);
  s.accountSession().cancelTelegramLogin();
  waitUntil([&] { return seen("/api/check/") == 1; });
  spin(100);
  EXPECT_FALSE(s.accountSession().session());

  // A second start replaces the first's timer.
  ASSERT_TRUE(run(s.accountSession().startTelegramLogin()));
  ASSERT_TRUE(run(s.accountSession().startTelegramLogin()));
  EXPECT_EQ(clock->pending().size(), 1u);
  clock->advance(4s);
  waitUntil([&] { return s.accountSession().account().has_value(); });
  EXPECT_EQ(s.accountSession().session(), "TG");
  EXPECT_FALSE(s.accountSession().tgWaiting());
  EXPECT_TRUE(clock->pending().empty());

  routes["/api/new_link"] = json(503, {{"error", "try later"}});
  EXPECT_EQ(run(s.accountSession().startTelegramLogin()), std::nullopt);
  EXPECT_EQ(s.connection().lastError(), "try later");
  EXPECT_FALSE(s.accountSession().tgWaiting());
}

}  // namespace
