// korvidd end to end as root, each test in a network namespace of its own:
// the real binary, real ip and nft, a real TUN device.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

#include "http_fixture.h"
#include "korvid/daemon/command.h"
#include "program_output.h"
#include "test_daemon.h"

using namespace korvid::daemon;
using namespace korvid::daemon::testing;
namespace fs = std::filesystem;

extern char** environ;

namespace {

void must(const std::vector<std::string>& args) {
  auto ok = run("", args);
  ASSERT_TRUE(ok) << ok.error().message;
}

// A device that drops what is routed to it. The kernel here has no dummy
// driver, so a TUN device nobody reads stands in for one.
void addSilentDevice(const std::string& name) {
  must({"ip", "tuntap", "add", name, "mode", "tun"});
  must({"ip", "link", "set", name, "up"});
}

// KORVID_BIN_DIR when it is set, else bin/ beside the tests/ directory that
// holds this test binary.
std::string korviddPath() {
  if (const char* dir = std::getenv("KORVID_BIN_DIR"); dir && fs::exists(std::string(dir) + "/korvidd")) {
    return std::string(dir) + "/korvidd";
  }
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "korvidd").string();
}

const char* kBaseRules4 = "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n32767:\tfrom all lookup default\n";
const char* kBaseRules6 = "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n";

std::string tunConfig(const std::string& outbound = R"({\"protocol\":\"freedom\",\"tag\":\"direct\"})") {
  return R"({\"inbounds\":[{\"tag\":\"tun-in\",\"protocol\":\"tun\",\"settings\":{\"name\":\"other\",\"MTU\":1500}}],)"
         R"(\"outbounds\":[)" + outbound + R"(],\"stats\":{},)"
         R"(\"policy\":{\"system\":{\"statsInboundUplink\":true,\"statsInboundDownlink\":true}}})";
}

std::string startRequest(const std::string& bypass = "", const std::string& config = tunConfig()) {
  return "{\"cmd\":\"start\",\"config\":\"" + config + "\",\"bypass\":[" + bypass + "]}\n";
}

class Korvidd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare";
    must({"ip", "link", "set", "lo", "up"});
    char dir[] = "/tmp/korvidd-test-XXXXXX";
    dir_ = ::mkdtemp(dir);
    sock_ = dir_ + "/ctl.sock";
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Starts korvidd; `path` replaces PATH when given.
  void launch(const std::string& path = "", const std::vector<std::string>& flags = {}) {
    std::string bin = korviddPath();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (!path.empty() && std::string_view(*e).starts_with("PATH=")) continue;
      env.emplace_back(*e);
    }
    if (!path.empty()) env.push_back("PATH=" + path);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string errPath = dir_ + "/stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {bin, "-sock=" + sock_, "-geo", dir_, "-state", dir_ + "/state"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The path appears at bind(), a moment before listen(): wait until a
    // connection is taken, or an immediate request could be refused.
    bool accepting = false;
    for (int i = 0; i < 200 && !accepting; ++i) {
      accepting = acceptsConnections();
      if (!accepting) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(accepting) << "korvidd never accepted a connection: " << sh({"cat", errPath});
  }

  bool acceptsConnections() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string ask(const std::string& line) { return roundTrip(sock_, line); }

  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static std::string rules4() { return sh({"ip", "-4", "rule"}); }
  static std::string rules6() { return sh({"ip", "-6", "rule"}); }
  static bool tunExists() { return ::if_nametoindex("korvid0") != 0; }
  static bool nftTableExists() { return !sh({"nft", "list", "tables"}).empty(); }

  void expectClean() {
    EXPECT_EQ(rules4(), kBaseRules4);
    EXPECT_EQ(rules6(), kBaseRules6);
    // An empty table 1996 no longer exists at all.
    EXPECT_EQ(sh({"ip", "route", "show", "table", "1996"}).find("default"), std::string::npos);
    EXPECT_EQ(sh({"ip", "-6", "route", "show", "table", "1996"}).find("default"), std::string::npos);
    EXPECT_FALSE(nftTableExists());
    EXPECT_FALSE(tunExists());
  }

  std::string dir_, sock_;
  pid_t pid_ = -1;
};

