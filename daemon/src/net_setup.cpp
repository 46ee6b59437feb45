#include "korvid/daemon/net_setup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "korvid/common/ip.h"
#include "korvid/daemon/quote_text.h"

namespace korvid::daemon {

namespace {

const std::string kMarkText = std::to_string(kMark);
// Below every route a tunnel installs (IPv4 0, IPv6 1024).
const std::string kKillSwitchMetric = "4294967295";

// An address as a prefix of its full length. An IPv6 zone is dropped: the
// route it becomes leaves through whichever interface reaches it.
std::optional<IpPrefix> parseBareAddress(std::string_view s) {
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size() || s.find(':') == std::string_view::npos) return std::nullopt;
    s = s.substr(0, pct);
  }
  return parseCidr(s);
}

}  // namespace

std::string BypassPrefix::text() const {
  IpAddress addr;
  addr.family = v4 ? AF_INET : AF_INET6;
  addr.bytes = bytes;
  return formatIp(addr) + "/" + std::to_string(bits);
}

Result<std::vector<BypassPrefix>> parseBypass(const std::vector<std::string>& list) {
  if (list.size() > kMaxBypass) {
    return std::unexpected(Error{"too many bypass networks: " + std::to_string(list.size())});
  }
  std::vector<BypassPrefix> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    bool withLength = entry.find('/') != std::string::npos;
    auto prefix = withLength ? parseCidr(entry) : parseBareAddress(entry);
    if (!prefix) return std::unexpected(Error{"bad bypass network " + quoteText(entry)});
    clearHostBits(*prefix);
    BypassPrefix p;
    p.v4 = prefix->address.family == AF_INET;
    p.bytes = prefix->address.bytes;
    p.bits = prefix->bits;
    out.push_back(p);
  }
  return out;
}

const std::string& nftRuleset() {
  static const std::string ruleset = [] {
    std::string t =
        "table inet korvidvpn {\n"
        "\tchain output {\n"
        "\t\ttype nat hook output priority -100; policy accept;\n"
        "\t\tmeta mark @MARK@ return\n"
        "\t\tip daddr 127.0.0.0/8 return\n"
        "\t\tudp dport 53 dnat ip to 1.1.1.1\n"
        "\t\ttcp dport 53 dnat ip to 1.1.1.1\n"
        "\t}\n"
        "\tchain output_dns6 {\n"
        "\t\ttype filter hook output priority 0; policy accept;\n"
        "\t\tmeta mark @MARK@ return\n"
        "\t\tip6 daddr ::1 return\n"
        "\t\tmeta nfproto ipv6 udp dport 53 reject\n"
        "\t\tmeta nfproto ipv6 tcp dport 53 reject with tcp reset\n"
        "\t}\n"
        "}\n";
    for (auto pos = t.find("@MARK@"); pos != std::string::npos; pos = t.find("@MARK@")) {
      t.replace(pos, 6, kMarkText);
    }
    return t;
  }();
  return ruleset;
}

