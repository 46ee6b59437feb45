#include <gtest/gtest.h>

#include "korvid/appservices/account_api.h"
#include "test_support.h"

using namespace korvid::appservices;
using namespace korvid::test;
using namespace std::chrono_literals;
using korvid::appcore::Json;

namespace {

Reply json(int status, QByteArray body) { return Reply::make(status, {{"content-type", "application/json"}}, body); }

struct AccountTest : ::testing::Test {
  Reply next = json(200, "{}");
  TestServer server{[this](const SeenRequest&) { return next; }};
  AccountApi api{server.url(), HttpOptions{HttpLimits{5s, 5s, 5s, 5s, 5s}, testPki().clientConfig()}};

  template <typename F>
  ApiError failure(F&& op) {
    try {
      op();
    } catch (const ApiError& e) {
      return e;
    }
    ADD_FAILURE() << "no ApiError";
    return ApiError("", -1);
  }
  const SeenRequest& last() { return server.seen.back(); }
};

TEST_F(AccountTest, RequestsOnTheWire) {
  api.language = "en";
  struct Case {
    const char* name;
    std::function<void()> call;
    Reply answer;
    QByteArray method, target, body, bearer;
  };
  std::vector<Case> cases = {
      {"login", [&] { EXPECT_EQ(run(api.login("a@b.c", "pw")), "S1"); }, json(200, R"({"session":"S1"})"), "POST",
       "/api/auth/login", R"({"email":"a@b.c","password":"pw"})", ""},
      {"register",
       [&] {
         RegisterResult r = run(api.registerAccount("a@b.c", "pw", "Ann"));
         EXPECT_FALSE(r.session);
         EXPECT_TRUE(r.codeSent);
       },
       json(200, R"({"code_sent":true})"), "POST", "/api/auth/register",
       R"({"email":"a@b.c","password":"pw","name":"Ann"})", ""},
      {"confirm", [&] { EXPECT_EQ(run(api.confirm("a@b.c", "1234", "pw", "Ann")), "S2"); },
       json(200, R"({"session":"S2"})"), "POST", "/api/auth/register/confirm",
       R"({"email":"a@b.c","code":"1234","password":"pw","name":"Ann"})", ""},
      {"logout", [&] { run(api.logout("S")); }, json(200, "{}"), "POST", "/api/auth/logout", "", "Bearer S"},
      {"me", [&] { EXPECT_EQ(run(api.me("S")).email, "a@b.c"); }, json(200, R"({"email":"a@b.c"})"), "GET", "/api/me",
       "", "Bearer S"},
      {"trial", [&] { run(api.trial("S")); }, json(200, ""), "POST", "/api/trial", "", "Bearer S"},
      {"new link", [&] { EXPECT_EQ(run(api.newLinkToken()), "T"); }, json(200, R"({"token":"T"})"), "GET",
       "/api/new_link", "", ""},
      {"check link", [&] { EXPECT_EQ(run(api.checkLink("a/b?c d")), "S3"); },
       json(200, R"({"status":"ok","session":"S3"})"), "GET", "/api/check/a%2Fb%3Fc%20d", "", ""},
      {"bind", [&] { EXPECT_EQ(run(api.bindTelegramUrl("S")), "https://t.me/bot?start=x"); },
       json(200, R"({"bot_url":"https://t.me/bot?start=x"})"), "GET", "/api/tg/bind_token", "", "Bearer S"},
      {"diag", [&] { run(api.sendDiag("tok/1", Json::parse(R"({"z":1,"a":2})"))); }, json(200, "{}"), "POST",
       "/api/diag/tok%2F1", R"({"z":1,"a":2})", ""},
      {"versions", [&] { EXPECT_EQ(run(api.appVersions())["linux"], "1.2.3"); }, json(200, R"({"linux":"1.2.3"})"),
       "GET", "/app/version.json", "", ""},
  };
  for (auto& c : cases) {
    next = c.answer;
    c.call();
    const SeenRequest& r = last();
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("accept-language"), "en") << c.name;
    EXPECT_EQ(r.header("authorization"), c.bearer) << c.name;
    EXPECT_EQ(r.has("authorization"), !c.bearer.isEmpty()) << c.name;
    if (c.body.isEmpty()) {
      EXPECT_FALSE(r.has("content-type")) << c.name;
    } else {
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8") << c.name;
    }
  }
}

TEST_F(AccountTest, ErrorCases) {
  struct Case {
    const char* name;
    Reply answer;
    std::function<void()> call;
    std::string message;
    int code;
  };
  std::vector<Case> cases = {
      {"empty login answer", json(200, ""), [&] { run(api.login("a", "b")); }, "bad response: session", 0},
      {"empty session text", json(200, R"({"session":""})"), [&] { run(api.login("a", "b")); }, "bad response: session", 0},
      {"service error", json(401, R"({"error":"wrong password"})"), [&] { run(api.login("a", "b")); }, "wrong password", 401},
      {"non-text error", json(400, R"({"error":{"x":1}})"), [&] { run(api.trial("s")); }, R"({"x":1})", 400},
      {"html 502", Reply::make(502, {}, "<html>bad gateway</html>"), [&] { run(api.me("s")); }, "HTTP 502", 502},
      {"array answer", json(200, "[1]"), [&] { run(api.trial("s")); }, "HTTP 200", 200},
      {"error without text", json(500, "{}"), [&] { run(api.trial("s")); }, "HTTP 500", 500},
      {"too large", json(200, "{\"a\":\"" + QByteArray(262145 - 8, 'x') + "\"}"), [&] { run(api.trial("s")); },
       "HTTP 200: too large", 200},
      {"me unauthorised", json(401, R"({"error":"expired"})"), [&] { run(api.me("s")); }, "expired", 401},
      {"telegram id as text", json(200, R"({"telegram_id":"12"})"), [&] { run(api.me("s")); }, "bad response: /api/me", 0},
      {"check ok without session", json(200, R"({"status":"ok"})"), [&] { run(api.checkLink("t")); },
       "bad response: session", 0},
      {"no token", json(200, R"({"token":5})"), [&] { run(api.newLinkToken()); }, "bad response: token", 0},
  };
  for (auto& c : cases) {
    next = c.answer;
    ApiError e = failure(c.call);
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
  }
}

TEST_F(AccountTest, BodyOfExactlyTheLimitIsRead) {
  QByteArray body = "{\"a\":\"" + QByteArray(262144 - 8, 'x') + "\"}";
  ASSERT_EQ(body.size(), 262144);
  next = json(200, body);
  run(api.trial("s"));
}

TEST_F(AccountTest, PendingLinkIsAbsent) {
  next = json(200, R"({"status":"pending"})");
  EXPECT_FALSE(run(api.checkLink("t")));
}

TEST_F(AccountTest, WaitsEndInTimeout) {
  AccountApi slow{server.url(), HttpOptions{HttpLimits{300ms, 300ms, 300ms, 300ms, 300ms}, testPki().clientConfig()}};
  Reply noHead = json(200, "{}");
  noHead.stall = Reply::Stall::beforeHead;
  Reply slowBody = json(200, R"({"token":"abcdefghijklmnop"})");
  slowBody.stall = Reply::Stall::afterHead;
  for (Reply* r : {&noHead, &slowBody}) {
    next = *r;
    ApiError e = failure([&] { run(slow.newLinkToken()); });
    EXPECT_EQ(e.message, "timeout");
    EXPECT_EQ(e.code, 0);
  }
  server.stallHandshake = true;
  ApiError e = failure([&] { run(slow.newLinkToken()); });
  EXPECT_EQ(e.message, "timeout");
}

TEST_F(AccountTest, RefusedConnectionHasCodeZero) {
  QUrl url;
  {
    TestServer gone([](const SeenRequest&) { return json(200, "{}"); });
    url = gone.url();
  }
  AccountApi api2{url, HttpOptions{{}, testPki().clientConfig()}};
  ApiError e = failure([&] { run(api2.newLinkToken()); });
  EXPECT_EQ(e.code, 0);
  EXPECT_FALSE(e.message.empty());
}

TEST_F(AccountTest, SessionNeverFollowsARedirectToAnotherOrigin) {
  TestServer other([](const SeenRequest&) { return json(200, R"({"email":"x"})"); });
  QUrl foreign = other.url("/api/me");
  foreign.setHost("127.0.0.1");
  next = Reply::make(302, {{"location", foreign.toEncoded()}}, "");
  ApiError e = failure([&] { run(api.me("secret-session")); });
  EXPECT_EQ(e.code, 0);
  EXPECT_TRUE(other.seen.empty());

  // Without a session the platform's ordinary redirect handling applies.
  TestServer same([](const SeenRequest& r) {
    return r.target == "/app/version.json" ? Reply::make(302, {{"location", "/app/v2.json"}}, "")
                                           : json(200, R"({"linux":"9"})");
  });
  AccountApi plain{same.url(), HttpOptions{{}, testPki().clientConfig()}};
  EXPECT_EQ(run(plain.appVersions())["linux"], "9");
}

TEST(AccountJson, ReadingRules) {
  auto read = [](const char* text) { return Account::fromJson(Json::parse(text)); };
  auto a = read(R"({"sub_active":"1","trial_used":1,"price":199.5})");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->subActive);  // the text "1" is not active
  EXPECT_TRUE(a->trialUsed);
  EXPECT_EQ(a->deviceLimit, 1);
  EXPECT_EQ(a->price, 199.5);
  EXPECT_FALSE(a->priceIsInteger);
  a = read(R"({"sub_active":1,"device_limit":3,"telegram_id":42,"name":null,"price":300})");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->subActive);
  EXPECT_EQ(a->deviceLimit, 3);
  EXPECT_EQ(a->telegramId, 42);
  EXPECT_FALSE(a->name);
  EXPECT_EQ(a->price, 300);
  EXPECT_TRUE(a->priceIsInteger);
  for (const char* bad : {R"({"telegram_id":"1"})", R"({"device_limit":1.5})", R"({"name":3})",
                          R"({"price":"9"})", R"({"sub_url":false})", R"({"expiry_date":[]})"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

}  // namespace