std::int64_t sinceOf(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex("\"since\":([0-9]+)"))) return 0;
  return std::stoll(m[1]);
}

}  // namespace

TEST_F(Korvidd, StartInstallsExactlyTheDocumentedStateAndStopRemovesIt) {
  launch();
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"running\":false,\"version\":\"0.1.0\"}\n");
  std::string reply = ask(startRequest(R"("10.1.2.3/8","2001:db8::1","1.2.3.4","10.1.2.3/8")"));
  ASSERT_TRUE(reply.starts_with("{\"ok\":true,\"running\":true,\"since\":")) << reply;
  auto since = sinceOf(reply);
  EXPECT_NEAR(since, std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count(), 5);
  EXPECT_TRUE(tunExists());
  EXPECT_EQ(rules4(),
            "0:\tfrom all lookup local\n"
            "8899:\tfrom all to 10.0.0.0/8 lookup main\n"
            "8899:\tfrom all to 1.2.3.4 lookup main\n"
            "8900:\tfrom all lookup main suppress_prefixlength 0\n"
            "8901:\tnot from all fwmark 0x7cc lookup 1996\n" +
                std::string(kBaseRules4).substr(std::string(kBaseRules4).find("32766")));
  EXPECT_EQ(rules6(),
            "0:\tfrom all lookup local\n"
            "8899:\tfrom all to 2001:db8::1 lookup main\n"
            "8900:\tfrom all lookup main suppress_prefixlength 0\n"
            "8901:\tnot from all fwmark 0x7cc lookup 1996\n"
            "32766:\tfrom all lookup main\n");
  EXPECT_EQ(sh({"ip", "route", "show", "table", "1996"}),
            "default dev korvid0 scope link \nunreachable default metric 4294967295 \n");
  std::string table6 = sh({"ip", "-6", "route", "show", "table", "1996"});
  EXPECT_NE(table6.find("default dev korvid0"), std::string::npos) << table6;
  EXPECT_NE(table6.find("unreachable default dev lo metric 4294967295"), std::string::npos) << table6;
  std::string addrs = sh({"ip", "addr", "show", "dev", "korvid0"});
  EXPECT_NE(addrs.find("inet 172.19.0.1/30"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd00:dec::1/126"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("mtu 1500"), std::string::npos) << addrs;
  // As nft 1.0 lists the loaded ruleset back.
  EXPECT_EQ(sh({"nft", "list", "table", "inet", "korvidvpn"}),
            "table inet korvidvpn {\n"
            "\tchain output {\n"
            "\t\ttype nat hook output priority -100; policy accept;\n"
            "\t\tmeta mark 0x000007cc return\n"
            "\t\tip daddr 127.0.0.0/8 return\n"
            "\t\tudp dport 53 dnat ip to 1.1.1.1\n"
            "\t\ttcp dport 53 dnat ip to 1.1.1.1\n"
            "\t}\n\n"
            "\tchain output_dns6 {\n"
            "\t\ttype filter hook output priority filter; policy accept;\n"
            "\t\tmeta mark 0x000007cc return\n"
            "\t\tip6 daddr ::1 return\n"
            "\t\tudp dport 53 reject with icmpv6 port-unreachable\n"
            "\t\ttcp dport 53 reject with tcp reset\n"
            "\t}\n"
            "}\n");
  // Counters exist and read 0, so both keys are absent.
  EXPECT_EQ(ask("{\"cmd\":\"stats\"}\n"), "{\"ok\":true,\"running\":true}\n");

  // A restart keeps `since` and replaces the rules instead of adding to them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  reply = ask(startRequest(R"("192.168.0.0/16")"));
  EXPECT_EQ(sinceOf(reply), since) << reply;
  EXPECT_NE(rules4().find("8899:\tfrom all to 192.168.0.0/16 lookup main\n8900"), std::string::npos) << rules4();
  EXPECT_EQ(rules4().find("10.0.0.0/8"), std::string::npos) << rules4();
  EXPECT_EQ(rules6().find("2001:db8::1"), std::string::npos) << rules6();
  EXPECT_EQ(sh({"ip", "route", "show", "table", "1996"}),
            "default dev korvid0 scope link \nunreachable default metric 4294967295 \n");
  EXPECT_TRUE(nftTableExists());

  EXPECT_EQ(ask("{\"cmd\":\"stop\"}\n"), "{\"ok\":true,\"running\":false}\n");
  expectClean();
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"),
            "{\"ok\":true,\"running\":false,\"since\":" + std::to_string(since) + ",\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(terminate(), 0);
}

TEST_F(Korvidd, DeepNestingIsAnsweredNotACrash) {
  launch();
  auto nested = [](int depth) {
    return "{\"cmd\":\"status\",\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}\n";
  };
  EXPECT_EQ(ask(nested(10000)), "{\"ok\":true,\"running\":false,\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(ask(nested(10001)), "{\"ok\":false,\"error\":\"bad request\",\"running\":false}\n");
  std::string config = "{\\\"inbounds\\\":[{\\\"protocol\\\":\\\"tun\\\"}],\\\"x\\\":" +
                       std::string(9998, '[') + std::string(9998, ']') + "}";
  // "Ms" is the measured time of the failed attempt: any whole number.
  std::string probed = ask("{\"cmd\":\"probe\",\"profile\":\"" + config + "\"}\n");
  EXPECT_TRUE(std::regex_match(probed, std::regex(R"(\{"ok":true,"running":false,"probe":\{"OK":false,"TTFBMs":0,)"
                                                  R"("Ms":[0-9]+,"Bytes":0,"Error":"network"\}\}\n)")))
      << "the profile loads; only the empty ping URL fails: " << probed;
  EXPECT_EQ(terminate(), 0);
}

TEST_F(Korvidd, SigtermTearsDownAndRemovesTheSocket) {
  launch();
  ASSERT_TRUE(ask(startRequest()).starts_with("{\"ok\":true")) ;
  EXPECT_TRUE(tunExists());
  EXPECT_EQ(terminate(), 0);
  EXPECT_FALSE(fs::exists(sock_));
  expectClean();
  // The start-up line: local date and time, then names and versions.
  std::ifstream err(dir_ + "/stderr");
  std::string line;
  std::getline(err, line);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d korvidd 0\.3\.4, rook 0\.1\.0)"))) << line;
}

// A saved tunnel is started again only by a daemon on the socket it came in on: another
// korvidd sharing the state directory (one started by hand, a test's) leaves it alone.
TEST_F(Korvidd, SavedTunnelResumesOnlyOnItsOwnSocket) {
  launch();
  ASSERT_TRUE(ask(startRequest()).starts_with("{\"ok\":true"));
  EXPECT_EQ(terminate(), 0);
  expectClean();
  const std::string own = sock_;
  sock_ = dir_ + "/other.sock";
  launch();
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"running\":false,\"version\":\"0.1.0\"}\n");
  EXPECT_FALSE(tunExists());
  EXPECT_EQ(terminate(), 0);
  sock_ = own;
  launch();
  EXPECT_TRUE(ask("{\"cmd\":\"status\"}\n").starts_with("{\"ok\":true,\"running\":true,\"since\":"));
  EXPECT_TRUE(tunExists());
}

