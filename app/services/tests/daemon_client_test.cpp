#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <QLocalServer>
#include <QLocalSocket>

#include "korvid/appservices/daemon_client.h"
#include "test_support.h"

using namespace korvid::appservices;
using namespace korvid::test;
using namespace std::chrono_literals;
using Answer = FakeDaemon::Answer;

namespace {

Answer line(const char* json) {
  return Answer{QByteArray(json) + "\n"};
}

struct TunnelTest : ::testing::Test {
  TempDir dir;
  std::string sock(const char* name) const { return (dir.path / name).string(); }
  template <typename F>
  TunnelError failure(F&& op) {
    try {
      op();
    } catch (const TunnelError& e) {
      return e;
    }
    ADD_FAILURE() << "no TunnelError";
    return TunnelError("", false);
  }
};

TEST_F(TunnelTest, EachCommandSendsItsLineAndReadsItsReply) {
  FakeDaemon daemon(sock("ctl.sock"), [](const QByteArray& req) {
    if (req.contains("\"status\"")) return line(R"({"ok":true,"running":true,"since":1700000000,"version":"1.2.3"})");
    if (req.contains("\"start\"")) return line(R"({"ok":true,"running":true,"since":1700000001})");
    if (req.contains("\"stats\"")) return line(R"({"ok":true,"running":true,"up":10,"down":20,"dial_errors":3})");
    if (req.contains("\"probe\""))
      return line(R"({"ok":true,"running":false,"probe":{"OK":true,"TTFBMs":12,"Ms":34,"Bytes":65536}})");
    if (req.contains("\"ping_tcp\""))
      return line(R"({"ok":true,"running":false,"probe":{"OK":false,"Error":"timeout"}})");
    return line(R"({"ok":true,"running":false})");
  });
  LinuxTunnel tunnel({daemon.path()});

  TunnelState st = run(tunnel.status());
  EXPECT_TRUE(st.running);
  ASSERT_TRUE(startedAt(st));
  EXPECT_EQ(startedAt(st)->toMSecsSinceEpoch(), 1700000000000);
  EXPECT_EQ(startedAt(st)->timeSpec(), Qt::LocalTime);
  EXPECT_EQ(st.version, "1.2.3");

  st = run(tunnel.start("{\"a\":1}", {"10.0.0.0/8", "192.168.0.0/16"}, {"ru.app"}));
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.version);

  run(tunnel.stop());
  Traffic t = run(tunnel.stats());
  EXPECT_EQ(t.up, 10);
  EXPECT_EQ(t.down, 20);
  EXPECT_TRUE(t.running);
  EXPECT_EQ(t.dialErrors, 3);

  ProbeResult p = run(tunnel.probe("{}", "https://speed.example/__down?bytes=0",
                                   "https://speed.example/__down?bytes=65536", 65536, 8s));
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.ttfbMs, 12);
  EXPECT_EQ(p.ms, 34);
  EXPECT_EQ(p.bytes, 65536);
  EXPECT_EQ(p.error, "");  // absent "Error"

  p = run(tunnel.pingTcp("example.net", 443, 4s));
  EXPECT_FALSE(p.ok);
  EXPECT_EQ(p.error, "timeout");

  std::vector<QByteArray> expected = {
      R"({"cmd":"status"})",
      R"({"cmd":"start","config":"{\"a\":1}","bypass":["10.0.0.0/8","192.168.0.0/16"]})",
      R"({"cmd":"stop"})",
      R"({"cmd":"stats"})",
      R"({"cmd":"probe","profile":"{}","ping_url":"https://speed.example/__down?bytes=0","url":"https://speed.example/__down?bytes=65536","bytes":65536,"timeout_ms":8000})",
      R"({"cmd":"ping_tcp","host":"example.net","port":443,"timeout_ms":4000})",
  };
  EXPECT_EQ(daemon.requests, expected);
  EXPECT_EQ(daemon.connections, 6);  // one connection per request
}

TEST_F(TunnelTest, SinceZeroOrAbsentIsNone) {
  for (const char* reply : {R"({"ok":true,"running":false,"since":0})", R"({"ok":true,"running":1})"}) {
    FakeDaemon daemon(sock("ctl.sock"), [&](const QByteArray&) { return line(reply); });
    TunnelState st = run(LinuxTunnel({daemon.path()}).status());
    EXPECT_FALSE(startedAt(st)) << reply;
    EXPECT_FALSE(st.running) << reply;  // only exactly true counts
  }
}

TEST_F(TunnelTest, FailuresMapToTheirMessages) {
  struct Case {
    const char* name;
    Answer answer;
    std::string message;  // a trailing '*' means "starts with"
  };
  std::vector<Case> cases = {
      {"ok false with error", line(R"({"ok":false,"error":"busy"})"), "busy"},
      {"ok false without error", line(R"({"ok":false})"), "korvidd error"},
      {"ok missing", line(R"({"running":true})"), "korvidd error"},
      {"error not text", line(R"({"ok":false,"error":42})"), "42"},
      {"no reply", Answer{"", false}, "korvidd timeout"},
      {"closed without reply", Answer{"", true}, "korvidd: *"},
      {"bad json", line("{nope"), "korvidd: *"},
      {"not an object", line("[1,2]"), "korvidd: *"},
      {"malformed utf-8", Answer{"{\"ok\":true,\"x\":\"\xff\"}\n"}, "korvidd: *"},
      {"status of wrong type", line(R"({"ok":true,"since":"soon"})"), "korvidd: *"},
  };
  for (auto& c : cases) {
    FakeDaemon daemon(sock("ctl.sock"), [&](const QByteArray&) { return c.answer; });
    LinuxTunnel tunnel({daemon.path()}, TunnelWaits{.normal = 300ms});
    TunnelError e = failure([&] { run(tunnel.status()); });
    if (c.message.ends_with('*')) {
      EXPECT_TRUE(e.message.starts_with(c.message.substr(0, c.message.size() - 1))) << c.name << ": " << e.message;
      EXPECT_GT(e.message.size(), c.message.size()) << c.name;
    } else {
      EXPECT_EQ(e.message, c.message) << c.name;
    }
    EXPECT_FALSE(e.serviceDown) << c.name;
  }
}

