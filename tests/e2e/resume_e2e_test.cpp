// Restarts and lockdown with the real korvidd in two namespaces of the test's own, through a
// real Shadowsocks server:
//
//   ns client: korvidd, curl            veth 10.99.0.1 <-> 10.99.0.2   ns server: ss-server :8388
//   default route via 10.99.0.2                                       10.99.0.2:8081 LAN web server
//                                                                     11.99.1.2 (lo): web server
// Unlike the other end-to-end tests the client has a way out: its default route leads to the
// server namespace, so a fetch of 11.99.1.2 that does not go through the tunnel arrives there
// directly. Counters in the server namespace see exactly those packets (the tunnel's own go to
// 10.99.0.2:8388), and every daemon start waits for READY=1 on a notify socket of the test's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvid::e2e;

namespace {

const char* const kLink = "ss://YWVzLTI1Ni1nY206ZTJlLXBhc3M@10.99.0.2:8388#E2E";  // aes-256-gcm:e2e-pass
const char* const kFar = "http://11.99.1.2:8080/hello.txt";
const char* const kLan = "http://10.99.0.2:8081/hello.txt";
const std::string kIdle = R"({"ok":true,"running":false,"version":"0.1.0"})";

int connectUnix(const std::string& path, int type) {
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct ResumeE2E : ::testing::Test, NamespacePair {
  ResumeE2E() : NamespacePair("kr", "korvid-resume-") {}
  std::string korvidd, korvidctl, geo;
  std::unique_ptr<Background> daemon;
  int notify = -1;
  int starts = 0;

  fs::path sock() const { return scratch / "run" / "ctl.sock"; }
  fs::path state() const { return scratch / "state"; }
  fs::path log() const { return scratch / ("korvidd-" + std::to_string(starts) + ".log"); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const char* bin = std::getenv("KORVID_BIN_DIR");
    const std::string binDir = bin && *bin ? bin : KORVID_BIN_DIR_DEFAULT;
    korvidd = binDir + "/korvidd";
    korvidctl = binDir + "/korvidctl";
    geo = (fs::path(binDir).parent_path() / "geo").string();
    if (!fs::exists(korvidd) || !fs::exists(korvidctl)) GTEST_SKIP() << "not built here: " << binDir;
    if (!fs::exists(fs::path(geo) / "geoip.dat")) GTEST_SKIP() << "no geo data in " << geo;
    for (const char* p : {"ss-server", "curl", "python3", "ip", "nft"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch / "run");
    fs::create_directories(scratch / "www");
    std::ofstream(scratch / "www" / "hello.txt") << "hello\n";
    const std::string vs = "ks" + id;
    auto setup = namespacePair(client, server, "kc" + id, vs);
    setup.push_back({"ip", "-n", client, "route", "add", "default", "via", "10.99.0.2"});
    // What arrives from the client outside the tunnel: for the far address, and for the LAN
    // web server.
    std::ofstream(scratch / "far.nft") << "table inet far {\n"
                                          "\tcounter direct {}\n"
                                          "\tcounter lan {}\n"
                                          "\tchain in {\n"
                                          "\t\ttype filter hook input priority 0; policy accept;\n"
                                          "\t\tiifname \""
                                       << vs
                                       << "\" ip daddr 11.99.1.2 counter name direct\n"
                                          "\t\tiifname \""
                                       << vs
                                       << "\" ip daddr 10.99.0.2 tcp dport 8081 counter name lan\n"
                                          "\t}\n"
                                          "}\n";
    setup.push_back({"ip", "netns", "exec", server, "nft", "-f", (scratch / "far.nft").string()});
    for (const auto& cmd : setup) {
      auto r = sh(cmd);
      ASSERT_EQ(r.code, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << r.err;
    }
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "ss-server", "-u", "-s", "10.99.0.2", "-p", "8388",
                                 "-k", "e2e-pass", "-m", "aes-256-gcm"},
        scratch / "ss.log"));
    for (const auto& [address, port] : {std::pair{"11.99.1.2", "8080"}, std::pair{"10.99.0.2", "8081"}}) {
      procs.push_back(std::make_unique<Background>(
          std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-m", "http.server", port, "--bind",
                                   address, "--directory", (scratch / "www").string()},
          scratch / (std::string("web-") + port + ".log")));
    }
    ASSERT_TRUE(listeningIn(server, "-ltn", 8388, scratch)) << slurp(scratch / "ss.log");
    ASSERT_TRUE(listeningIn(server, "-ltn", 8080, scratch));
    ASSERT_TRUE(listeningIn(server, "-ltn", 8081, scratch));

    // The service manager's end of NOTIFY_SOCKET.
    notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (scratch / "notify").c_str());
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Only so that a daemon that never says anything fails the test instead of hanging it.
    timeval limit{60, 0};
    ::setsockopt(notify, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void TearDown() override {
    if (daemon) stopDaemon(SIGKILL);
    if (notify >= 0) ::close(notify);
    tearDown();
  }

  std::string nextNotice() {
    char buf[256];
    ssize_t n = ::recv(notify, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<nothing>";
  }

  // Starts korvidd and returns its first status reply, asked the moment it said READY=1:
  // by then the socket must take connections and any resume must be over.
  std::string startDaemon(const std::vector<std::string>& flags = {}) {
    ++starts;
    std::vector<std::string> argv = {"ip",   "netns", "exec",   client,          korvidd, "-sock", sock().string(),
                                     "-geo", geo,     "-state", state().string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    daemon = std::make_unique<Background>(argv, log(),
                                          std::vector<std::string>{"NOTIFY_SOCKET=" + (scratch / "notify").string()});
    std::string notice = nextNotice();
    EXPECT_EQ(notice, "READY=1") << slurp(log());
    return ask(R"({"cmd":"status"})");
  }

  // Stops the daemon with `sig`; on SIGTERM it must say STOPPING=1 on the way out.
  void stopDaemon(int sig) {
    ::kill(daemon->pid, sig);
    ::waitpid(daemon->pid, nullptr, 0);
    daemon->pid = -1;
    daemon.reset();
    if (sig == SIGTERM) {
      EXPECT_EQ(nextNotice(), "STOPPING=1");
    }
  }

  // One request line, its reply line; "<refused>" when the socket takes no connection.
  std::string ask(const std::string& line) {
    int fd = connectUnix(sock().string(), SOCK_STREAM);
    if (fd < 0) return "<refused>";
    std::string out = line + "\n";
    [[maybe_unused]] auto w = ::write(fd, out.data(), out.size());
    std::string reply;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    ::close(fd);
    return reply;
  }

  Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {korvidctl, "--socket", sock().string()});
    return runProgram(args, scratch, homeEnv((scratch / "home").string()));
  }

  bool fetches(const char* url) {
    auto r = inClient({"curl", "-s", "--connect-timeout", "3", "--max-time", "10", url});
    return r.code == 0 && r.out == "hello\n";
  }

  std::int64_t counted(const char* name) {
    auto r = sh({"ip", "netns", "exec", server, "nft", "list", "counter", "inet", "far", name});
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("packets ([0-9]+)"))) return -1;
    return std::stoll(m[1]);
  }

  bool lockTableThere() { return inClient({"nft", "list", "table", "inet", "korvidvpn_lock"}).code == 0; }

  void connect() {
    auto r = ctl({"add", kLink});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ctl({"connect", "E2E"});
    ASSERT_EQ(r.code, 0) << r.err << slurp(log());
  }
};

