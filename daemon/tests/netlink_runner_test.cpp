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
NetRunner inProcessOnly() {
  return [inner = netlinkRunner()](const NetOp& op) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    auto r = inner(op);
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
    auto steps = [&](const NetRunner& runner) {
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
    auto byPrograms = steps(programRunner());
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
  using namespace netop;
  auto prefix = [](const char* text) { return *korvid::parseCidr(text); };
  const RuleAdd suppress{.table = kMainTable, .suppressPrefixLength = 0, .priority = 8900};
  const RuleAdd unmarked{.family = IpFamily::v6, .invert = true, .fwmark = 1996, .table = 1996, .priority = 8901};
  const AddrAdd v4{.local = prefix("172.19.0.1/30"), .device = "korvid0"};
  const AddrAdd v6{.family = IpFamily::v6, .local = prefix("fd00:dec::1/126"), .device = "korvid0"};
  const RouteAddDefault route{.device = "korvid0", .table = 1996};
  // Each operation meets the state the ones before it left; the repeated ones fail.
  const std::vector<NetOp> ops = {
      suppress,
      suppress,
      unmarked,
      unmarked,
      RuleDel{.family = IpFamily::v4, .priority = 8900},
      RuleDel{.family = IpFamily::v4, .priority = 8900},
      v4,
      v4,
      v6,
      v6,
      route,
      route,
      RouteAddDefault{.device = "nosuch0", .table = 1996},
      RouteDelDefault{.family = IpFamily::v4, .table = 1996},
      RouteDelDefault{.family = IpFamily::v4, .table = 1996},
      RouteDelDefault{.family = IpFamily::v6, .table = 1996},
      RouteRefuseDefault{
          .family = IpFamily::v6, .kind = RouteRefuseDefault::Kind::prohibit, .metric = 4294967295u, .table = 1996},
      RouteDelDefault{.family = IpFamily::v6, .table = 1996},
      NftDeleteTable{},
  };
  auto answers = [&](const NetRunner& runner) {
    freshNamespace();
    std::vector<std::string> out;
    for (const auto& op : ops) out.push_back(outcome(runner(op)));
    return out;
  };
  auto byPrograms = answers(programRunner());
  auto inProcess = answers(inProcessOnly());
  for (std::size_t i = 0; i < ops.size(); ++i) EXPECT_EQ(inProcess[i], byPrograms[i]) << "operation " << i;
  EXPECT_NE(byPrograms[1].find("exit status 2"), std::string::npos) << byPrograms[1];
  EXPECT_NE(byPrograms[5].find("exit status 2"), std::string::npos) << byPrograms[5];
}

}  // namespace

TEST_F(NetlinkRunner, LockdownTableLoadsReplacesAndGoesAsWithNft) {
  // Off twice (nothing there, then the table gone), on with the LAN, on without it over the
  // first, teardown of the tunnel's state (which must leave it), off.
  auto steps = [&](const NetRunner& runner) {
    std::vector<std::string> states;
    freshNamespace();
    for (const NetOp& op : std::vector<NetOp>{netop::LockDelete{}, netop::LockLoad{.allowLan = true},
                                              netop::LockLoad{.allowLan = false}}) {
      EXPECT_EQ(outcome(runner(op)), "ok");
      states.push_back(sh({"nft", "list", "ruleset"}));
    }
    teardownNet(runner);
    states.push_back(sh({"nft", "list", "ruleset"}));
    EXPECT_EQ(outcome(runner(netop::LockDelete{})), "ok");
    EXPECT_EQ(outcome(runner(netop::LockDelete{})), "ok");
    states.push_back(sh({"nft", "list", "ruleset"}));
    return states;
  };
  auto byPrograms = steps(programRunner());
  auto inProcess = steps(inProcessOnly());
  EXPECT_EQ(inProcess, byPrograms);
  ASSERT_EQ(byPrograms.size(), 5u);
  EXPECT_EQ(byPrograms[0], "");
  EXPECT_NE(byPrograms[1].find("table inet korvidvpn_lock"), std::string::npos) << byPrograms[1];
  EXPECT_NE(byPrograms[1].find("192.168.0.0/16"), std::string::npos) << byPrograms[1];
  // Replaced whole, not added to: one output chain, no LAN ranges.
  EXPECT_EQ(byPrograms[2].find("192.168.0.0/16"), std::string::npos) << byPrograms[2];
  EXPECT_EQ(byPrograms[2].find("chain output"), byPrograms[2].rfind("chain output")) << byPrograms[2];
  EXPECT_EQ(byPrograms[3], byPrograms[2]);
  EXPECT_EQ(byPrograms[4], "");
}
