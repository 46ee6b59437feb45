// korvidctl's state commands: the built binary against a scripted daemon, and the account
// and subscription commands in-process against a local HTTPS service.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>

#include "korvid/cli/commands.h"
#include "korvid/cli/state_commands.h"
#include "state_fixture.h"

using namespace korvid::test;
namespace cli = korvid::cli;

namespace {

struct Outcome {
  int code;
  std::string out, err;
};

struct Korvidctl : ::testing::Test {
  TempDir dir;
  std::unique_ptr<ScriptedDaemon> daemon = std::make_unique<ScriptedDaemon>((dir.path / "ctl.sock").string());

  // How a run of the built program differs from the usual one.
  struct Run {
    bool socketFlag = true;          ///< name the scripted daemon with --socket
    std::map<QString, QString> env;  ///< more environment
    std::optional<uid_t> uid;        ///< run as this user (the home is made theirs)
    bool sessionBus = false;         ///< keep the session bus of the test's environment
  };

  // The built program, in a private home without a session bus.
  Outcome binary(const QStringList& args, const QByteArray& input = {}) { return binary(args, input, Run{}); }
  // The built korvidctl.
  static QString program() {
    const char* binDir = std::getenv("KORVID_BIN_DIR");
    return QString::fromStdString(binDir && *binDir ? std::string(binDir) + "/korvidctl" : KORVIDCTL_PATH);
  }
  // The test's environment with a private home and, unless kept, no session bus.
  QProcessEnvironment privateEnv(bool sessionBus = false) const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = QString::fromStdString((dir.path / "home").string());
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    if (!sessionBus) env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    return env;
  }
  Outcome binary(const QStringList& args, const QByteArray& input, const Run& run) {
    QProcess p;
    QProcessEnvironment env = privateEnv(run.sessionBus);
    env.remove("KORVID_CTL_SOCKET");
    for (const auto& [k, v] : run.env) env.insert(k, v);
    p.setProcessEnvironment(env);
    if (run.uid) {
      std::filesystem::create_directories(dir.path / "home");
      EXPECT_EQ(::chown((dir.path / "home").c_str(), *run.uid, *run.uid), 0);
      ::chmod(dir.path.c_str(), 0755);
      const uid_t uid = *run.uid;
      p.setChildProcessModifier([uid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(99);
      });
    }
    QStringList all = args;
    if (run.socketFlag)
      all =
          QStringList{"--socket", QString::fromStdString(daemon ? daemon->path() : (dir.path / "ctl.sock").string())} +
          args;
    p.start(program(), all);
    p.write(input);
    p.closeWriteChannel();
    // The daemon answers on this thread's event loop while the program runs.
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
            p.readAllStandardError().toStdString()};
  }
};

