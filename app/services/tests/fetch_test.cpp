#include <gtest/gtest.h>
#include "fetch_detail.h"

#include "gzip.h"
#include "korvid/appservices/fetch.h"
#include "test_support.h"

using namespace korvid::appservices;
using namespace korvid::test;
using namespace std::chrono_literals;
using korvid::appcore::SubError;
using korvid::appcore::SubErrorKind;

namespace {

const QByteArray kBody = R"({"outbounds":[{"protocol":"vless"}],"remarks":"A"})";
const korvid::appcore::RequestHeaders kDevice = {{"user-agent", "KorvidVPN/0.1 rook"},
                                                 {"x-device-os", "Linux"},
                                                 {"x-hwid", "0123abcd"},
                                                 {"x-ver-os", "6.1"},
                                                 {"x-device-model", "PC"}};

Reply ok(QByteArray body = kBody, std::vector<std::pair<QByteArray, QByteArray>> headers = {}) {
  return Reply::make(200, std::move(headers), std::move(body));
}
Reply status(int code) {
  return Reply::make(code, {}, "<html>nope</html>");
}
Reply redirect(const QString& to, int code = 302) {
  return Reply::make(code, {{"location", to.toUtf8()}}, "moved");
}

// A valid subscription padded with spaces to exactly `size` bytes.
QByteArray padded(qsizetype size) {
  return kBody + QByteArray(size - kBody.size(), ' ');
}

FetchOptions options(std::chrono::milliseconds limit = 5s) {
  FetchOptions o;
  o.http.ssl = testPki().clientConfig();
  o.http.limits = HttpLimits{limit, limit, limit, limit, limit};
  return o;
}

SubError fetchError(const QUrl& url, FetchOptions o = options()) {
  try {
    run(fetchSubscription(url, kDevice, o));
  } catch (const SubError& e) {
    return e;
  }
  ADD_FAILURE() << "fetch succeeded";
  return SubError(SubErrorKind::empty);
}

TEST(Fetch, OkGivesBodyHeadersAndSubscription) {
  TestServer server([](const SeenRequest&) {
    return ok(kBody, {{"Profile-Title", "My VPN"}, {"X-Dup", "a"}, {"X-Dup", "b"}});
  });
  Fetched f = run(fetchSubscription(server.url("/sub/t0k"), kDevice, options()));
  EXPECT_EQ(f.body, kBody.toStdString());
  ASSERT_EQ(f.subscription.profiles.size(), 1u);
  EXPECT_EQ(f.subscription.info.title, "My VPN");
  std::map<std::string, std::string> h(f.headers.begin(), f.headers.end());
  EXPECT_EQ(h["profile-title"], "My VPN");
  EXPECT_EQ(h["x-dup"], "a, b");

  ASSERT_EQ(server.seen.size(), 1u);
  const SeenRequest& req = server.seen[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/sub/t0k");
  EXPECT_EQ(req.header("accept-encoding"), "gzip");
  // The device headers arrive with their values and in their order.
  std::vector<std::string> order;
  for (const auto& [name, value] : req.headers) {
    for (const auto& [dn, dv] : kDevice) {
      if (name.toLower().toStdString() == dn) {
        order.push_back(dn);
        EXPECT_EQ(value.toStdString(), dv);
      }
    }
  }
  std::vector<std::string> expected;
  for (const auto& [dn, dv] : kDevice) expected.push_back(dn);
  EXPECT_EQ(order, expected);
}

TEST(Fetch, StatusesAndRetries) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // one per request; the last repeats
    std::optional<SubErrorKind> kind;
    std::optional<std::string> message;
    size_t requests;
  };
  std::vector<Case> cases = {
      {"404 at once", {status(404)}, SubErrorKind::notFound, std::nullopt, 1},
      {"503 then 200", {status(503), ok()}, std::nullopt, std::nullopt, 2},
      {"three 503", {status(503)}, SubErrorKind::network, "http 503", 3},
      {"damaged JSON thrice", {ok("[{\"outbounds\":")}, SubErrorKind::badJson, std::nullopt, 3},
      {"wrong shape thrice", {ok("[1]")}, SubErrorKind::badJson, "profile without outbounds", 3},
      {"not a subscription once", {ok("just text")}, SubErrorKind::notJson, std::nullopt, 1},
      {"empty once", {ok("  ")}, SubErrorKind::empty, std::nullopt, 1},
      {"bad UTF-8 thrice", {ok("\xff\xfe")}, SubErrorKind::network, std::nullopt, 3},
  };
  for (auto& c : cases) {
    size_t n = 0;
    TestServer server([&](const SeenRequest&) { return c.replies[std::min(n++, c.replies.size() - 1)]; });
    if (!c.kind) {
      EXPECT_EQ(run(fetchSubscription(server.url(), kDevice, options())).body, kBody.toStdString()) << c.name;
    } else {
      SubError e = fetchError(server.url());
      EXPECT_EQ(e.kind, *c.kind) << c.name << ": " << e.text();
      if (c.message) {
        EXPECT_EQ(e.message, c.message) << c.name;
      }
    }
    EXPECT_EQ(server.seen.size(), c.requests) << c.name;
  }
}

