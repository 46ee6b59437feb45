// korvidctl watch against a real korvidd and two real Shadowsocks servers: the active server is
// killed and watch moves the tunnel to the other one (automatic choice) or says it stalled (a
// fixed server).
//
//   ns client: korvidd, korvidctl watch, curl     veth     ns server: ss-server A :8388, B :8389
//   1.1.1.1 (lo): DNS                                       1.1.1.1 (lo): DNS
//                                                           11.99.1.2 (lo): web server :8080 and the
//                                                           speed-test service :443 (HTTPS)
// Every name resolves to 11.99.1.2, so the probes and health checks reach a speed-test service of
// the test's own, whose certificate the daemon trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "korvid/appcore/json.h"

namespace fs = std::filesystem;
using korvid::appcore::Json;
using namespace std::chrono_literals;
using namespace korvid::e2e;

namespace {

// After a kill the test tries one fetch, as any application would: its failed dial toward the dead
// server is what makes the app check at once rather than at the next 30 s tick. The limits only
// keep a broken run from hanging.
constexpr auto kEventLimit = 150s;

struct WatchE2E : ::testing::Test, NamespacePair {
  WatchE2E() : NamespacePair("kw", "korvid-watch-e2e-") {}
  std::string korvidd, korvidctl, geo;
  Background* ssA = nullptr;
  Background* ssB = nullptr;

  std::string sock() const { return (scratch / "run" / "ctl.sock").string(); }
  std::vector<std::string> ctlArgs(std::vector<std::string> args) const {
    args.insert(args.begin(), {korvidctl, "--socket", sock()});
    return args;
  }
  Result ctl(std::vector<std::string> args) {
    return runProgram(ctlArgs(std::move(args)), scratch, homeEnv((scratch / "home").string()));
  }
  bool listening(const std::string& ns, const std::string& kind, int port) {
    return listeningIn(ns, kind, port, scratch);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const auto built = builtPrograms(KORVID_BIN_DIR_DEFAULT);
    korvidd = built.korvidd;
    korvidctl = built.korvidctl;
    geo = built.geo;
    if (!fs::exists(korvidd)) GTEST_SKIP() << "korvidd not built here (set KORVIDD): " << korvidd;
    if (!fs::exists(fs::path(geo) / "geoip.dat")) GTEST_SKIP() << "no geo data (set KORVID_GEO_DIR): " << geo;
    for (const char* p : {"ss-server", "curl", "python3", "ip", "nft", "openssl", "ss"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch / "run");
    fs::create_directories(scratch / "www");
    std::ofstream(scratch / "www" / "hello.txt") << "through the tunnel\n";

    auto setup = namespacePair(client, server, "wc" + id, "ws" + id);
    setup.push_back({"ip", "-n", server, "addr", "add", "1.1.1.1/32", "dev", "lo"});
    for (const auto& cmd : setup) {
      auto r = sh(cmd);
      ASSERT_EQ(r.code, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << r.err;
    }
    const auto [host, port] = originHost(KORVID_SPEEDTEST_ORIGIN);
    const std::string certs = makeSpeedCertificates(*this, host);
    ASSERT_EQ(certs, "");
    ASSERT_TRUE(startNameServer(*this, server)) << slurp(scratch / (server + "-dns.log"));
    ASSERT_TRUE(startNameServer(*this, client)) << slurp(scratch / (client + "-dns.log"));
    ASSERT_TRUE(startSpeedService(*this, server, port)) << slurp(scratch / "speed.log");
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-m", "http.server", "8080", "--bind",
                                 "11.99.1.2", "--directory", (scratch / "www").string()},
        scratch / "web.log"));
    ssA = ssServer(8388);
    ssB = ssServer(8389);
    procs.push_back(
        std::make_unique<Background>(std::vector<std::string>{"ip", "netns", "exec", client, korvidd, "-sock", sock(),
                                                              "-geo", geo, "-state", (scratch / "state").string()},
                                     scratch / "korvidd.log",
                                     std::vector<std::string>{"RUNTIME_DIRECTORY=" + (scratch / "run").string(),
                                                              "SSL_CERT_FILE=" + (scratch / "ca.pem").string()}));
    ASSERT_TRUE(eventually([&] { return fs::exists(sock()); })) << slurp(scratch / "korvidd.log");
    ASSERT_TRUE(listening(server, "-ltn", 8388));
    ASSERT_TRUE(listening(server, "-ltn", 8389));
    ASSERT_TRUE(listening(server, "-ltn", 8080)) << slurp(scratch / "web.log");
  }
  void TearDown() override { tearDown(); }

