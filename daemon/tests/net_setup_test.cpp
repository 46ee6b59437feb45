// Bypass parsing, the exact routing/firewall command sequences, and `run`.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "korvid/daemon/command.h"
#include "korvid/daemon/net_setup.h"

using namespace korvid::daemon;

namespace {

// Records every command; fails those whose joined text starts with `failOn`.
struct Recorder {
  std::vector<std::string> commands;
  std::string stdinOfNft;
  std::vector<std::string> failOn;
  int teardownRuleDeletes = 0;  // successes to give "rule del" before it fails

  NetRunner runner() {
    return [this](const NetOp& op) -> korvid::Result<void> {
      std::string joined;
      for (const auto& a : commandLine(op)) joined += (joined.empty() ? "" : " ") + a;
      commands.push_back(joined);
      if (auto* load = std::get_if<netop::NftLoad>(&op)) stdinOfNft = load->ruleset;
      for (const auto& f : failOn) {
        if (joined.starts_with(f)) return std::unexpected(korvid::Error{joined + ": exit status 2: boom"});
      }
      if (joined.find(" route del ") != std::string::npos)
        return std::unexpected(korvid::Error{std::string("no such route")});
      if (joined.find(" rule del ") != std::string::npos) {
        if (teardownRuleDeletes-- > 0) return {};
        return std::unexpected(korvid::Error{std::string("no such rule")});
      }
      return {};
    };
  }
};

std::vector<std::string> texts(const std::vector<BypassPrefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.text());
  return out;
}

}  // namespace

TEST(ParseBypass, NormalisesAcceptedEntries) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"1.2.3.4", "1.2.3.4/32"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.1.255/23", "192.168.0.0/23"},
      {"2001:db8::1", "2001:db8::1/128"},
      {"2001:DB8:0:0:1::/32", "2001:db8::/32"},
      {"fe80::1%eth0", "fe80::1/128"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1/128"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"::/0", "::/0"},
      {"1:0:0:0:0:0:0:0/128", "1::/128"},
  };
  for (const auto& c : cases) {
    auto got = parseBypass({c.in});
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    EXPECT_EQ((*got)[0].text(), c.out) << c.in;
  }
  // Order and duplicates are kept.
  auto list = parseBypass({"2001:db8::/32", "1.2.3.4", "1.2.3.4"});
  ASSERT_TRUE(list);
  EXPECT_EQ(texts(*list), (std::vector<std::string>{"2001:db8::/32", "1.2.3.4/32", "1.2.3.4/32"}));
  EXPECT_FALSE((*list)[0].v4);
  EXPECT_TRUE((*list)[1].v4);
  EXPECT_FALSE(parseBypass({"::ffff:1.2.3.4"})->front().v4);
}

TEST(ParseBypass, RefusesWithQuotedEntry) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"example.com", R"(bad bypass network "example.com")"},
      {" 1.2.3.4", R"(bad bypass network " 1.2.3.4")"},
      {"1.2.3.4 ", R"(bad bypass network "1.2.3.4 ")"},
      {"10.0.0.0/33", R"(bad bypass network "10.0.0.0/33")"},
      {"10.0.0.0/08", R"(bad bypass network "10.0.0.0/08")"},
      {"10.0.0.0/", R"(bad bypass network "10.0.0.0/")"},
      {"fe80::1%eth0/64", R"(bad bypass network "fe80::1%eth0/64")"},
      {"fe80::1%", R"(bad bypass network "fe80::1%")"},
      {"1.2.3.4%eth0", R"(bad bypass network "1.2.3.4%eth0")"},
      {"01.2.3.4", R"(bad bypass network "01.2.3.4")"},
      {"", R"(bad bypass network "")"},
      {"a\"b\n\xff", R"(bad bypass network "a\"b\n\xff")"},
  };
  for (const auto& c : cases) {
    auto got = parseBypass({"1.1.1.1", c.in});
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(ParseBypass, LimitIs1024) {
  std::vector<std::string> list(1024, "10.0.0.0/8");
  EXPECT_TRUE(parseBypass(list));
  list.push_back("garbage");
  auto got = parseBypass(list);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "too many bypass networks: 1025");
}