TEST(Fetch, RedirectChains) {
  // /r/N redirects to /r/N-1 (same origin, mixing statuses and relative targets); /r/0 answers.
  TestServer server([](const SeenRequest& r) {
    int n = r.target.mid(3).toInt();
    if (n == 0) return ok();
    static const int codes[] = {301, 302, 303, 307, 308};
    return redirect(QString("/r/%1").arg(n - 1), codes[n % 5]);
  });
  EXPECT_EQ(run(fetchSubscription(server.url("/r/5"), kDevice, options())).body, kBody.toStdString());
  EXPECT_EQ(server.seen.size(), 6u);
  for (const auto& req : server.seen) EXPECT_EQ(req.header("x-hwid"), "0123abcd");  // same origin: all headers

  server.seen.clear();
  SubError e = fetchError(server.url("/r/6"));
  EXPECT_EQ(e.kind, SubErrorKind::network);
  EXPECT_EQ(e.message, "redirect to " + server.url("/r/0").toString().toStdString());
  EXPECT_EQ(server.seen.size(), 6u);  // not retried
}

TEST(Fetch, SchemeRule) {
  TestServer plain([](const SeenRequest&) { return ok(); }, false);
  TestServer tls([&](const SeenRequest&) { return redirect(plain.url("/x").toString()); });
  SubError e = fetchError(tls.url());
  EXPECT_EQ(e.message, "redirect to " + plain.url("/x").toString().toStdString());
  EXPECT_EQ(plain.seen.size(), 0u);
  EXPECT_EQ(tls.seen.size(), 1u);

  // From plain HTTP, both schemes are followed.
  TestServer secure([](const SeenRequest&) { return ok(); });
  TestServer start(
      [&](const SeenRequest& r) {
        return r.target == "/a" ? redirect(start.url("/b").toString()) : redirect(secure.url("/c").toString());
      },
      false);
  EXPECT_EQ(run(fetchSubscription(start.url("/a"), kDevice, options())).body, kBody.toStdString());
  EXPECT_EQ(start.seen.size(), 2u);
  EXPECT_EQ(secure.seen.size(), 1u);

  // Other schemes and a missing target are refused.
  TestServer odd([](const SeenRequest& r) {
    return r.target == "/ftp" ? redirect("ftp://localhost/x") : Reply::make(302, {}, "");
  });
  EXPECT_EQ(fetchError(odd.url("/ftp")).message, "redirect to ftp://localhost/x");
  EXPECT_EQ(fetchError(odd.url("/none")).message, "redirect to ?");

  // A target that is not a URI at all is a format failure, tried again like other transient faults.
  TestServer broken([](const SeenRequest&) { return redirect("https://[::1"); });
  SubError e2 = fetchError(broken.url());
  EXPECT_EQ(e2.kind, korvid::appcore::SubErrorKind::network);
  EXPECT_TRUE(e2.message && e2.message->starts_with("bad redirect target")) << e2.text();
  EXPECT_EQ(broken.seen.size(), 3u);
}

