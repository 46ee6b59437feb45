#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "korvid/common/ip.h"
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

/// The host changes setupNet and teardownNet make, one kernel request (or
/// one nft transaction) each. Families follow ip's -4/-6; `any` is neither
/// flag, the family of the prefix (IPv4 when there is none).
enum class IpFamily { any, v4, v6 };

namespace netop {

/// ip [-4|-6] addr add PREFIX dev DEVICE
struct AddrAdd {
  IpFamily family = IpFamily::any;
  IpPrefix local;
  std::string device;
};
/// ip [-4|-6] route add default dev DEVICE table TABLE
struct RouteAddDefault {
  IpFamily family = IpFamily::any;
  std::string device;
  std::uint32_t table = 0;
};
/// ip [-4|-6] route replace unreachable|prohibit default metric METRIC table TABLE
struct RouteRefuseDefault {
  enum class Kind { unreachable, prohibit };
  IpFamily family = IpFamily::any;
  Kind kind = Kind::unreachable;
  std::uint32_t metric = 0;
  std::uint32_t table = 0;
};
/// ip -4|-6 route del default table TABLE (one route a call)
struct RouteDelDefault {
  IpFamily family = IpFamily::v4;
  std::uint32_t table = 0;
};
/// ip -4|-6 route flush table TABLE
struct RouteFlush {
  IpFamily family = IpFamily::v4;
  std::uint32_t table = 0;
};
/// ip [-4|-6] rule add [not] [to PREFIX] [fwmark MARK] table TABLE
///   [suppress_prefixlength N] priority PRIORITY
struct RuleAdd {
  IpFamily family = IpFamily::any;
  bool invert = false;
  std::optional<IpPrefix> to{};
  std::optional<std::uint32_t> fwmark{};
  std::uint32_t table = 0;  ///< kMainTable for the main table
  std::optional<std::uint32_t> suppressPrefixLength{};
  std::uint32_t priority = 0;
};
/// ip -4|-6 rule del priority PRIORITY (one rule a call)
struct RuleDel {
  IpFamily family = IpFamily::v4;
  std::uint32_t priority = 0;
};
/// nft -f - with the ruleset on standard input
struct NftLoad {
  std::string ruleset;
};
/// nft delete table inet korvidvpn
struct NftDeleteTable {};
/// nft -f - with the lockdown table (lockRuleset), which replaces an earlier copy in the same
/// transaction: there is no moment without it.
struct LockLoad {
  bool allowLan = true;
};
/// nft -f - removing the lockdown table, whether it is there or not.
struct LockDelete {};

}  // namespace netop

inline constexpr std::uint32_t kMainTable = 254;

using NetOp = std::variant<netop::AddrAdd, netop::RouteAddDefault, netop::RouteRefuseDefault, netop::RouteDelDefault,
                           netop::RouteFlush, netop::RuleAdd, netop::RuleDel, netop::NftLoad, netop::NftDeleteTable,
                           netop::LockLoad, netop::LockDelete>;

/// The ip or nft command line that makes the same change: what
/// `korvidd -net-commands` runs, and how every failure names the operation.
std::vector<std::string> commandLine(const NetOp& op);

/// Carries out one operation: in-process (netlinkRunner, the daemon's
/// default), through the ip and nft programs (programRunner), or a recorder in
/// tests. A failure reads like the program's: "COMMAND LINE: exit status 2: …".
using NetRunner = std::function<Result<void>(const NetOp& op)>;

/// Runs each operation's command line with `run` (command.h), the ruleset on
/// nft's standard input.
NetRunner programRunner();

/// The firewall table loaded with `nft -f -` (the same text in-process).
const std::string& nftRuleset();

/// The lockdown table `inet korvidvpn_lock`: output and forward drop all but loopback, the
/// daemon's marked sockets, korvid0, DHCP and IPv6 neighbour discovery, and with `allowLan`
/// the private, link-local and multicast ranges. Kept apart from the tunnel's table, which
/// every stop and start-up clean-up removes.
std::string lockRuleset(bool allowLan);

/// What an nft operation reads on standard input (the ruleset); empty for the others.
std::string nftInput(const NetOp& op);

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
Result<void> setupNet(const std::vector<BypassPrefix>& prefixes, const NetRunner& runner,
                      NetSetup mode = NetSetup::fresh);

/// Removes everything setupNet installs, and every earlier copy of it.
void teardownNet(const NetRunner& runner);

}  // namespace korvid::daemon
