// Command line and the default socket path.
#include <gtest/gtest.h>

#include <cstdlib>

#include "korvid/daemon/server.h"

using namespace korvid::daemon;

namespace {

std::variant<Options, int> parse(std::vector<std::string> args, std::string& err) {
  args.insert(args.begin(), "korvidd");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return parseFlags(static_cast<int>(argv.size()), argv.data(), err);
}

}  // namespace

TEST(Flags, ParsesBothFormsAndDefaults) {
  ::setenv("RUNTIME_DIRECTORY", "/run//korvidvpn/", 1);
  struct Case {
    std::vector<std::string> args;
    std::string sock, geo;
    bool netCommands = false;
  } cases[] = {
      {{}, "/run/korvidvpn/ctl.sock", "/opt/korvidvpn/geo"},
      {{"-sock", "/tmp/a.sock"}, "/tmp/a.sock", "/opt/korvidvpn/geo"},
      {{"-sock=/tmp/b.sock", "--geo=/g"}, "/tmp/b.sock", "/g"},
      {{"-geo", "-sock"}, "/run/korvidvpn/ctl.sock", "-sock"},
      {{"-sock=", "extra", "-bogus"}, "", "/opt/korvidvpn/geo"},
      {{"--", "-bogus"}, "/run/korvidvpn/ctl.sock", "/opt/korvidvpn/geo"},
      // A boolean takes no separate value: the next word stays an argument.
      {{"-net-commands", "-sock=/s"}, "/s", "/opt/korvidvpn/geo", true},
      {{"--net-commands", "false"}, "/run/korvidvpn/ctl.sock", "/opt/korvidvpn/geo", true},
      {{"-net-commands=T", "-net-commands=0"}, "/run/korvidvpn/ctl.sock", "/opt/korvidvpn/geo", false},
      {{"-net-commands=True"}, "/run/korvidvpn/ctl.sock", "/opt/korvidvpn/geo", true},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = parse(c.args, err);
    ASSERT_TRUE(std::holds_alternative<Options>(got)) << err;
    EXPECT_EQ(std::get<Options>(got).sock, c.sock);
    EXPECT_EQ(std::get<Options>(got).geo, c.geo);
    EXPECT_EQ(std::get<Options>(got).netCommands, c.netCommands) << c.args.front();
  }
  ::unsetenv("RUNTIME_DIRECTORY");
  std::string err;
  EXPECT_EQ(std::get<Options>(parse({}, err)).sock, "ctl.sock");
  ::setenv("RUNTIME_DIRECTORY", "", 1);
  EXPECT_EQ(std::get<Options>(parse({}, err)).sock, "ctl.sock");
  ::unsetenv("RUNTIME_DIRECTORY");
}

TEST(Flags, StateDirectoryAndResume) {
  struct Case {
    const char* env;  // STATE_DIRECTORY, unset when null
    std::vector<std::string> args;
    std::string state;
    bool resume;
  } cases[] = {
      {nullptr, {}, "/var/lib/korvidvpn", true},
      {"/var/lib/korvidvpn/alice", {}, "/var/lib/korvidvpn/alice", true},
      // Only the first of several directories is the daemon's.
      {"/var/lib/a:/var/lib/b", {"-resume=false"}, "/var/lib/a", false},
      {"", {"-state", "/tmp/s", "-resume=0"}, "/tmp/s", false},
      {"/var/lib/a", {"--state=/tmp/s", "-resume"}, "/tmp/s", true},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("STATE_DIRECTORY", c.env, 1);
    } else {
      ::unsetenv("STATE_DIRECTORY");
    }
    std::string err;
    auto got = parse(c.args, err);
    ASSERT_TRUE(std::holds_alternative<Options>(got)) << err;
    EXPECT_EQ(std::get<Options>(got).state, c.state);
    EXPECT_EQ(std::get<Options>(got).resume, c.resume);
  }
  ::unsetenv("STATE_DIRECTORY");
  std::string err;
  EXPECT_EQ(std::get<int>(parse({"-resume=maybe"}, err)), 2);
  EXPECT_TRUE(err.starts_with("invalid boolean value \"maybe\" for -resume: parse error\n")) << err;
}

TEST(Flags, UnknownFlagPrintsUsageAndExits2) {
  ::unsetenv("RUNTIME_DIRECTORY");
  ::unsetenv("STATE_DIRECTORY");
  const std::string usage =
      "Usage of korvidd:\n"
      "  -geo string\n"
      "    \tdir with geoip.dat and geosite.dat (default \"/opt/korvidvpn/geo\")\n"
      "  -net-commands\n"
      "    \trun ip and nft for routing and the firewall instead of doing it in-process\n"
      "  -resume\n"
      "    \tstart the tunnel of the last start again at start-up (default true)\n"
      "  -sock string\n"
      "    \tcontrol socket (default \"ctl.sock\")\n"
      "  -state string\n"
      "    \tdir for the tunnel to resume and the lockdown setting (default \"/var/lib/korvidvpn\")\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-sock=/a", "--verbose=1"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-sock"}, 2, "flag needs an argument: -sock\n" + usage},
      {{"---sock"}, 2, "bad flag syntax: ---sock\n" + usage},
      {{"-net-commands=yes"}, 2, "invalid boolean value \"yes\" for -net-commands: parse error\n" + usage},
      {{"-net-commands="}, 2, "invalid boolean value \"\" for -net-commands: parse error\n" + usage},
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = parse(c.args, err);
    ASSERT_TRUE(std::holds_alternative<int>(got));
    EXPECT_EQ(std::get<int>(got), c.code);
    EXPECT_EQ(err, c.err);
  }
}

TEST(Flags, CleanPath) {
  std::pair<std::string, std::string> cases[] = {
      {"", "."}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../x/", "../x"}, {"/", "/"}, {"ctl.sock", "ctl.sock"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << in;
}
