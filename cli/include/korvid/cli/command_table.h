#pragma once

#include <array>
#include <string>
#include <string_view>

namespace korvid::cli {

/// One korvidctl command as its usage text and dispatch know it.
struct CommandInfo {
  std::string_view name;
  /// What follows "korvidctl " in the usage text.
  std::string_view synopsis;
  /// The command drives the app's state object (daemon, subscription, account).
  bool state;
  /// Anything after the name is refused before any work.
  bool noArguments = false;
  /// --json prints the result as one JSON object or list instead (the one argument a
  /// `noArguments` command then takes).
  bool json = false;
};

/// Every command, in the order the usage text lists them.
inline constexpr std::array<CommandInfo, 17> kCommandTable = {{
    {"parse", "parse [--json] [--headers FILE]   < subscription body or links", false, false, true},
    {"tunnel-config", "tunnel-config [--exclude-net CIDR]... [--exclude-process NAME]...   < profile configuration",
     false},
    {"status", "[--socket PATH] status [--json]", true, false, true},
    {"connect", "connect [NAME|auto]", true},
    {"watch",
     "watch [--json] [NAME|auto]   (stays in the foreground keeping the tunnel healthy; a line per change: "
     "connected NAME, stalled NAME, failover FROM -> TO, off; with --json an object such as "
     "{\"event\":\"failover\",\"from\":\"A\",\"to\":\"B\"})",
     true},
    {"disconnect", "disconnect", true, true},
    {"lockdown", "lockdown on|off [--no-lan]   (block traffic outside the tunnel while it is down)", true},
    {"servers", "servers [--json]", true, false, true},
    {"probe", "probe", true, true},
    {"import", "import [--yes] URL   (or - to read it from standard input)", true},
    {"add", "add LINK...   (or - to read links from standard input)", true},
    {"remove", "remove NAME", true},
    {"refresh", "refresh", true, true},
    {"speedtest", "speedtest [--json]", true, true, true},
    {"login", "login [EMAIL]   (password from the terminal or standard input)", true},
    {"logout", "logout", true, true},
    {"account", "account [--json]", true, true, true},
}};

/// The command of that name, or null.
const CommandInfo* findCommand(std::string_view name);

/// The usage lines of the state commands (`state`) or of the others, each "       korvidctl
/// <synopsis>"; with `first`, the first line begins "usage: korvidctl" instead.
std::string usageLines(bool state, bool first);

}  // namespace korvid::cli
