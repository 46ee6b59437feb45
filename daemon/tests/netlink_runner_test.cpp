// The in-process runner against the ip and nft programs, as root, each run in
// a network namespace of its own: what they leave in the kernel and what they
// say when the kernel refuses must be the same.
#include "korvid/daemon/netlink_runner.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>

#include "korvid/daemon/command.h"
#include "program_output.h"

using namespace korvid::daemon;
using namespace korvid::daemon::testing;

namespace {

using Args = std::vector<std::string>;

std::string outcome(const korvid::Result<void>& r) {
  return r ? "ok" : r.error().message;
}

// The netlink runner with nothing on PATH: whatever it hands to a program fails.
CommandRunner inProcessOnly() {
  return [inner = netlinkRunner()](std::string_view input, const Args& args) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    auto r = inner(input, args);
    ::setenv("PATH", path.c_str(), 1);
    return r;
  };
}

class NetlinkRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  }
  void TearDown() override { closeTun(); }

  // A new namespace with korvid0 up and held open, as the engine holds it. No
  // link-local address: it would be random, and differ between two runs.
  void freshNamespace(bool ipv6 = true) {
    closeTun();
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
    must({"ip", "link", "set", "lo", "up"});
    if (!ipv6) {
      for (const char* p :
           {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
        std::ofstream(p) << "1\n";
      }
    }
    newDevice();
  }

  // korvid0 anew, as a restart's new engine brings it: the old one goes with
  // its addresses and routes.
  void newDevice() {
    closeTun();
    tun_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun_, 0);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "korvid0");
    ASSERT_EQ(::ioctl(tun_, TUNSETIFF, &ifr), 0);
    must({"ip", "link", "set", "korvid0", "addrgenmode", "none"});
    must({"ip", "link", "set", "korvid0", "up"});
  }

  void closeTun() {
    if (tun_ >= 0) ::close(tun_);
    tun_ = -1;
  }

  static void must(const Args& args) {
    auto ok = run("", args);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // Everything either way can touch, with the details ip and nft can show.
  static std::string snapshot() {
    std::string out;
    for (const Args& cmd : std::vector<Args>{{"ip", "-d", "-4", "rule"},
                                             {"ip", "-d", "-6", "rule"},
                                             {"ip", "-d", "-4", "route", "show", "table", "all"},
                                             {"ip", "-d", "-6", "route", "show", "table", "all"},
                                             {"ip", "-d", "addr", "show", "dev", "korvid0"},
                                             {"nft", "-a", "list", "ruleset"}}) {
      out += "$";
      for (const auto& a : cmd) out += " " + a;
      out += "\n" + sh(cmd);
    }
    return out;
  }

  int tun_ = -1;
};

