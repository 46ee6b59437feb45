#include "korvid/daemon/net_setup.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "korvid/common/ip.h"
#include "korvid/daemon/command.h"
#include "korvid/daemon/quote_text.h"

namespace korvid::daemon {

namespace {

const std::string kMarkText = std::to_string(kMark);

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

std::string lockRuleset(bool allowLan) {
  // Both chains share one list of exceptions: forwarded traffic (containers, a shared
  // connection) must not leave in the clear either.
  std::string allowed =
      "\t\toifname \"lo\" accept\n"
      "\t\tmeta mark " +
      kMarkText +
      " accept\n"
      "\t\toifname \"korvid0\" accept\n"
      "\t\tudp sport 68 udp dport 67 accept\n"
      "\t\tudp sport 546 udp dport 547 accept\n"
      "\t\ticmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  if (allowLan) {
    allowed +=
        "\t\tip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, "
        "255.255.255.255 } accept\n"
        "\t\tip6 daddr { fc00::/7, fe80::/10, ff00::/8 } accept\n";
  }
  std::string t =
      "table inet korvidvpn_lock\n"
      "delete table inet korvidvpn_lock\n"
      "table inet korvidvpn_lock {\n";
  for (const char* hook : {"output", "forward"}) {
    t += std::string("\tchain ") + hook + " {\n\t\ttype filter hook " + hook + " priority 0; policy drop;\n";
    t += allowed;
    // What the tunnel brings back for a container or a shared connection.
    if (std::string_view(hook) == "forward") t += "\t\tiifname \"korvid0\" accept\n";
    t += "\t}\n";
  }
  t += "}\n";
  return t;
}

std::string nftInput(const NetOp& op) {
  if (const auto* load = std::get_if<netop::NftLoad>(&op)) return load->ruleset;
  if (const auto* lock = std::get_if<netop::LockLoad>(&op)) return lockRuleset(lock->allowLan);
  // Adding the empty table first makes the removal succeed when there is nothing to remove.
  if (std::holds_alternative<netop::LockDelete>(op)) {
    return "table inet korvidvpn_lock\ndelete table inet korvidvpn_lock\n";
  }
  return {};
}

namespace {

std::string prefixText(const IpPrefix& p) {
  return formatIp(p.address) + "/" + std::to_string(p.bits);
}

IpPrefix prefixOf(const BypassPrefix& b) {
  IpPrefix p;
  p.address.family = b.v4 ? AF_INET : AF_INET6;
  p.address.bytes = b.bytes;
  p.bits = b.bits;
  return p;
}

IpPrefix literalPrefix(std::string_view text) {
  return *parseCidr(text);
}

std::string tableText(std::uint32_t table) {
  return table == kMainTable ? "main" : std::to_string(table);
}

// "ip", then -4 or -6 when the operation names a family.
std::vector<std::string> ipWords(IpFamily family) {
  std::vector<std::string> out{"ip"};
  if (family != IpFamily::any) out.push_back(family == IpFamily::v4 ? "-4" : "-6");
  return out;
}

template <typename... Words>
std::vector<std::string> with(std::vector<std::string> out, Words&&... words) {
  (out.push_back(std::forward<Words>(words)), ...);
  return out;
}

struct Line {
  std::vector<std::string> operator()(const netop::AddrAdd& op) const {
    return with(ipWords(op.family), "addr", "add", prefixText(op.local), "dev", op.device);
  }
  std::vector<std::string> operator()(const netop::RouteAddDefault& op) const {
    return with(ipWords(op.family), "route", "add", "default", "dev", op.device, "table", tableText(op.table));
  }
  std::vector<std::string> operator()(const netop::RouteRefuseDefault& op) const {
    const char* kind = op.kind == netop::RouteRefuseDefault::Kind::unreachable ? "unreachable" : "prohibit";
    return with(ipWords(op.family), "route", "replace", kind, "default", "metric", std::to_string(op.metric), "table",
                tableText(op.table));
  }
  std::vector<std::string> operator()(const netop::RouteDelDefault& op) const {
    return with(ipWords(op.family), "route", "del", "default", "table", tableText(op.table));
  }
  std::vector<std::string> operator()(const netop::RouteFlush& op) const {
    return with(ipWords(op.family), "route", "flush", "table", tableText(op.table));
  }
  std::vector<std::string> operator()(const netop::RuleAdd& op) const {
    auto out = with(ipWords(op.family), "rule", "add");
    if (op.invert) out.push_back("not");
    if (op.to) out = with(std::move(out), "to", prefixText(*op.to));
    if (op.fwmark) out = with(std::move(out), "fwmark", std::to_string(*op.fwmark));
    out = with(std::move(out), "table", tableText(op.table));
    if (op.suppressPrefixLength) {
      out = with(std::move(out), "suppress_prefixlength", std::to_string(*op.suppressPrefixLength));
    }
    return with(std::move(out), "priority", std::to_string(op.priority));
  }
  std::vector<std::string> operator()(const netop::RuleDel& op) const {
    return with(ipWords(op.family), "rule", "del", "priority", std::to_string(op.priority));
  }
  std::vector<std::string> operator()(const netop::NftLoad&) const { return {"nft", "-f", "-"}; }
  std::vector<std::string> operator()(const netop::NftDeleteTable&) const {
    return {"nft", "delete", "table", "inet", "korvidvpn"};
  }
  std::vector<std::string> operator()(const netop::LockLoad&) const { return {"nft", "-f", "-"}; }
  std::vector<std::string> operator()(const netop::LockDelete&) const { return {"nft", "-f", "-"}; }
};

constexpr std::uint32_t kTable = kMark;
// Below every route a tunnel installs (IPv4 0, IPv6 1024).
constexpr std::uint32_t kKillSwitchMetric = 4294967295u;
constexpr std::uint32_t kBypassPriority = 8899;
const char* const kDevice = "korvid0";

}  // namespace

std::vector<std::string> commandLine(const NetOp& op) {
  return std::visit(Line{}, op);
}

NetRunner programRunner() {
  return [](const NetOp& op) { return run(nftInput(op), commandLine(op)); };
}

Result<void> setupNet(const std::vector<BypassPrefix>& prefixes, const NetRunner& runner, NetSetup mode) {
  using netop::RouteRefuseDefault;
  const bool renew = mode == NetSetup::renew;
  auto commonRules = [&](IpFamily family) -> Result<void> {
    netop::RuleAdd suppress{.family = family, .table = kMainTable, .suppressPrefixLength = 0, .priority = 8900};
    if (auto ok = runner(suppress); !ok) return ok;
    netop::RuleAdd unmarked{.family = family, .invert = true, .fwmark = kMark, .table = kTable, .priority = 8901};
    return runner(unmarked);
  };
  // The kill switch: the last route of table 1996, not tied to the device. When
  // korvid0 goes away (the daemon killed, the engine swapped on a restart) its
  // own default route goes with it, and unmarked traffic meets this one instead
  // of falling through to the main table's default route in the clear.
  auto failClosed = [&](IpFamily family, RouteRefuseDefault::Kind kind) {
    return runner(RouteRefuseDefault{.family = family, .kind = kind, .metric = kKillSwitchMetric, .table = kTable});
  };
  // Bypass rules are the one part of the rules a restart may change.
  auto dropBypass = [&](IpFamily family) {
    for (int i = 0; i < 8192; ++i) {
      if (!runner(netop::RuleDel{.family = family, .priority = kBypassPriority})) break;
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
  auto bypassRule = [&](IpFamily family, const BypassPrefix& p) {
    return runner(
        netop::RuleAdd{.family = family, .to = prefixOf(p), .table = kMainTable, .priority = kBypassPriority});
  };

  if (auto ok = runner(netop::AddrAdd{.local = literalPrefix("172.19.0.1/30"), .device = kDevice}); !ok) return ok;
  if (auto ok = runner(netop::RouteAddDefault{.device = kDevice, .table = kTable}); !ok) return ok;
  if (auto ok = failClosed(IpFamily::any, RouteRefuseDefault::Kind::unreachable); !ok) return ok;
  if (renew) dropBypass(IpFamily::v4);
  for (const auto& p : prefixes) {
    if (!p.v4 || !firstTime(p.text())) continue;
    if (auto ok = bypassRule(IpFamily::any, p); !ok) return ok;
  }
  if (!renew) {
    if (auto ok = commonRules(IpFamily::any); !ok) return ok;
  }

  // Without an IPv6 address (IPv6 disabled on the host or on the device) the
  // tunnel cannot carry IPv6, and IPv6 is refused rather than left to the main
  // table. Only a host without IPv6 routing at all gets no IPv6 rules.
  bool v6 = static_cast<bool>(
      runner(netop::AddrAdd{.family = IpFamily::v6, .local = literalPrefix("fd00:dec::1/126"), .device = kDevice}));
  if (v6) {
    if (auto ok = runner(netop::RouteAddDefault{.family = IpFamily::v6, .device = kDevice, .table = kTable}); !ok) {
      return ok;
    }
  }
  if (auto ok =
          failClosed(IpFamily::v6, v6 ? RouteRefuseDefault::Kind::unreachable : RouteRefuseDefault::Kind::prohibit);
      ok) {
    if (renew) dropBypass(IpFamily::v6);
    for (const auto& p : prefixes) {
      if (p.v4 || !firstTime(p.text())) continue;
      if (auto ok = bypassRule(IpFamily::v6, p); !ok) return ok;
    }
    if (!renew) {
      if (auto ok = commonRules(IpFamily::v6); !ok) return ok;
    }
  } else if (v6) {
    return ok;
  }
  // On a renewal the firewall table is already loaded, and it never changes.
  if (renew) return {};
  return runner(netop::NftLoad{nftRuleset()});
}

void teardownNet(const NetRunner& runner) {
  (void)runner(netop::NftDeleteTable{});
  for (IpFamily family : {IpFamily::v4, IpFamily::v6}) {
    for (std::uint32_t priority : {8899u, 8900u, 8901u}) {
      // Each call removes one rule; a bound keeps a broken `ip` from spinning forever.
      for (int i = 0; i < 8192; ++i) {
        if (!runner(netop::RuleDel{.family = family, .priority = priority})) break;
      }
    }
    (void)runner(netop::RouteFlush{.family = family, .table = kTable});
    // IPv6 flushing leaves unreachable and prohibit routes (the kill switch) behind.
    for (int i = 0; i < 16; ++i) {
      if (!runner(netop::RouteDelDefault{.family = family, .table = kTable})) break;
    }
  }
}

}  // namespace korvid::daemon