Result<void> setupNet(const std::vector<BypassPrefix>& prefixes, const CommandRunner& runner, NetSetup mode) {
  using Args = std::vector<std::string>;
  const std::string tun = "korvid0";
  const bool renew = mode == NetSetup::renew;
  auto ip = [&](Args args) {
    args.insert(args.begin(), "ip");
    return runner("", args);
  };
  auto commonRules = [&](Args family) -> Result<void> {
    const Args table[] = {
        {"rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "8900"},
        {"rule", "add", "not", "fwmark", kMarkText, "table", kMarkText, "priority", "8901"},
    };
    for (const auto& row : table) {
      Args args = family;
      args.insert(args.end(), row.begin(), row.end());
      if (auto ok = ip(args); !ok) return ok;
    }
    return {};
  };
  // The kill switch: the last route of table 1996, not tied to the device. When
  // korvid0 goes away (the daemon killed, the engine swapped on a restart) its
  // own default route goes with it, and unmarked traffic meets this one instead
  // of falling through to the main table's default route in the clear.
  auto failClosed = [&](Args family, const char* type) {
    Args args = std::move(family);
    for (std::string a : {"route", "replace", type, "default", "metric"}) args.push_back(a);
    for (const std::string& a : {kKillSwitchMetric, std::string("table"), kMarkText}) args.push_back(a);
    return ip(args);
  };
  // Bypass rules are the one part of the rules a restart may change.
  auto dropBypass = [&](const char* family) {
    for (int i = 0; i < 8192; ++i) {
      if (!runner("", {"ip", family, "rule", "del", "priority", "8899"})) break;
    }
  };

  // The kernel refuses a second identical rule ("File exists"), so a prefix
  // listed twice (or twice after normalising: 10.1.2.3/8 and 10.0.0.0/8)
  // gets one rule instead of failing the whole start.
  std::vector<std::string> done;
  auto firstTime = [&](const std::string& text) {
    if (std::find(done.begin(), done.end(), text) != done.end()) return false;
    done.push_back(text);
    return true;
  };

  if (auto ok = ip({"addr", "add", "172.19.0.1/30", "dev", tun}); !ok) return ok;
  if (auto ok = ip({"route", "add", "default", "dev", tun, "table", kMarkText}); !ok) return ok;
  if (auto ok = failClosed({}, "unreachable"); !ok) return ok;
  if (renew) dropBypass("-4");
  for (const auto& p : prefixes) {
    if (!p.v4 || !firstTime(p.text())) continue;
    if (auto ok = ip({"rule", "add", "to", p.text(), "table", "main", "priority", "8899"}); !ok) return ok;
  }
  if (!renew) {
    if (auto ok = commonRules({}); !ok) return ok;
  }

  // Without an IPv6 address (IPv6 disabled on the host or on the device) the
  // tunnel cannot carry IPv6, and IPv6 is refused rather than left to the main
  // table. Only a host without IPv6 routing at all gets no IPv6 rules.
  bool v6 = static_cast<bool>(ip({"-6", "addr", "add", "fd00:dec::1/126", "dev", tun}));
  if (v6) {
    if (auto ok = ip({"-6", "route", "add", "default", "dev", tun, "table", kMarkText}); !ok) return ok;
  }
  if (auto ok = failClosed({"-6"}, v6 ? "unreachable" : "prohibit"); ok) {
    if (renew) dropBypass("-6");
    for (const auto& p : prefixes) {
      if (p.v4 || !firstTime(p.text())) continue;
      if (auto ok = ip({"-6", "rule", "add", "to", p.text(), "table", "main", "priority", "8899"}); !ok) {
        return ok;
      }
    }
    if (!renew) {
      if (auto ok = commonRules({"-6"}); !ok) return ok;
    }
  } else if (v6) {
    return ok;
  }
  // On a renewal the firewall table is already loaded, and it never changes.
  if (renew) return {};
  return runner(nftRuleset(), {"nft", "-f", "-"});
}

void teardownNet(const CommandRunner& runner) {
  (void)runner("", {"nft", "delete", "table", "inet", "korvidvpn"});
  for (const char* family : {"-4", "-6"}) {
    for (const char* priority : {"8899", "8900", "8901"}) {
      // Each call removes one rule; a bound keeps a broken `ip` from spinning forever.
      for (int i = 0; i < 8192; ++i) {
        if (!runner("", {"ip", family, "rule", "del", "priority", priority})) break;
      }
    }
    (void)runner("", {"ip", family, "route", "flush", "table", kMarkText});
    // IPv6 flushing leaves unreachable and prohibit routes (the kill switch) behind.
    for (int i = 0; i < 16; ++i) {
      if (!runner("", {"ip", family, "route", "del", "default", "table", kMarkText})) break;
    }
  }
}

}  // namespace korvid::daemon