TEST(Fetch, ForeignOriginGetsOnlyTheUserAgent) {
  TestServer other([](const SeenRequest&) { return ok(); });
  // The same server under another host name is another origin.
  QUrl foreign = other.url("/final");
  foreign.setHost("127.0.0.1");
  TestServer first([&](const SeenRequest&) { return redirect(foreign.toString()); });
  run(fetchSubscription(first.url(), kDevice, options()));
  ASSERT_EQ(other.seen.size(), 1u);
  const SeenRequest& req = other.seen[0];
  EXPECT_EQ(req.header("user-agent"), "KorvidVPN/0.1 rook");
  for (const char* h : {"x-device-os", "x-hwid", "x-ver-os", "x-device-model"}) EXPECT_FALSE(req.has(h)) << h;
  EXPECT_TRUE(first.seen[0].has("x-hwid"));
}

TEST(Fetch, BodyLimitCountsDecompressedBytes) {
  const qsizetype limit = 4 * 1024 * 1024;
  struct Case {
    const char* name;
    bool gzip;
    qsizetype size;
    bool accepted;
  } cases[] = {{"plain exact", false, limit, true},
               {"plain one more", false, limit + 1, false},
               {"gzip exact", true, limit, true},
               {"gzip one more", true, limit + 1, false}};
  for (const auto& c : cases) {
    QByteArray body = padded(c.size);
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    if (c.gzip) {
      body = korvid::appservices::detail::gzipCompress(body);
      headers.emplace_back("content-encoding", "gzip");
    }
    TestServer server([&](const SeenRequest&) { return ok(body, headers); });
    if (c.accepted) {
      EXPECT_EQ(run(fetchSubscription(server.url(), kDevice, options())).body.size(), static_cast<size_t>(c.size))
          << c.name;
    } else {
      SubError e = fetchError(server.url());
      EXPECT_EQ(e.kind, SubErrorKind::notJson) << c.name;
      EXPECT_EQ(e.message, "too large") << c.name;
      EXPECT_EQ(server.seen.size(), 1u) << c.name;
    }
  }
}

TEST(Fetch, EveryWaitIsBounded) {
  struct Case {
    const char* name;
    bool stallHandshake;
    Reply reply;
  };
  Reply slowBody = ok();
  slowBody.stall = Reply::Stall::afterHead;
  Reply noHead = ok();
  noHead.stall = Reply::Stall::beforeHead;
  Reply slowRedirect = Reply::make(302, {{"location", "/elsewhere"}}, QByteArray(1000, 'x'));
  slowRedirect.stall = Reply::Stall::afterHead;
  std::vector<Case> cases = {{"TLS never starts", true, ok()},
                             {"no response head", false, noHead},
                             {"body stalls", false, slowBody},
                             {"redirect body stalls", false, slowRedirect}};
  for (auto& c : cases) {
    TestServer server([&](const SeenRequest&) { return c.reply; });
    server.stallHandshake = c.stallHandshake;
    SubError e = fetchError(server.url(), options(300ms));
    EXPECT_EQ(e.kind, SubErrorKind::network) << c.name;
    EXPECT_EQ(e.message, "timeout") << c.name;
    if (!c.stallHandshake) {
      EXPECT_EQ(server.seen.size(), 3u) << c.name;  // retried
    }
  }
}

TEST(Fetch, RefusedConnectionIsANetworkError) {
  QUrl url;
  {
    TestServer gone([](const SeenRequest&) { return ok(); });
    url = gone.url();
  }
  SubError e = fetchError(url);
  EXPECT_EQ(e.kind, SubErrorKind::network);
  EXPECT_TRUE(e.message && !e.message->empty());
}

TEST(Fetch, UntrustedCertificateFails) {
  TestServer server([](const SeenRequest&) { return ok(); });
  FetchOptions o = options();
  o.http.ssl = QSslConfiguration::defaultConfiguration();  // the system store does not know the test CA
  SubError e = fetchError(server.url(), o);
  EXPECT_EQ(e.kind, SubErrorKind::network);
  EXPECT_EQ(server.seen.size(), 0u);
}

TEST(SameOrigin, SchemeHostAndPort) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {{"https://a.example/x", "https://a.example:443/y", true},
               {"http://a.example/", "http://a.example:80/", true},
               {"https://A.example/", "https://a.example/", true},
               {"https://a.example/", "http://a.example/", false},
               {"https://a.example/", "https://b.example/", false},
               {"https://a.example:8443/", "https://a.example/", false}};
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(QUrl(c.a), QUrl(c.b)), c.same) << c.a << " " << c.b;
}

}  // namespace