  Background* ssServer(int port) {
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "ss-server", "-u", "-s", "10.99.0.2", "-p",
                                 std::to_string(port), "-k", "e2e-pass", "-m", "aes-256-gcm", "-d", "1.1.1.1"},
        scratch / ("ss-" + std::to_string(port) + ".log")));
    return procs.back().get();
  }

  // The server dies at once, as a crashed or killed one does.
  static void kill(Background* ss) {
    ASSERT_GT(ss->pid, 0);
    ::kill(ss->pid, SIGKILL);
    ::waitpid(ss->pid, nullptr, 0);
    ss->pid = -1;
  }

  // The first line of `log` that starts with `prefix`, once there is one.
  static std::optional<std::string> lineStarting(const fs::path& log, const std::string& prefix) {
    std::optional<std::string> found;
    eventually(
        [&] {
          std::istringstream lines(slurp(log));
          for (std::string line; std::getline(lines, line);) {
            if (line.starts_with(prefix)) {
              found = line;
              return true;
            }
          }
          return false;
        },
        kEventLimit);
    return found;
  }

  bool fetchWorks() {
    auto r = inClient({"curl", "-s", "--max-time", "10", "http://11.99.1.2:8080/hello.txt"});
    return r.code == 0 && r.out == "through the tunnel\n";
  }

  // SIGTERM ends watch with status 0 and the tunnel still up.
  void stopWatch(Background& watch) {
    ::kill(watch.pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(watch.pid, &status, 0), watch.pid);
    watch.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto r = ctl({"status", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out).value("status", ""), "on") << r.out;
  }
};

TEST_F(WatchE2E, KilledServerFailsOverOrStalls) {
  // "aes-256-gcm:e2e-pass"
  const std::string key = "ss://YWVzLTI1Ni1nY206ZTJlLXBhc3M@10.99.0.2:";
  auto r = ctl({"add", key + "8388#A", key + "8389#B"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The measurements reach the test's speed-test service through both servers: a failed health
  // check below is the dead server's, not the service's.
  r = ctl({"probe"});
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("A: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("B: "), std::string::npos) << r.out;

  // Automatic choice: the active server dies, the tunnel moves to the other one.
  auto watch = std::make_unique<Background>(ctlArgs({"watch", "auto"}), scratch / "watch-auto.log",
                                            homeEnv((scratch / "home").string()));
  auto connected = lineStarting(scratch / "watch-auto.log", "connected ");
  ASSERT_TRUE(connected) << slurp(scratch / "watch-auto.log") << slurp(scratch / "korvidd.log");
  const std::string first = connected->substr(10), other = first == "A" ? "B" : "A";
  ASSERT_TRUE(first == "A" || first == "B") << *connected;
  EXPECT_TRUE(eventually([&] { return fetchWorks(); }, kEventLimit)) << slurp(scratch / "korvidd.log");
  kill(first == "A" ? ssA : ssB);
  (void)fetchWorks();
  auto failover = lineStarting(scratch / "watch-auto.log", "failover ");
  ASSERT_TRUE(failover) << slurp(scratch / "watch-auto.log") << slurp(scratch / "korvidd.log");
  EXPECT_EQ(*failover, "failover " + first + " -> " + other);
  EXPECT_TRUE(eventually([&] { return fetchWorks(); }, kEventLimit)) << slurp(scratch / "korvidd.log");
  r = ctl({"status", "--json"});
  EXPECT_EQ(Json::parse(r.out).value("server", ""), other) << r.out;
  stopWatch(*watch);
  EXPECT_EQ(slurp(scratch / "watch-auto.log"), "connected " + first + "\nfailover " + first + " -> " + other + "\n");

  // A fixed server: its death is told as a stall, and the tunnel stays where it is.
  watch = std::make_unique<Background>(ctlArgs({"watch", "--json", other}), scratch / "watch-fixed.log",
                                       homeEnv((scratch / "home").string()));
  ASSERT_TRUE(lineStarting(scratch / "watch-fixed.log", "{\"event\":\"connected\""))
      << slurp(scratch / "watch-fixed.log");
  kill(other == "A" ? ssA : ssB);
  (void)fetchWorks();
  auto stalled = lineStarting(scratch / "watch-fixed.log", "{\"event\":\"stalled\"");
  ASSERT_TRUE(stalled) << slurp(scratch / "watch-fixed.log") << slurp(scratch / "korvidd.log");
  EXPECT_EQ(Json::parse(*stalled), (Json{{"event", "stalled"}, {"server", other}}));
  stopWatch(*watch);
}

}  // namespace