TEST_F(ResumeE2E, TunnelComesBackAfterASignalNotAfterAStop) {
  EXPECT_EQ(startDaemon(), kIdle);
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(fetches(kFar));
  const std::string saved = (state() / "tunnel.json").string();
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(fs::status(saved).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(state()).permissions(), fs::perms::owner_all);

  // A stop by signal, as an update does it: the next daemon starts the tunnel before it is ready.
  stopDaemon(SIGTERM);
  EXPECT_TRUE(startDaemon().starts_with(R"({"ok":true,"running":true,"since":)")) << slurp(log());
  EXPECT_TRUE(fetches(kFar)) << slurp(log());
  EXPECT_EQ(counted("direct"), 0) << "the fetches went around the tunnel";

  // Switched off: the saved tunnel stays, and the daemon stays idle.
  stopDaemon(SIGTERM);
  EXPECT_EQ(startDaemon({"-resume=false"}), kIdle);
  EXPECT_TRUE(fs::exists(saved));

  // A client's stop is the user's wish: nothing comes back.
  stopDaemon(SIGTERM);
  EXPECT_TRUE(startDaemon().starts_with(R"({"ok":true,"running":true)"));
  EXPECT_EQ(ctl({"disconnect"}).code, 0);
  EXPECT_FALSE(fs::exists(saved));
  stopDaemon(SIGTERM);
  EXPECT_EQ(startDaemon(), kIdle);

  // A damaged file: idle, removed, one line that names it and quotes nothing of it.
  stopDaemon(SIGTERM);
  std::ofstream(saved) << R"({"sock":")" << sock().string() << R"(","config":"e2e-pass)";
  ::chmod(saved.c_str(), 0600);
  EXPECT_EQ(startDaemon(), kIdle);
  EXPECT_FALSE(fs::exists(saved));
  const std::string text = slurp(log());
  const std::string expected = "resume: read " + state().string() + "/tunnel.json: not a saved tunnel (removed)";
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // the version line, then this one
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_EQ(text.find("e2e-pass"), std::string::npos) << text;
}