TEST_F(NetlinkRunner, LeavesTheKernelAsIpAndNftDo) {
  struct Case {
    const char* name;
    std::vector<std::string> first, renewed;
    bool ipv6 = true;
  } cases[] = {
      {"no bypass", {}, {}},
      {"both families, renewed with others",
       {"10.1.2.3/8", "2001:db8::1", "1.2.3.4", "10.0.0.0/8", "::ffff:1.2.3.4"},
       {"192.168.0.0/16", "fd00::/8"}},
      {"IPv6 disabled", {"2001:db8::/32", "10.0.0.0/8"}, {"172.16.0.0/12"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh start, restart, stop: the kernel's state after each.
    auto steps = [&](const CommandRunner& runner) {
      std::vector<std::string> states;
      freshNamespace(c.ipv6);
      auto first = parseBypass(c.first);
      auto renewed = parseBypass(c.renewed);
      EXPECT_EQ(outcome(setupNet(*first, runner)), "ok");
      states.push_back(snapshot());
      newDevice();
      EXPECT_EQ(outcome(setupNet(*renewed, runner, NetSetup::renew)), "ok");
      states.push_back(snapshot());
      teardownNet(runner);
      states.push_back(snapshot());
      return states;
    };
    auto byPrograms = steps(run);
    auto inProcess = steps(inProcessOnly());
    ASSERT_EQ(byPrograms.size(), inProcess.size());
    for (std::size_t i = 0; i < byPrograms.size(); ++i) EXPECT_EQ(inProcess[i], byPrograms[i]) << "step " << i;
    // The comparison means something only if the tunnel's state was there.
    EXPECT_NE(byPrograms[0].find("lookup 1996"), std::string::npos) << byPrograms[0];
    EXPECT_NE(byPrograms[0].find("table inet korvidvpn"), std::string::npos) << byPrograms[0];
    EXPECT_EQ(byPrograms[2].find("1996"), std::string::npos) << byPrograms[2];
  }
}

TEST_F(NetlinkRunner, RefusalsReadAsThePrograms) {
  // Each command meets the state the ones before it left; the repeated ones fail.
  const std::vector<Args> commands = {
      {"ip", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "8900"},
      {"ip", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "8900"},
      {"ip", "-6", "rule", "add", "not", "fwmark", "1996", "table", "1996", "priority", "8901"},
      {"ip", "-6", "rule", "add", "not", "fwmark", "1996", "table", "1996", "priority", "8901"},
      {"ip", "-4", "rule", "del", "priority", "8900"},
      {"ip", "-4", "rule", "del", "priority", "8900"},
      {"ip", "addr", "add", "172.19.0.1/30", "dev", "korvid0"},
      {"ip", "addr", "add", "172.19.0.1/30", "dev", "korvid0"},
      {"ip", "-6", "addr", "add", "fd00:dec::1/126", "dev", "korvid0"},
      {"ip", "-6", "addr", "add", "fd00:dec::1/126", "dev", "korvid0"},
      {"ip", "route", "add", "default", "dev", "korvid0", "table", "1996"},
      {"ip", "route", "add", "default", "dev", "korvid0", "table", "1996"},
      {"ip", "route", "add", "default", "dev", "nosuch0", "table", "1996"},
      {"ip", "-4", "route", "del", "default", "table", "1996"},
      {"ip", "-4", "route", "del", "default", "table", "1996"},
      {"ip", "-6", "route", "del", "default", "table", "1996"},
      {"ip", "-6", "route", "replace", "prohibit", "default", "metric", "4294967295", "table", "1996"},
      {"ip", "-6", "route", "del", "default", "table", "1996"},
      {"nft", "delete", "table", "inet", "korvidvpn"},
  };
  auto answers = [&](const CommandRunner& runner) {
    freshNamespace();
    std::vector<std::string> out;
    for (const auto& cmd : commands) out.push_back(outcome(runner("", cmd)));
    return out;
  };
  auto byPrograms = answers(run);
  auto inProcess = answers(inProcessOnly());
  for (std::size_t i = 0; i < commands.size(); ++i) EXPECT_EQ(inProcess[i], byPrograms[i]) << "command " << i;
  EXPECT_NE(byPrograms[1].find("exit status 2"), std::string::npos) << byPrograms[1];
  EXPECT_NE(byPrograms[5].find("exit status 2"), std::string::npos) << byPrograms[5];
}

TEST_F(NetlinkRunner, OtherShapesGoToTheProgramsUnchanged) {
  freshNamespace();
  // Close to what is done in-process, but each says something more or else.
  const std::vector<std::pair<std::string, Args>> cases = {
      {"", {"ip", "rule", "add", "to", "10.0.0.0/8", "table", "main", "priority", "8899", "iif", "lo"}},
      {"", {"ip", "rule", "add", "fwmark", "0x10", "table", "7", "priority", "5"}},
      {"", {"ip", "rule", "add", "to", "10.0.0.0/8", "table", "local", "priority", "6"}},
      {"", {"ip", "-6", "rule", "add", "to", "10.0.0.0/8", "table", "main", "priority", "7"}},
      {"", {"ip", "route", "add", "default", "via", "172.19.0.2", "table", "1996"}},
      {"", {"ip", "route", "flush", "table", "1996"}},
      {"", {"ip", "-4", "route", "del", "default", "table", "1996", "metric", "5"}},
      {"", {"ip", "link", "set", "korvid0", "down"}},
      {"x", {"ip", "-4", "rule", "del", "priority", "8899"}},
      {"", {"nft", "list", "ruleset"}},
      {"", {"nft", "delete", "table", "inet", "korvidvpn;", "flush", "ruleset"}},
      {"", {"nft", "delete", "table", "inet", "a;flush"}},
  };
  auto runner = inProcessOnly();
  for (const auto& [input, args] : cases) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    EXPECT_EQ(outcome(runner(input, args)),
              joined + ": exec: \"" + args[0] + "\": executable file not found in $PATH: ");
  }
  // And with the programs there, the first one is what ip makes of it.
  EXPECT_EQ(outcome(netlinkRunner()("", cases[0].second)), "ok");
  EXPECT_NE(sh({"ip", "rule"}).find("8899:\tfrom all to 10.0.0.0/8 iif lo lookup main"), std::string::npos)
      << sh({"ip", "rule"});
}

}  // namespace
