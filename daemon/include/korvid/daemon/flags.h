#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace korvid::daemon {

struct Options {
  std::string sock;
  std::string geo = "/opt/korvidvpn/geo";
  // Routing and firewall through the ip and nft programs instead of in-process:
  // for comparing the two and for hosts where the in-process way fails.
  bool netCommands = false;
  // Where the tunnel to resume and the lockdown setting are kept: $STATE_DIRECTORY when the
  // service manager made one.
  std::string state = "/var/lib/korvidvpn";
  // Start the saved tunnel again at start-up.
  bool resume = true;
};

/// Parses "-flag value", "-flag=value" (one or two dashes); a boolean flag
/// stands alone or takes "=true"/"=false" (and the other spellings Go accepts). On a bad or
/// unknown flag, prints the message and the usage to `err` and returns the
/// exit status (2; 0 for -h/-help).
std::variant<Options, int> parseFlags(int argc, char** argv, std::string& err);

/// Lexically cleans a path the usual way ("a//b/./c/.." becomes "a/b").
std::string cleanPath(std::string_view path);

}  // namespace korvid::daemon