TEST_F(TunnelTest, ReplyWithoutLineFeedBeforeCloseStillCounts) {
  FakeDaemon daemon(sock("ctl.sock"), [](const QByteArray&) { return Answer{R"({"ok":true,"running":true})"}; });
  EXPECT_TRUE(run(LinuxTunnel({daemon.path()}).status()).running);
}

TEST_F(TunnelTest, EachOperationWaitsItsOwnTime) {
  // The daemon answers after 300 ms: too late for a 100 ms status wait, in time for a probe
  // whose own 200 ms timeout plus 200 ms grace gives it 400 ms, and a start given 400 ms.
  FakeDaemon daemon(sock("ctl.sock"), [](const QByteArray&) {
    return Answer{R"({"ok":true,"running":false,"probe":{"OK":true}})"
                  "\n",
                  true, 300};
  });
  LinuxTunnel tunnel({daemon.path()},
                     TunnelWaits{.normal = 100ms, .start = 400ms, .probeExtra = 200ms, .pingExtra = 50ms});
  EXPECT_EQ(failure([&] { run(tunnel.status()); }).message, "korvidd timeout");
  EXPECT_TRUE(run(tunnel.probe("{}", "u", "", 0, 200ms)).ok);
  EXPECT_FALSE(run(tunnel.start("{}", {}, {})).running);
  EXPECT_EQ(failure([&] { run(tunnel.pingTcp("h", 1, 100ms)); }).message, "korvidd timeout");
}

TEST_F(TunnelTest, NoDaemonMeansServiceDown) {
  TunnelError e = failure([&] { run(LinuxTunnel({sock("a.sock"), sock("b.sock")}).status()); });
  EXPECT_TRUE(e.serviceDown);
  EXPECT_NE(e.message.find("b.sock"), std::string::npos) << e.message;  // the last error
  EXPECT_NE(e.message.find("No such file"), std::string::npos) << e.message;

  e = failure([&] { run(LinuxTunnel(std::vector<std::string>{}).status()); });
  EXPECT_TRUE(e.serviceDown);
  EXPECT_EQ(e.message, "no socket");

  // A file that is not a socket is skipped like a missing one.
  std::ofstream(sock("plain")) << "x";
  FakeDaemon daemon(sock("ctl.sock"), [](const QByteArray&) { return line(R"({"ok":true,"running":true})"); });
  EXPECT_TRUE(run(LinuxTunnel({sock("plain"), daemon.path()}).status()).running);
}

TEST_F(TunnelTest, DaemonHangingUpAtOnceIsAnErrorNotACrash) {
  // Writing into a connection the peer already closed must not kill the app (SIGPIPE).
  QLocalServer server;
  ASSERT_TRUE(server.listen(QString::fromStdString(sock("ctl.sock"))));
  QObject::connect(&server, &QLocalServer::newConnection, [&] {
    while (QLocalSocket* s = server.nextPendingConnection()) s->abort();
  });
  LinuxTunnel tunnel({sock("ctl.sock")}, TunnelWaits{.start = 2s});
  std::string big(1 << 20, 'x');  // larger than the socket buffer, so the write meets the hang-up
  for (int i = 0; i < 3; ++i) {
    TunnelError e = failure([&] { run(tunnel.start(big, {}, {})); });
    EXPECT_TRUE(e.message.starts_with("korvidd: ")) << e.message;
    EXPECT_FALSE(e.serviceDown);
  }
}

TEST_F(TunnelTest, PerUserDaemonIsPreferred) {
  int userCalls = 0, systemCalls = 0;
  FakeDaemon user(sock("user.sock"), [&](const QByteArray&) {
    ++userCalls;
    return line(R"({"ok":true})");
  });
  FakeDaemon system(sock("system.sock"), [&](const QByteArray&) {
    ++systemCalls;
    return line(R"({"ok":true})");
  });
  run(LinuxTunnel({user.path(), system.path()}).stop());
  EXPECT_EQ(userCalls, 1);
  EXPECT_EQ(systemCalls, 0);
  // Without the per-user daemon the system one answers.
  run(LinuxTunnel({sock("gone.sock"), system.path()}).stop());
  EXPECT_EQ(systemCalls, 1);
}

TEST(DefaultSockets, FollowTheAccountNotUser) {
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  const std::vector<std::string> expected = {std::string("/run/korvidvpn/") + account->pw_name + "/ctl.sock",
                                             "/run/korvidvpn/ctl.sock"};
  const char* old = std::getenv("USER");
  std::string saved = old ? old : "";
  for (const char* user : {static_cast<const char*>(nullptr), "", "a/b", "someone-else"}) {
    if (user)
      ::setenv("USER", user, 1);
    else
      ::unsetenv("USER");
    EXPECT_EQ(defaultSockets(), expected) << (user ? user : "(unset)");
  }
  if (old)
    ::setenv("USER", saved.c_str(), 1);
  else
    ::unsetenv("USER");
}

TEST(TunSettings, NameThenMtu) {
  EXPECT_EQ(tunSettings().dump(), R"({"name":"korvid0","MTU":1500})");
}

}  // namespace