TEST(SetupNet, RunsTheDocumentedCommandsInOrder) {
  Recorder rec;
  // The duplicate (after normalising) gets no second rule: the kernel would refuse it.
  auto prefixes = parseBypass({"10.1.2.3/8", "2001:db8::1", "192.168.0.0/16", "::ffff:1.2.3.4", "10.0.0.0/8"});
  ASSERT_TRUE(prefixes);
  ASSERT_TRUE(setupNet(*prefixes, rec.runner()));
  EXPECT_EQ(rec.commands, (std::vector<std::string>{
                              "ip addr add 172.19.0.1/30 dev korvid0",
                              "ip route add default dev korvid0 table 1996",
                              "ip route replace unreachable default metric 4294967295 table 1996",
                              "ip rule add to 10.0.0.0/8 table main priority 8899",
                              "ip rule add to 192.168.0.0/16 table main priority 8899",
                              "ip rule add table main suppress_prefixlength 0 priority 8900",
                              "ip rule add not fwmark 1996 table 1996 priority 8901",
                              "ip -6 addr add fd00:dec::1/126 dev korvid0",
                              "ip -6 route add default dev korvid0 table 1996",
                              "ip -6 route replace unreachable default metric 4294967295 table 1996",
                              "ip -6 rule add to 2001:db8::1/128 table main priority 8899",
                              "ip -6 rule add to ::ffff:1.2.3.4/128 table main priority 8899",
                              "ip -6 rule add table main suppress_prefixlength 0 priority 8900",
                              "ip -6 rule add not fwmark 1996 table 1996 priority 8901",
                              "nft -f -",
                          }));
  EXPECT_EQ(rec.stdinOfNft, nftRuleset());
}

TEST(SetupNet, RefusesIPv6WithoutAnAddressAndStopsAtTheFirstFailure) {
  Recorder noV6;
  noV6.failOn = {"ip -6 addr add"};
  ASSERT_TRUE(setupNet(*parseBypass({"2001:db8::/32"}), noV6.runner()));
  EXPECT_EQ(std::vector<std::string>(noV6.commands.begin() + 5, noV6.commands.end()),
            (std::vector<std::string>{
                "ip -6 addr add fd00:dec::1/126 dev korvid0",
                "ip -6 route replace prohibit default metric 4294967295 table 1996",
                "ip -6 rule add to 2001:db8::/32 table main priority 8899",
                "ip -6 rule add table main suppress_prefixlength 0 priority 8900",
                "ip -6 rule add not fwmark 1996 table 1996 priority 8901",
                "nft -f -",
            }));

  // A host without IPv6 routing at all: IPv4 only.
  Recorder noIpv6Stack;
  noIpv6Stack.failOn = {"ip -6 "};
  ASSERT_TRUE(setupNet({}, noIpv6Stack.runner()));
  EXPECT_EQ(noIpv6Stack.commands.size(), 8u);
  EXPECT_EQ(noIpv6Stack.commands.back(), "nft -f -");

  Recorder failing;
  failing.failOn = {"ip rule add not fwmark"};
  auto err = setupNet({}, failing.runner());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "ip rule add not fwmark 1996 table 1996 priority 8901: exit status 2: boom");
  EXPECT_EQ(failing.commands.size(), 5u);
}

// On a restart nothing that keeps traffic in the tunnel is removed, not even for a moment.
TEST(SetupNet, RenewalKeepsTheRulesAndTheFirewallAndReplacesTheBypass) {
  Recorder rec;
  ASSERT_TRUE(setupNet(*parseBypass({"10.0.0.0/8", "2001:db8::/32"}), rec.runner(), NetSetup::renew));
  EXPECT_EQ(rec.commands, (std::vector<std::string>{
                              "ip addr add 172.19.0.1/30 dev korvid0",
                              "ip route add default dev korvid0 table 1996",
                              "ip route replace unreachable default metric 4294967295 table 1996",
                              "ip -4 rule del priority 8899",
                              "ip rule add to 10.0.0.0/8 table main priority 8899",
                              "ip -6 addr add fd00:dec::1/126 dev korvid0",
                              "ip -6 route add default dev korvid0 table 1996",
                              "ip -6 route replace unreachable default metric 4294967295 table 1996",
                              "ip -6 rule del priority 8899",
                              "ip -6 rule add to 2001:db8::/32 table main priority 8899",
                          }));
}