TEST_F(ResumeE2E, LockdownLetsNothingOutWhileTheTunnelIsDown) {
  EXPECT_EQ(startDaemon(), kIdle);
  ASSERT_TRUE(fetches(kFar));  // the way out works, and is counted
  std::int64_t before = counted("direct");
  ASSERT_GT(before, 0);

  EXPECT_EQ(ask(R"({"cmd":"lockdown","on":true,"allow_lan":true})"), R"({"ok":true})");
  EXPECT_EQ(ask(R"({"cmd":"status"})"), R"({"ok":true,"running":false,"version":"0.1.0","lockdown":true})");
  EXPECT_FALSE(fetches(kFar));
  EXPECT_EQ(counted("direct"), before);
  // The daemon's own marked sockets still get out, so probes and pings work; from here on
  // nothing else may reach the far address directly.
  EXPECT_NE(ask(R"({"cmd":"ping_tcp","host":"11.99.1.2","port":8080,"timeout_ms":5000})").find(R"("OK":true)"),
            std::string::npos);
  EXPECT_GT(counted("direct"), before);
  before = counted("direct");
  // The local network by choice.
  EXPECT_TRUE(fetches(kLan));
  const std::int64_t lan = counted("lan");
  EXPECT_GT(lan, 0);
  auto r = ctl({"lockdown", "on", "--no-lan"});
  EXPECT_EQ(r.out, "lockdown: on\n") << r.err;
  EXPECT_NE(ctl({"status"}).out.find("\nlockdown: on\n"), std::string::npos);
  EXPECT_FALSE(fetches(kLan));
  EXPECT_EQ(counted("lan"), lan);

  // Connected, traffic flows through the tunnel and only through it.
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_TRUE(fetches(kFar)) << slurp(log());
  EXPECT_EQ(counted("direct"), before);

  // Killed: the daemon cannot clean anything up, and the table is kernel state.
  stopDaemon(SIGKILL);
  EXPECT_TRUE(lockTableThere());
  EXPECT_FALSE(fetches(kFar));
  EXPECT_EQ(counted("direct"), before);

  // Restarted, it resumes. Then an update's restart: between the old daemon's exit and the
  // resumed tunnel, nothing reaches the far side directly.
  EXPECT_TRUE(startDaemon().starts_with(R"({"ok":true,"running":true)")) << slurp(log());
  EXPECT_TRUE(fetches(kFar));
  stopDaemon(SIGTERM);
  EXPECT_FALSE(fetches(kFar));
  EXPECT_TRUE(startDaemon().starts_with(R"({"ok":true,"running":true)")) << slurp(log());
  EXPECT_TRUE(fetches(kFar));
  EXPECT_EQ(counted("direct"), before);
  EXPECT_EQ(counted("lan"), lan);

  // Off, after a disconnect: the direct way works again, and the table is gone.
  EXPECT_EQ(ctl({"disconnect"}).code, 0);
  r = ctl({"lockdown", "off"});
  EXPECT_EQ(r.out, "lockdown: off\n") << r.err;
  EXPECT_NE(ctl({"status"}).out.find("\nlockdown: off\n"), std::string::npos);
  EXPECT_FALSE(lockTableThere());
  EXPECT_TRUE(fetches(kFar));
  EXPECT_GT(counted("direct"), before);
  stopDaemon(SIGTERM);
  EXPECT_EQ(startDaemon(), kIdle);
  EXPECT_FALSE(lockTableThere());
}

}  // namespace