TEST_F(Korvidctl, AddConnectStatusProbeDisconnectThroughTheBinary) {
  const std::string a = ssLink("10.0.0.1", 8388, "A"), b = ssLink("10.0.0.2", 8388, "B");
  auto o = binary({"add", QString::fromStdString(a), QString::fromStdString(b)});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "servers added: 2\n");
  EXPECT_EQ(binary({"add", QString::fromStdString(a)}).out, "servers added: 0\n");
  o = binary({"add", "not a link"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "korvidctl: no usable share link found\n");

  o = binary({"connect", "Nope"});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("no server named \"Nope\""), std::string::npos);
  o = binary({"connect", "B"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "connected to B\n");
  ASSERT_EQ(daemon->of("start").size(), 1u);
  EXPECT_NE(daemon->of("start")[0]["config"].get<std::string>().find("10.0.0.2"), std::string::npos);

  daemon->up = 2048;
  daemon->down = 3 * 1048576;
  o = binary({"status"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("status: on\nserver: B\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("traffic: up 2 KB, down 3.0 MB\n"), std::string::npos) << o.out;
  o = binary({"status", "--json"});
  Json status = Json::parse(o.out);
  EXPECT_EQ(status["status"], "on");
  EXPECT_EQ(status["down"], 3 * 1048576);

  daemon->probes["10.0.0.1"] = {true, 42, 100, 65536, ""};
  o = binary({"probe"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("A: 42 ms"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("B: failed (timeout)"), std::string::npos) << o.out;
  o = binary({"servers"});
  EXPECT_NE(o.out.find("42 ms"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("*> "), std::string::npos) << o.out;  // B: connected and chosen

  o = binary({"disconnect"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "disconnected\n");
  EXPECT_FALSE(daemon->running);
  EXPECT_EQ(binary({"remove", "A"}).out, "removed A\n");
  Json list = Json::parse(binary({"servers", "--json"}).out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "B");

  daemon.reset();
  o = binary({"status"});
  EXPECT_EQ(o.code, cli::kExitDaemonDown);
  EXPECT_NE(o.err.find("cannot reach korvidd"), std::string::npos) << o.err;
  EXPECT_EQ(binary({"connect"}).code, cli::kExitDaemonDown);
  EXPECT_EQ(binary({"disconnect", "now"}).code, cli::kExitUsage);
}

TEST_F(Korvidctl, SpeedTestAsTextAndJson) {
  ASSERT_EQ(binary({"add", QString::fromStdString(ssLink("10.0.0.1", 8388, "A"))}).code, 0);
  ASSERT_EQ(binary({"connect", "A"}).code, 0);
  daemon->probes["10.0.0.1"] = {true, 20, 1000, 1048576, ""};
  auto o = binary({"speedtest"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "download: 8.4 Mbit/s\n");
  o = binary({"speedtest", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NEAR(Json::parse(o.out).at("download_mbps").get<double>(), 8.39, 0.01) << o.out;
  // --json is the one argument these take; anything else is refused as before.
  for (const char* cmd : {"speedtest", "account"}) {
    o = binary({cmd, "--json", "x"});
    EXPECT_EQ(o.code, cli::kExitUsage);
    EXPECT_EQ(o.err.rfind(std::string("korvidctl: ") + cmd + " takes no arguments\n", 0), 0u) << o.err;
  }
  daemon->probes["10.0.0.1"].bytes = 1048575;  // too little to count
  o = binary({"speedtest", "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "korvidctl: speed test failed\n");
}

// The socket the app would use comes from the environment when --socket does not say.
TEST_F(Korvidctl, EnvironmentNamesTheSocketAndOptionWins) {
  Run fromEnv;
  fromEnv.socketFlag = false;
  fromEnv.env["KORVID_CTL_SOCKET"] = QString::fromStdString(daemon->path());
  auto o = binary({"status"}, {}, fromEnv);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("status: off\n"), std::string::npos) << o.out;
  EXPECT_EQ(daemon->of("status").size(), 1u);
  // --socket is the caller's explicit choice and wins over the environment.
  Run both;
  both.env["KORVID_CTL_SOCKET"] = QString::fromStdString((dir.path / "gone.sock").string());
  o = binary({"status"}, {}, both);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(daemon->of("status").size(), 2u);
}

// Outside a graphical login the session bus has a Secret Service that cannot store: the servers
// land in private files (run by without_login_keyring.sh).
TEST_F(Korvidctl, AddConnectOnABusWhoseKeyringCannotStore) {
  if (!std::getenv("KORVID_NO_LOGIN_KEYRING")) GTEST_SKIP() << "needs without_login_keyring.sh";
  Run onBus;
  onBus.sessionBus = true;
  auto o = binary({"add", QString::fromStdString(ssLink("10.0.0.1", 8388, "A"))}, {}, onBus);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "servers added: 1\n");
  o = binary({"connect", "A"}, {}, onBus);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "connected to A\n");
  EXPECT_EQ(daemon->of("start").size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "home/data/korvidvpn/secrets/manual_links").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A daemon that runs but whose socket the caller may not use is not "not running".
TEST_F(Korvidctl, SocketOfAnotherUserSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ASSERT_EQ(::chmod(daemon->path().c_str(), 0600), 0);
  Run asNobody;
  asNobody.uid = 65534;
  for (const QStringList& args : {QStringList{"status"}, QStringList{"connect"}, QStringList{"disconnect"},
                                  QStringList{"lockdown", "on"}, QStringList{"speedtest"}}) {
    auto o = binary(args, {}, asNobody);
    EXPECT_EQ(o.code, cli::kExitDaemonDown) << args.join(' ').toStdString() << ": " << o.err;
    EXPECT_EQ(o.err, "korvidctl: permission denied: " + daemon->path() + " belongs to another user\n");
  }
  EXPECT_TRUE(daemon->requests.empty());
  // Missing is still missing.
  daemon.reset();
  auto o = binary({"status"}, {}, asNobody);
  EXPECT_EQ(o.code, cli::kExitDaemonDown);
  EXPECT_NE(o.err.find("is the service running?"), std::string::npos) << o.err;
}

struct InProcess : Korvidctl {
  std::unique_ptr<TestServer> service;
  std::map<QByteArray, Reply> routes;
  std::optional<std::string> password = "pw";

  InProcess() {
    service = std::make_unique<TestServer>([this](const SeenRequest& r) {
      if (r.target.startsWith("/sub/"))
        return Reply::make(200, {}, QByteArray::fromStdString(ssLink("10.1.0.1", 443, "S1") + "\n"));
      auto it = routes.find(r.target);
      return it != routes.end() ? it->second : Reply::make(404, {}, "{}");
    });
  }
  Outcome command(const std::vector<std::string>& args, const std::string& input = "") {
    cli::StateEnvironment env;
    env.sockets = std::vector<std::string>{daemon->path()};
    env.secretsDirectory = dir.path / "secrets";
    env.preferencesFile = dir.path / "prefs.ini";
    env.pingsFile = dir.path / "pings.json";
    env.options.siteBase = service->url("/");
    env.options.http.ssl = testPki().clientConfig();
    env.options.fetch.http.ssl = testPki().clientConfig();
    env.readSecret = [this](std::string_view) { return password; };
    std::istringstream in(input);
    std::ostringstream out, err;
    int code = cli::runState(args, in, out, err, env);
    return {code, out.str(), err.str()};
  }
};

TEST_F(InProcess, ImportAsksBeforeForeignOrReplacingSubscriptions) {
  const std::string url = service->url("/sub/tok").toString().toStdString();
  auto o = command({"import", url});
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("points to localhost, not to the KorvidVPN site"), std::string::npos) << o.err;
  o = command({"import", "--yes", url});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "subscription imported: 1 servers\n");
  EXPECT_EQ(command({"refresh"}).out, "subscription refreshed: 1 servers\n");
  o = command({"import", "--yes", "http://plain.example/sub"});
  EXPECT_NE(o.err.find("not a subscription address"), std::string::npos);
  o = command({"import", service->url("/sub/other").toString().toStdString() + "x"});
  EXPECT_EQ(o.code, 1);
  routes["/sub/gone"] = Reply::make(404, {}, "");
  o = command({"remove", "S1"});
  EXPECT_NE(o.err.find("comes from the subscription"), std::string::npos) << o.err;
}

TEST_F(InProcess, ImportReadsTheAddressFromStandardInput) {
  const std::string url = service->url("/sub/tok").toString().toStdString();
  auto o = command({"import", "--yes", "-"}, "  " + url + " \r\nnot read\n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "subscription imported: 1 servers\n");
  EXPECT_EQ(command({"refresh"}).out, "subscription refreshed: 1 servers\n");
  // The address read is checked like one given on the command line.
  o = command({"import", "-"}, service->url("/sub/other").toString().toStdString() + "\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("points to localhost, not to the KorvidVPN site"), std::string::npos) << o.err;
  o = command({"import", "--yes", "-"}, "");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "korvidctl: no subscription address on standard input\n");
  EXPECT_EQ(command({"import", "-", "-"}).code, cli::kExitUsage);
}

TEST_F(InProcess, SignInShowsTheAccountAndNeverTheSession) {
  EXPECT_EQ(command({"account"}).code, 1);
  routes["/api/auth/login"] = Reply::make(200, {}, R"({"session":"SECRET-SESSION"})");
  routes["/api/me"] = Reply::make(200, {}, R"({"email":"a@b.c","sub_active":true,"expiry_date":"2027-01-01"})");
  auto o = command({"login"}, "  a@b.c \n");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "signed in as a@b.c\n");
  o = command({"account"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("email: a@b.c\nsubscription: active\nexpires: 2027-01-01\n"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("SECRET"), std::string::npos);
  o = command({"account", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Json::parse(o.out), (Json{{"name", nullptr},
                                      {"email", "a@b.c"},
                                      {"telegram", false},
                                      {"subscription_active", true},
                                      {"expires", "2027-01-01"},
                                      {"traffic", nullptr},
                                      {"devices", 1},
                                      {"trial_available", false},
                                      {"foreign_subscription", false}}))
      << o.out;
  EXPECT_EQ(command({"logout"}).out, "signed out\n");
  EXPECT_EQ(command({"account", "--json"}).code, 1);
  EXPECT_EQ(command({"account"}).code, 1);

  routes["/api/auth/login"] = Reply::make(401, {}, R"({"error":"Wrong e-mail or password"})");
  o = command({"login", "a@b.c"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "korvidctl: sign-in failed: Wrong e-mail or password\n");
  password.reset();
  EXPECT_EQ(command({"login", "a@b.c"}).code, 1);
}

// watch through the built program: it follows a tunnel, and a signal ends it with the tunnel
// left running.
TEST_F(Korvidctl, WatchEndsOnASignalLeavingTheTunnel) {
  ASSERT_EQ(binary({"add", QString::fromStdString(ssLink("10.0.0.1", 8388, "A")),
                    QString::fromStdString(ssLink("10.0.0.2", 8388, "B"))})
                .code,
            0);
  struct Case {
    QStringList args;
    int signal;
    const char* first;
  };
  const Case cases[] = {{{"watch", "B"}, SIGTERM, "connected B\n"},
                        {{"watch"}, SIGINT, "connected B\n"},
                        {{"watch", "--json"}, SIGTERM, "{\"event\":\"connected\",\"server\":\"B\"}\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QProcess p;
    p.setProcessEnvironment(privateEnv());
    p.start(program(), QStringList{"--socket", QString::fromStdString(daemon->path())} + c.args);
    std::string out;
    ASSERT_TRUE(waitUntil(
        [&] {
          out += p.readAllStandardOutput().toStdString();
          return out.find('\n') != std::string::npos || p.state() == QProcess::NotRunning;
        },
        30000))
        << p.readAllStandardError().toStdString();
    EXPECT_EQ(out, c.first);
    // The health checks go on meanwhile (the first one is seconds away: waited for once).
    if (&c == &cases[0]) {
      EXPECT_TRUE(waitUntil([&] { return !daemon->of("probe").empty(); }, 30000));
    }
    ::kill(pid_t(p.processId()), c.signal);
    ASSERT_TRUE(waitUntil([&] { return p.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_TRUE(daemon->running);
    EXPECT_TRUE(daemon->of("stop").empty());
  }
  EXPECT_EQ(daemon->of("start").size(), 1u);
  EXPECT_EQ(binary({"watch", "B", "C"}).code, cli::kExitUsage);
  EXPECT_EQ(binary({"watch", "--all"}).code, cli::kExitUsage);
  EXPECT_EQ(binary({"watch", "Nope"}).code, 1);
}

// watch in-process on a clock the test moves: the lines of a failover, a stall, its end, the
// tunnel's end and a tunnel started elsewhere.
struct Watch : InProcess {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // Runs `watch` until `step`, called every few milliseconds with the output so far, says to
  // stop; then sends SIGTERM as a user would. Gives up after 20 s, so a missing line fails the
  // test instead of hanging it.
  Outcome watch(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& step) {
    cli::StateEnvironment env;
    env.sockets = std::vector<std::string>{daemon->path()};
    env.secretsDirectory = dir.path / "secrets";
    env.preferencesFile = dir.path / "prefs.ini";
    env.pingsFile = dir.path / "pings.json";
    env.options.clock = clock;
    std::istringstream in;
    std::ostringstream out, err;
    QTimer driver;
    QDeadlineTimer guard(20000);
    bool stopped = false;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      if (stopped) return;
      if (step(out.str()) || guard.hasExpired()) {
        stopped = true;
        ::raise(SIGTERM);
      }
    });
    driver.start(5);
    std::vector<std::string> all = {"watch"};
    all.insert(all.end(), args.begin(), args.end());
    int code = cli::runState(all, in, out, err, env);
    return {code, out.str(), err.str()};
  }
  // One second of the clock, with one more failed dial.
  void failedSecond() {
    ++daemon->dialErrors;
    clock->advance(std::chrono::seconds(1));
  }
};

TEST_F(Watch, TellsTheFailoverOfTheAutomaticChoice) {
  ASSERT_EQ(command({"add", ssLink("10.0.0.1", 8388, "A"), ssLink("10.0.0.2", 8388, "B")}).code, 0);
  daemon->probes["10.0.0.1"] = {true, 20, 100, 65536, ""};
  daemon->probes["10.0.0.2"] = {true, 80, 100, 65536, ""};
  auto o = watch({"auto"}, [&](const std::string& out) {
    if (out == "connected A\n" && daemon->probes["10.0.0.1"].ok) {
      daemon->probes["10.0.0.1"] = {false, 0, 0, 0, "network"};
      daemon->health = {false, 0, 0, 0, "network"};
    }
    if (out.find("failover") != std::string::npos) return true;
    if (!daemon->probes["10.0.0.1"].ok) failedSecond();
    return false;
  });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "connected A\nfailover A -> B\n");
  EXPECT_TRUE(daemon->running);
  EXPECT_EQ(daemon->of("start").size(), 2u);
  EXPECT_TRUE(daemon->of("stop").empty());
}

TEST_F(Watch, JsonLinesOfAStallItsEndAndTheTunnelsComings) {
  ASSERT_EQ(command({"add", ssLink("10.0.0.1", 8388, "A")}).code, 0);
  int phase = 0;
  auto o = watch({"--json", "A"}, [&](const std::string& out) {
    const auto lines = std::count(out.begin(), out.end(), '\n');
    if (phase == 0 && lines == 1) {
      daemon->health = {false, 0, 0, 0, "network"};
      phase = 1;
    } else if (phase == 1 && lines == 2) {
      daemon->health = {true, 30, 30, 0, ""};  // back: the next check lowers the stall
      phase = 2;
    } else if (phase == 2 && lines == 3) {
      daemon->running = false;  // stopped from elsewhere
      phase = 3;
    } else if (phase == 3 && lines == 4) {
      daemon->running = true;  // and started again from elsewhere
      phase = 4;
    } else if (phase == 4 && lines == 5) {
      return true;
    }
    failedSecond();
    return false;
  });
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<Json> events;
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);) events.push_back(Json::parse(line));
  const std::vector<Json> expected = {
      {{"event", "connected"}, {"server", "A"}}, {{"event", "stalled"}, {"server", "A"}},
      {{"event", "connected"}, {"server", "A"}}, {{"event", "off"}},
      {{"event", "connected"}, {"server", "A"}},
  };
  EXPECT_EQ(events, expected) << o.out;
}

}  // namespace