TEST(TeardownNet, DeletesUntilEachPriorityIsEmpty) {
  Recorder rec;
  rec.teardownRuleDeletes = 2;  // two leftover rules at the first priority
  teardownNet(rec.runner());
  std::vector<std::string> want = {"nft delete table inet korvidvpn"};
  for (const char* fam : {"-4", "-6"}) {
    for (const char* prio : {"8899", "8900", "8901"}) {
      int times = (std::string(fam) == "-4" && std::string(prio) == "8899") ? 3 : 1;
      for (int i = 0; i < times; ++i) want.push_back(std::string("ip ") + fam + " rule del priority " + prio);
    }
    want.push_back(std::string("ip ") + fam + " route flush table 1996");
    want.push_back(std::string("ip ") + fam + " route del default table 1996");
  }
  EXPECT_EQ(rec.commands, want);
}

TEST(NftRuleset, IsExact) {
  EXPECT_EQ(nftRuleset(),
            "table inet korvidvpn {\n\tchain output {\n\t\ttype nat hook output priority -100; policy accept;\n"
            "\t\tmeta mark 1996 return\n\t\tip daddr 127.0.0.0/8 return\n\t\tudp dport 53 dnat ip to 1.1.1.1\n"
            "\t\ttcp dport 53 dnat ip to 1.1.1.1\n\t}\n\tchain output_dns6 {\n"
            "\t\ttype filter hook output priority 0; policy accept;\n\t\tmeta mark 1996 return\n"
            "\t\tip6 daddr ::1 return\n\t\tmeta nfproto ipv6 udp dport 53 reject\n"
            "\t\tmeta nfproto ipv6 tcp dport 53 reject with tcp reset\n\t}\n}\n");
}

TEST(Run, ReportsFailuresWithArgumentsStatusAndOutput) {
  EXPECT_TRUE(run("", {"true"}));
  // Standard input reaches the program; output of both streams is collected.
  auto cat = run("hello\n", {"sh", "-c", "cat >&2; exit 3"});
  ASSERT_FALSE(cat);
  EXPECT_EQ(cat.error().message, "sh -c cat >&2; exit 3: exit status 3: hello");
  auto missing = run("", {"korvid-no-such-program", "a"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "korvid-no-such-program a: exec: \"korvid-no-such-program\": executable file not found in $PATH: ");
  // Empty and relative PATH entries never find a program in the working
  // directory.
  {
    std::string dir = std::filesystem::temp_directory_path() / "korvid-path-XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    std::string prog = dir + "/korvid-cwd-probe";
    std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
    auto oldCwd = std::filesystem::current_path();
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::current_path(dir);
    for (const char* path : {":/usr/bin:/bin", "/usr/bin:.:/bin", "/usr/bin:/bin:", "sub/..:/bin"}) {
      ::setenv("PATH", path, 1);
      auto cwd = run("", {"korvid-cwd-probe"});
      EXPECT_FALSE(cwd) << path;
      if (!cwd) {
        EXPECT_NE(cwd.error().message.find("executable file not found in $PATH"), std::string::npos) << path;
      }
    }
    ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
    EXPECT_TRUE(run("", {"korvid-cwd-probe"}));
    ::setenv("PATH", oldPath.c_str(), 1);
    std::filesystem::current_path(oldCwd);
    std::filesystem::remove_all(dir);
  }
  // A hung program is killed once its time is up, whether it keeps its output open or not.
  for (const char* script : {"echo stuck; exec sleep 600", "exec sleep 600 >/dev/null 2>&1"}) {
    auto hung = runFor("", {"sh", "-c", script}, std::chrono::milliseconds(200));
    ASSERT_FALSE(hung) << script;
    EXPECT_EQ(hung.error().message, std::string("sh -c ") + script + ": timed out after 200ms" +
                                        (std::string_view(script).starts_with("echo") ? ": stuck" : ": "));
  }
  // A large input does not dead-lock against the child's output.
  std::string big(1 << 20, 'x');
  EXPECT_TRUE(run(big, {"sh", "-c", "cat"}));
}