TEST_F(Korvidd, RunningOutOfDescriptorsIsWaitedOutNotAnEnd) {
  launch();
  ASSERT_TRUE(ask(startRequest()).starts_with("{\"ok\":true"));
  // Leave korvidd a handful of descriptors, then hold connections open until
  // it has none left.
  auto openFiles = [&] {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
    return ec ? 0 : static_cast<int>(std::distance(it, fs::directory_iterator()));
  };
  const int limit = openFiles() + 4;
  rlimit few{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(pid_, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 16 && openFiles() < limit; ++i) {
    int before = openFiles();
    held.push_back(connectUnix(sock_));
    for (int j = 0; j < 500 && openFiles() == before; ++j) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(openFiles(), limit) << "the daemon never ran out of descriptors";
  // More clients wait in the backlog meanwhile; the daemon is still there.
  int waiting = connectUnix(sock_);
  ASSERT_GE(waiting, 0);
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "korvidd ended";
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(ask("{\"cmd\":\"status\"}\n").starts_with("{\"ok\":true,\"running\":true"));
  ::close(waiting);
  EXPECT_TRUE(tunExists());
  EXPECT_NE(rules4().find("8901:"), std::string::npos);
  EXPECT_EQ(terminate(), 0);
  EXPECT_FALSE(fs::exists(sock_));
  expectClean();
}

// Clients that connect and say nothing can neither pile up threads nor lock
// others out: past the cap new clients wait, and every silent connection is
// closed once its read deadline passes.
TEST_F(Korvidd, SilentClientsAreCappedAndTimedOut) {
  launch();
  std::vector<int> silent;
  for (int i = 0; i < 80; ++i) {
    int fd = connectUnix(sock_);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_EQ(ask("{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"running\":false,\"version\":\"0.1.0\"}\n");
  for (int fd : silent) {
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "a silent connection stayed open";
    ::close(fd);
  }
  EXPECT_EQ(terminate(), 0);
}

// The uplink is a TUN device the test reads itself, holding the main table's
// default route: whatever leaves in the clear shows up on it.
class Uplink {
 public:
  Uplink() {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "up0");
    if (fd_ < 0 || ::ioctl(fd_, TUNSETIFF, &ifr) != 0) return;
    must({"ip", "addr", "add", "10.200.0.1/24", "dev", "up0"});
    must({"ip", "link", "set", "up0", "up"});
    must({"ip", "route", "add", "default", "via", "10.200.0.2", "dev", "up0"});
  }
  ~Uplink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0 && ::if_nametoindex("up0") != 0; }
  // Packets the kernel routed to the uplink so far (the device is read without waiting:
  // a packet is queued on it before the send that routed it returns).
  int drain() {
    int n = 0;
    char buf[2048];
    while (::read(fd_, buf, sizeof buf) > 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
};

// One datagram to a host behind the default route and one DNS query to a
// resolver on the local network.
void sendProbes() {
  for (const char* dest : {"198.51.100.7", "10.200.0.53"}) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(std::string_view(dest) == "10.200.0.53" ? 53 : 9);
    ::inet_pton(AF_INET, dest, &to.sin_addr);
    (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
  }
}

TEST_F(Korvidd, SigkillWhileConnectedLeaksNothingUntilStartUpCleanUp) {
  Uplink uplink;
  ASSERT_TRUE(uplink.ok());
  launch();
  ASSERT_TRUE(ask(startRequest()).starts_with("{\"ok\":true"));
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // The device goes with the process that held it.
  for (int i = 0; i < 500 && tunExists(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(tunExists());
  uplink.drain();

  sendProbes();
  EXPECT_EQ(uplink.drain(), 0) << "traffic left through the uplink after the daemon died";

  // The next daemon's start-up clean-up hands the host back to its own routing
  // (without taking the saved tunnel up again, which the resume tests cover).
  launch("", {"-resume=false"});
  expectClean();
  sendProbes();
  EXPECT_EQ(uplink.drain(), 2);
}

TEST_F(Korvidd, FailedRestartEndsIdleWithRoutingRemoved) {
  launch();
  std::string started = ask(startRequest());
  ASSERT_TRUE(started.starts_with("{\"ok\":true")) << started;
  std::string reply = ask(startRequest("", tunConfig(R"({\"protocol\":\"wireguard\"})")));
  EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"outbound protocol \\\"wireguard\\\" is not supported\",\"running\":false}\n");
  expectClean();
  EXPECT_TRUE(ask("{\"cmd\":\"status\"}\n").starts_with("{\"ok\":true,\"running\":false,\"since\":"));
  // A refusal before anything changes leaves a running tunnel alone.
  ASSERT_TRUE(ask(startRequest()).starts_with("{\"ok\":true"));
  EXPECT_EQ(ask("{\"cmd\":\"start\",\"config\":\"{}\"}\n"),
            "{\"ok\":false,\"error\":\"bad config: no tun inbound\",\"running\":false}\n");
  EXPECT_TRUE(tunExists());
  EXPECT_TRUE(ask("{\"cmd\":\"status\"}\n").starts_with("{\"ok\":true,\"running\":true"));
}

TEST_F(Korvidd, LeftoversOfACrashAreRemovedAtStartUp) {
  must({"ip", "rule", "add", "not", "fwmark", "1996", "table", "1996", "priority", "8901"});
  must({"ip", "rule", "add", "to", "10.0.0.0/8", "table", "main", "priority", "8899"});
  must({"ip", "rule", "add", "to", "10.1.0.0/16", "table", "main", "priority", "8899"});
  must({"ip", "-6", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "8900"});
  addSilentDevice("d0");
  must({"ip", "route", "add", "default", "dev", "d0", "table", "1996"});
  must({"nft", "add", "table", "inet", "korvidvpn"});
  launch();
  expectClean();
}

TEST_F(Korvidd, ForeignKorvid0MakesStartBusyAndIsLeftAlone) {
  must({"ip", "tuntap", "add", "korvid0", "mode", "tun"});
  must({"ip", "rule", "add", "not", "fwmark", "1996", "table", "1996", "priority", "8901"});
  launch();
  std::string before = rules4();
  EXPECT_NE(before.find("8901:"), std::string::npos) << "start-up cleanup must skip a live korvid0";
  EXPECT_EQ(ask(startRequest()), "{\"ok\":false,\"error\":\"busy\",\"running\":false}\n");
  EXPECT_EQ(rules4(), before);
  EXPECT_TRUE(tunExists());
}

TEST_F(Korvidd, MissingNftRollsTheStartBack) {
  // A PATH with ip but without nft, for the daemon that runs them.
  std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  std::string ip = sh({"sh", "-c", "command -v ip"});
  ip.erase(ip.find_last_not_of("\n") + 1);
  fs::create_symlink(ip, bin + "/ip");
  launch(bin, {"-net-commands"});
  EXPECT_EQ(ask(startRequest()),
            "{\"ok\":false,\"error\":\"nft -f -: exec: \\\"nft\\\": executable file not found in $PATH: \",\"running\":false}\n");
  expectClean();
  EXPECT_TRUE(ask("{\"cmd\":\"status\"}\n").starts_with("{\"ok\":true,\"running\":false,"));
}

// Routing and the firewall are done in-process: neither ip nor nft is needed
// for a start, a restart, a stop or the start-up clean-up.
TEST_F(Korvidd, StartsAndStopsWithoutIpOrNft) {
  must({"ip", "rule", "add", "not", "fwmark", "1996", "table", "1996", "priority", "8901"});
  must({"nft", "add", "table", "inet", "korvidvpn"});
  std::string empty = dir_ + "/bin";
  fs::create_directory(empty);
  launch(empty);
  expectClean();
  ASSERT_TRUE(ask(startRequest(R"("10.0.0.0/8","2001:db8::/32")")).starts_with("{\"ok\":true"))
      << sh({"cat", dir_ + "/stderr"});
  EXPECT_NE(rules4().find("8899:\tfrom all to 10.0.0.0/8 lookup main\n"), std::string::npos) << rules4();
  EXPECT_NE(rules6().find("8901:\tnot from all fwmark 0x7cc lookup 1996\n"), std::string::npos) << rules6();
  EXPECT_TRUE(nftTableExists());
  ASSERT_TRUE(ask(startRequest(R"("192.168.0.0/16")")).starts_with("{\"ok\":true"));
  EXPECT_EQ(rules4().find("10.0.0.0/8"), std::string::npos) << rules4();
  EXPECT_EQ(ask("{\"cmd\":\"stop\"}\n"), "{\"ok\":true,\"running\":false}\n");
  expectClean();
}

TEST_F(Korvidd, WithIPv6DisabledIPv6IsRefusedNotLeftToTheMainTable) {
  for (const char* p : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    std::ofstream(p) << "1\n";
  }
  launch();
  ASSERT_TRUE(ask(startRequest(R"("2001:db8::/32","10.0.0.0/8")")).starts_with("{\"ok\":true"));
  EXPECT_NE(rules4().find("8901:"), std::string::npos);
  // IPv6 is refused through table 1996 instead of leaving through the main table.
  EXPECT_NE(rules6().find("8901:\tnot from all fwmark 0x7cc lookup 1996"), std::string::npos) << rules6();
  EXPECT_NE(sh({"ip", "-6", "route", "show", "table", "1996"}).find("prohibit default"), std::string::npos);
  EXPECT_TRUE(nftTableExists());
  EXPECT_EQ(ask("{\"cmd\":\"stop\"}\n"), "{\"ok\":true,\"running\":false}\n");
  expectClean();
}

// The daemon's own sockets must carry mark 1996: a firewall rule in the test
// namespace drops unmarked packets towards the test servers, so only marked
// traffic gets through. The resolver is reached at 1.1.1.1 on a dummy device.
class KorviddMarking : public Korvidd {
 protected:
  void SetUp() override {
    Korvidd::SetUp();
    if (IsSkipped()) return;
    addSilentDevice("dns0");
    must({"ip", "addr", "add", "1.1.1.1/32", "dev", "dns0"});
    startDns();
  }
  void TearDown() override {
    if (dnsFd_ >= 0) ::shutdown(dnsFd_, SHUT_RDWR);
    if (dnsTcp_ >= 0) ::shutdown(dnsTcp_, SHUT_RDWR);
    if (dns_.joinable()) dns_.join();
    if (dnsTcpThread_.joinable()) dnsTcpThread_.join();
    if (dnsFd_ >= 0) ::close(dnsFd_);
    if (dnsTcp_ >= 0) ::close(dnsTcp_);
    Korvidd::TearDown();
  }

  void dropUnmarked(std::uint16_t port) {
    std::string rules = "table inet marktest {\n chain out {\n  type filter hook output priority 0; policy accept;\n"
                        "  meta mark != 1996 udp dport 53 drop\n  meta mark != 1996 tcp dport 53 drop\n"
                        "  meta mark != 1996 tcp dport " + std::to_string(port) + " drop\n }\n}\n";
    auto ok = run(rules, {"nft", "-f", "-"});
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // Answers A queries: "server.test" → 127.0.0.1; "big.test" only over TCP
  // (the UDP answer is truncated); everything else NXDOMAIN.
  static std::string answerFor(const std::string& q, bool overTcp) {
    std::string name;
    std::size_t pos = 12;
    while (pos < q.size() && q[pos]) {
      std::size_t len = static_cast<std::uint8_t>(q[pos]);
      if (!name.empty()) name += '.';
      name += q.substr(pos + 1, len);
      pos += len + 1;
    }
    std::uint16_t qtype = static_cast<std::uint16_t>(static_cast<std::uint8_t>(q[pos + 1]) << 8 | static_cast<std::uint8_t>(q[pos + 2]));
    std::string r = q.substr(0, pos + 5);
    r[2] = static_cast<char>(0x81);
    r[3] = static_cast<char>(0x80);
    bool known = name == "server.test" || name == "big.test";
    if (!known) r[3] = static_cast<char>(0x83);
    if (name == "big.test" && !overTcp) {
      r[2] = static_cast<char>(0x83);  // truncated
      return r;
    }
    if (known && qtype == 1) {
      r[7] = 1;
      r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
    }
    return r;
  }

  void startDns() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    ::inet_pton(AF_INET, "1.1.1.1", &sa.sin_addr);
    dnsFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(dnsFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    dnsTcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(dnsTcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(dnsTcp_, 8);
    dns_ = std::thread([this] {
      char buf[512];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(dnsFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        ++udpQueries;
        std::string r = answerFor(std::string(buf, static_cast<std::size_t>(n)), false);
        ::sendto(dnsFd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
    dnsTcpThread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(dnsTcp_, nullptr, nullptr);
        if (c < 0) return;
        ++tcpQueries;
        std::string in = readSome(c);
        if (in.size() > 2) {
          std::string r = answerFor(in.substr(2), true);
          std::string framed = {static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xff)};
          sendAll(c, framed + r);
        }
        ::close(c);
      }
    });
  }

  static std::string readSome(int c) {
    std::string out;
    char buf[512];
    while (out.size() < 2 || out.size() < 2u + (static_cast<std::uint8_t>(out[0]) << 8 | static_cast<std::uint8_t>(out[1]))) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

  std::atomic<int> udpQueries{0}, tcpQueries{0};
  int dnsFd_ = -1, dnsTcp_ = -1;
  std::thread dns_, dnsTcpThread_;
};

TEST_F(KorviddMarking, PingTcpResolvesThroughItsOwnResolverOverMarkedSockets) {
  HttpFixture http;
  dropUnmarked(http.port());
  launch();
  auto port = std::to_string(http.port());
  std::regex okProbe(R"(\{"ok":true,"running":false,"probe":\{"OK":true,"TTFBMs":(\d+),"Ms":\1,"Bytes":0,"Error":""\}\}\n)");
  std::string reply = ask("{\"cmd\":\"ping_tcp\",\"host\":\"server.test\",\"port\":" + port + ",\"timeout_ms\":3000}\n");
  EXPECT_TRUE(std::regex_match(reply, okProbe)) << reply;
  EXPECT_GE(udpQueries.load(), 1);
  reply = ask("{\"cmd\":\"ping_tcp\",\"host\":\"big.test\",\"port\":" + port + ",\"timeout_ms\":3000}\n");
  EXPECT_TRUE(std::regex_match(reply, okProbe)) << reply;
  EXPECT_GE(tcpQueries.load(), 1);
  reply = ask("{\"cmd\":\"ping_tcp\",\"host\":\"nowhere.test\",\"port\":" + port + ",\"timeout_ms\":3000}\n");
  EXPECT_NE(reply.find("\"Error\":\"network\""), std::string::npos) << reply;
}

TEST_F(KorviddMarking, ProbeRunsBesideATunnelOnMarkedEngineSockets) {
  HttpFixture http;
  dropUnmarked(http.port());
  launch();
  ASSERT_TRUE(ask(startRequest()).starts_with("{\"ok\":true"));
  // The profile names its server by host name: the engine resolves it through
  // the daemon's resolver, whose queries are marked too.
  std::string profile = R"({\"outbounds\":[{\"protocol\":\"freedom\",\"tag\":\"direct\"}]})";
  std::string base = "http://server.test:" + std::to_string(http.port());
  std::string reply = ask("{\"cmd\":\"probe\",\"profile\":\"" + profile + "\",\"ping_url\":\"" + base +
                          "/204\",\"url\":\"" + base + "/bytes/65536\",\"bytes\":65536,\"timeout_ms\":5000}\n");
  EXPECT_TRUE(std::regex_match(reply, std::regex(R"(\{"ok":true,"running":false,"probe":\{"OK":true,"TTFBMs":\d+,"Ms":\d+,"Bytes":65536,"Error":""\}\}\n)")))
      << reply;
}

TEST_F(KorviddMarking, PingTcpTimesOutOnASilentAddress) {
  addSilentDevice("void0");
  must({"ip", "route", "add", "192.0.2.0/24", "dev", "void0"});
  launch();
  auto t0 = std::chrono::steady_clock::now();
  std::string reply = ask("{\"cmd\":\"ping_tcp\",\"host\":\"192.0.2.1\",\"port\":443,\"timeout_ms\":400}\n");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(reply.find("\"OK\":false"), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"Error\":\"timeout\""), std::string::npos) << reply;
  EXPECT_LT(took, std::chrono::seconds(3));
}
