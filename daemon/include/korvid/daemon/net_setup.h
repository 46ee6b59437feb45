#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include "korvid/common/types.h"

namespace korvid::daemon {

/// The one number used as routing table and as socket/firewall mark.
inline constexpr int kMark = 1996;
inline constexpr std::size_t kMaxBypass = 1024;

/// An IP network with its host bits cleared and no IPv6 zone.
struct BypassPrefix {
  bool v4 = false;  // a plain IPv4 prefix (IPv4-mapped IPv6 ones are not)
  std::array<std::uint8_t, 16> bytes{};
  int bits = 0;
  /// Canonical text: 10.0.0.0/8, 2001:db8::/32, ::ffff:1.2.3.4/128.
  std::string text() const;
};

/// Checks and normalises the networks the user excluded from the tunnel.
Result<std::vector<BypassPrefix>> parseBypass(const std::vector<std::string>& list);

/// Carries out one `ip` or `nft` command: in-process (netlinkRunner, the
/// daemon's default), by running the program (`run` of command.h), or a
/// recorder in tests.
using CommandRunner = std::function<Result<void>(std::string_view input, const std::vector<std::string>& args)>;

/// The firewall table loaded with `nft -f -` (the same text in-process).
const std::string& nftRuleset();

/// How setupNet finds the host.
enum class NetSetup {
  fresh,  // nothing installed (teardownNet ran before)
  renew,  // a restart: the rules at 8900/8901, the kill-switch routes and the
          // firewall table of the running tunnel stay in place throughout
};

/// Installs addresses, table 1996 (the route through korvid0 and, beneath it,
/// a route that refuses everything, so that traffic never falls back to the
/// main table while a tunnel is installed), the rules at 8899..8901 and the
/// firewall table. Stops at the first failing command and returns its error.
/// Without an IPv6 address on the device IPv6 is refused through table 1996.
Result<void> setupNet(const std::vector<BypassPrefix>& prefixes, const CommandRunner& runner,
                      NetSetup mode = NetSetup::fresh);

/// Removes everything setupNet installs, and every earlier copy of it.
void teardownNet(const CommandRunner& runner);

}  // namespace korvid::daemon
