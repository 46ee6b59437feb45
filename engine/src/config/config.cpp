#include "config/config.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "config/json_read.h"
#include "config/proxy_config.h"
#include "korvid/common/ip.h"
#include "korvid/common/text.h"

namespace korvid::engine::config {

namespace {

using namespace json_read;

#define KORVID_TRY(var, expr)                                \
  auto var##Result = (expr);                                 \
  if (!var##Result) return std::unexpected(var##Result.error()); \
  auto& var = *var##Result

bool isTrue(const json& obj, const char* key) {
  const json* v = find(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

bool nonEmpty(const json& obj, const char* key) {
  const json* v = find(obj, key);
  return v && !v->empty() && !(v->is_boolean() && !v->get<bool>());
}

std::optional<std::uint16_t> parsePortNumber(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A JSON value that is either one text or a list of texts; other kinds are
// refused so that a typo never widens a rule silently.
Result<std::vector<std::string>> stringList(const json& v, const std::string& what) {
  std::vector<std::string> out;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
    return out;
  }
  if (!v.is_array()) return std::unexpected(refuse(what + " must be a text or a list of texts"));
  for (const auto& e : v) {
    if (!e.is_string()) return std::unexpected(refuse(what + " must be a list of texts"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<PortRange>> portsOf(const json& v, const std::string& what) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 65535) return std::unexpected(refuse(what + ": bad port"));
    return std::vector<PortRange>{{static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n)}};
  }
  if (v.is_string()) {
    if (auto p = parsePortList(v.get<std::string>())) return *p;
  }
  return std::unexpected(refuse(what + ": bad port " + v.dump()));
}

Result<Sniffing> parseSniffing(const json& s) {
  Sniffing out;
  if (!s.is_object()) return out;
  out.enabled = isTrue(s, "enabled");
  out.routeOnly = isTrue(s, "routeOnly");
  if (const json* d = find(s, "destOverride")) {
    KORVID_TRY(list, stringList(*d, "sniffing.destOverride"));
    for (const auto& p : list) {
      if (p == "http") out.http = true;
      else if (p == "tls") out.tls = true;
      else if (p == "quic") out.quic = true;
      else if (p == "fakedns" || p == "fakedns+others") {
        return std::unexpected(refuse("sniffing: destOverride \"" + p + "\" is not supported"));
      }
      // Other names ("bittorrent") only classify traffic; nothing to override.
    }
  }
  if (const json* ex = find(s, "domainsExcluded")) {
    KORVID_TRY(list, stringList(*ex, "sniffing.domainsExcluded"));
    out.domainsExcluded = list;
  }
  return out;
}

Result<Inbound> parseInbound(const json& in, std::size_t index) {
  if (!in.is_object()) return std::unexpected(refuse("inbound " + std::to_string(index) + " is not an object"));
  Inbound out;
  out.tag = stringOr(in, "tag");
  out.protocol = stringOr(in, "protocol");
  const json* settings = find(in, "settings");
  if (out.protocol == "tun") {
    if (settings && settings->is_object()) {
      out.tun.name = stringOr(*settings, "name");
      if (const json* mtu = find(*settings, "MTU")) {
        if (!mtu->is_number_integer() || mtu->get<std::int64_t>() < 576 || mtu->get<std::int64_t>() > 65535) {
          return std::unexpected(refuse("tun inbound: MTU must be an integer from 576 to 65535"));
        }
        out.tun.mtu = mtu->get<int>();
      }
    }
    if (out.tun.name.empty() || out.tun.name.size() >= 16 || out.tun.name.find('/') != std::string::npos) {
      return std::unexpected(refuse("tun inbound: settings.name must be a device name of 1 to 15 characters"));
    }
  } else if (out.protocol == "socks") {
    out.listen = stringOr(in, "listen", "127.0.0.1");
    if (!parseIpLiteral(out.listen)) {
      return std::unexpected(refuse("socks inbound: listen \"" + out.listen + "\" is not an IP address"));
    }
    const json* port = find(in, "port");
    if (!port) return std::unexpected(refuse("socks inbound: port is missing"));
    KORVID_TRY(ports, portsOf(*port, "socks inbound"));
    if (ports.size() != 1 || ports[0].from != ports[0].to) {
      return std::unexpected(refuse("socks inbound: port must be a single port"));
    }
    out.port = ports[0].from;
    if (settings && settings->is_object()) {
      out.udp = isTrue(*settings, "udp");
      std::string auth = stringOr(*settings, "auth", "noauth");
      // Accounts would have to be checked on every connection; a listener
      // that silently let everyone in instead is worse than none.
      if (auth != "noauth") {
        return std::unexpected(refuse("socks inbound: auth \"" + auth + "\" is not supported"));
      }
    }
  } else {
    return std::unexpected(refuse("inbound protocol \"" + out.protocol + "\" is not supported"));
  }
  if (const json* s = find(in, "sniffing")) {
    KORVID_TRY(sniff, parseSniffing(*s));
    out.sniffing = sniff;
  }
  if (const json* ss = find(in, "streamSettings"); ss && ss->is_object()) {
    std::string security = stringOr(*ss, "security", "none");
    if (security != "none" && !security.empty()) {
      return std::unexpected(refuse("inbound security \"" + security + "\" is not supported"));
    }
  }
  return out;
}

Result<Outbound> parseOutbound(const json& ob, std::size_t index) {
  if (!ob.is_object()) return std::unexpected(refuse("outbound " + std::to_string(index) + " is not an object"));
  Outbound out;
  out.tag = stringOr(ob, "tag");
  out.protocol = stringOr(ob, "protocol");
  if (isProxyProtocol(out.protocol)) {
    auto proxy = parseProxySettings(ob, out.protocol);
    if (!proxy) {
      // A configuration has many servers: say which one.
      const std::string who = out.tag.empty() ? std::to_string(index) : "\"" + out.tag + "\"";
      return std::unexpected(refuse("outbound " + who + ": " + proxy.error().message));
    }
    out.proxy = std::make_shared<const outbound::ProxySettings>(std::move(*proxy));
    out.kind = OutboundKind::proxy;
  } else if (out.protocol == "blackhole") {
    out.kind = OutboundKind::blackhole;
  } else if (out.protocol == "dns") {
    out.kind = OutboundKind::dns;
  } else if (out.protocol != "freedom") {
    return std::unexpected(refuse("outbound protocol \"" + out.protocol + "\" is not supported"));
  }
  // Transport layers and chaining change where bytes go; until they exist a
  // configuration that asks for them is refused rather than silently ignored.
  if (const json* ss = find(ob, "streamSettings"); ss && ss->is_object() && !out.proxy) {
    std::string network = stringOr(*ss, "network", "tcp");
    std::string security = stringOr(*ss, "security", "none");
    if (network != "tcp" && network != "raw") {
      return std::unexpected(refuse("transport \"" + network + "\" is not supported"));
    }
    if (security != "none" && !security.empty()) {
      return std::unexpected(refuse("security \"" + security + "\" is not supported"));
    }
    if (const json* so = find(*ss, "sockopt"); so && nonEmpty(*so, "dialerProxy")) {
      return std::unexpected(refuse("sockopt dialerProxy is not supported"));
    }
  }
  if (find(ob, "proxySettings")) return std::unexpected(refuse("outbound proxySettings are not supported"));
  if (const json* mux = find(ob, "mux"); mux && isTrue(*mux, "enabled")) {
    return std::unexpected(refuse("outbound mux is not supported"));
  }
  const json* settings = find(ob, "settings");
  if (out.kind == OutboundKind::freedom && settings && settings->is_object()) {
    std::string strategy = stringOr(*settings, "domainStrategy", "AsIs");
    if (strategy == "AsIs") out.domainStrategy = DomainStrategy::asIs;
    else if (strategy == "UseIP") out.domainStrategy = DomainStrategy::useIp;
    else if (strategy == "UseIPv4") out.domainStrategy = DomainStrategy::useIpv4;
    else if (strategy == "UseIPv6") out.domainStrategy = DomainStrategy::useIpv6;
    else return std::unexpected(refuse("freedom: domainStrategy \"" + strategy + "\" is not supported"));
    if (const json* r = find(*settings, "redirect")) {
      std::string text = r->is_string() ? r->get<std::string>() : "";
      auto colon = text.rfind(':');
      std::optional<std::uint16_t> port;
      if (colon != std::string::npos) port = parsePortNumber(text.substr(colon + 1));
      if (!port) return std::unexpected(refuse("freedom: bad redirect \"" + text + "\""));
      out.redirectHost = text.substr(0, colon);
      if (out.redirectHost.size() >= 2 && out.redirectHost.front() == '[' && out.redirectHost.back() == ']') {
        out.redirectHost = out.redirectHost.substr(1, out.redirectHost.size() - 2);
      }
      out.redirectPort = *port;
    }
    for (const char* key : {"fragment", "noises"}) {
      if (find(*settings, key)) {
        return std::unexpected(refuse(std::string("freedom setting \"") + key + "\" is not supported"));
      }
    }
  }
  if (out.kind == OutboundKind::dns && settings && settings->is_object()) {
    out.dnsAddress = stringOr(*settings, "address");
    if (!out.dnsAddress.empty() && !parseIpLiteral(out.dnsAddress)) {
      return std::unexpected(refuse("dns outbound: address \"" + out.dnsAddress + "\" is not an IP address"));
    }
    if (const json* p = find(*settings, "port")) {
      KORVID_TRY(ports, portsOf(*p, "dns outbound"));
      if (ports.size() != 1 || ports[0].from != ports[0].to) return std::unexpected(refuse("dns outbound: bad port"));
      out.dnsPort = ports[0].from;
    }
    std::string network = stringOr(*settings, "network", "udp");
    if (network != "udp") {
      return std::unexpected(refuse("dns outbound: network \"" + network + "\" is not supported"));
    }
  }
  if (out.kind == OutboundKind::blackhole && settings && settings->is_object()) {
    if (const json* resp = find(*settings, "response"); resp && resp->is_object()) {
      std::string type = stringOr(*resp, "type", "none");
      if (type == "http") out.blackholeHttp = true;
      else if (type != "none") return std::unexpected(refuse("blackhole: response \"" + type + "\" is not supported"));
    }
  }
  return out;
}

Result<Rule> parseRule(const json& r) {
  if (!r.is_object()) return std::unexpected(refuse("routing: rule is not an object"));
  Rule rule;
  for (const auto& [key, value] : r.items()) {
    if (value.is_null()) continue;
    std::string what = "routing: rule field \"" + key + "\"";
    if (key == "outboundTag") {
      if (!value.is_string()) return std::unexpected(refuse(what + " must be a text"));
      rule.outboundTag = value.get<std::string>();
    } else if (key == "balancerTag") {
      if (!value.is_string()) return std::unexpected(refuse(what + " must be a text"));
      rule.balancerTag = value.get<std::string>();
    } else if (key == "inboundTag") {
      KORVID_TRY(v, stringList(value, what));
      rule.inboundTags = v;
    } else if (key == "network") {
      KORVID_TRY(v, stringList(value, what));
      std::vector<Network> nets;
      for (const auto& entry : v) {
        std::size_t start = 0;
        while (start <= entry.size()) {
          auto comma = entry.find(',', start);
          std::string part = entry.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          std::erase(part, ' ');
          if (part == "tcp") nets.push_back(Network::tcp);
          else if (part == "udp") nets.push_back(Network::udp);
          else if (!part.empty()) return std::unexpected(refuse("routing: unknown network \"" + part + "\""));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
      rule.networks = nets;
    } else if (key == "port") {
      KORVID_TRY(v, portsOf(value, "routing"));
      rule.ports = v;
    } else if (key == "sourcePort") {
      KORVID_TRY(v, portsOf(value, "routing"));
      rule.sourcePorts = v;
    } else if (key == "domain" || key == "domains") {
      KORVID_TRY(v, stringList(value, what));
      rule.domains.insert(rule.domains.end(), v.begin(), v.end());
    } else if (key == "ip") {
      KORVID_TRY(v, stringList(value, what));
      rule.ips = v;
    } else if (key == "source") {
      KORVID_TRY(v, stringList(value, what));
      rule.sourceIps = v;
    } else if (key == "process") {
      KORVID_TRY(v, stringList(value, what));
      rule.processes = v;
    } else if (key == "protocol") {
      KORVID_TRY(v, stringList(value, what));
      rule.protocols = v;
    } else if (key == "user" || key == "attrs" || key == "localIP" || key == "localPort" || key == "vlessRoute") {
      // Conditions we cannot evaluate: ignoring one would make the rule match
      // more than its author meant.
      return std::unexpected(refuse(what + " is not supported"));
    }
    // "type", "ruleTag" and anything unknown carry no condition.
  }
  if (rule.outboundTag.empty() && rule.balancerTag.empty()) {
    return std::unexpected(refuse("routing: rule without outboundTag or balancerTag"));
  }
  return rule;
}

Result<Balancer> parseBalancer(const json& b) {
  if (!b.is_object()) return std::unexpected(refuse("routing: balancer is not an object"));
  Balancer out;
  out.tag = stringOr(b, "tag");
  if (out.tag.empty()) return std::unexpected(refuse("routing: balancer without tag"));
  if (const json* sel = find(b, "selector")) {
    KORVID_TRY(v, stringList(*sel, "routing: balancer selector"));
    out.selector = v;
  }
  out.fallbackTag = stringOr(b, "fallbackTag");
  if (const json* s = find(b, "strategy"); s && s->is_object()) {
    std::string type = stringOr(*s, "type", "random");
    if (type == "random") out.strategy = BalancerStrategy::random;
    else if (type == "roundRobin") out.strategy = BalancerStrategy::roundRobin;
    else return std::unexpected(refuse("routing: balancer strategy \"" + type + "\" is not supported"));
  }
  return out;
}

Result<DnsServer> parseDnsServer(const json& s) {
  DnsServer out;
  std::string address;
  if (s.is_string()) {
    address = s.get<std::string>();
  } else if (s.is_object()) {
    address = stringOr(s, "address");
    if (const json* p = find(s, "port")) {
      KORVID_TRY(ports, portsOf(*p, "dns"));
      if (ports.size() != 1 || ports[0].from != ports[0].to) return std::unexpected(refuse("dns: bad port"));
      out.port = ports[0].from;
    }
    if (const json* d = find(s, "domains")) {
      KORVID_TRY(v, stringList(*d, "dns: domains"));
      out.domains = v;
    }
    out.skipFallback = isTrue(s, "skipFallback");
    if (nonEmpty(s, "expectIPs") || nonEmpty(s, "expectedIPs")) {
      return std::unexpected(refuse("dns: expectIPs is not supported"));
    }
  } else {
    return std::unexpected(refuse("dns: a server must be a text or an object"));
  }
  if (address == "localhost") {
    out.kind = DnsServer::Kind::system;
    return out;
  }
  std::string rest = address;
  if (rest.starts_with("tcp://") || rest.starts_with("tcp+local://")) {
    out.kind = DnsServer::Kind::tcp;
    rest = rest.substr(rest.find("://") + 3);
  } else if (rest.starts_with("udp://")) {
    rest = rest.substr(6);
  } else if (auto scheme = rest.find("://"); scheme != std::string::npos) {
    return std::unexpected(refuse("dns: server scheme \"" + rest.substr(0, scheme) + "\" is not supported"));
  } else if (rest == "fakedns") {
    return std::unexpected(refuse("dns: fakedns is not supported"));
  }
  // host, host:port, [v6]:port
  std::string host = rest;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::unexpected(refuse("dns: bad server \"" + address + "\""));
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::unexpected(refuse("dns: bad server \"" + address + "\""));
      auto p = parsePortNumber(rest.substr(close + 2));
      if (!p) return std::unexpected(refuse("dns: bad server \"" + address + "\""));
      out.port = *p;
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    auto colon = rest.find(':');
    host = rest.substr(0, colon);
    auto p = parsePortNumber(rest.substr(colon + 1));
    if (!p) return std::unexpected(refuse("dns: bad server \"" + address + "\""));
    out.port = *p;
  }
  // Naming the server by host name would need a resolver to find the
  // resolver; only addresses are accepted.
  if (!parseIpLiteral(host)) {
    return std::unexpected(refuse("dns: server \"" + address + "\" is not an IP address"));
  }
  out.host = host;
  return out;
}

Result<Dns> parseDns(const json& d) {
  Dns out;
  if (!d.is_object()) return out;
  if (const json* servers = find(d, "servers")) {
    if (!servers->is_array()) return std::unexpected(refuse("dns: servers must be a list"));
    for (const auto& s : *servers) {
      KORVID_TRY(server, parseDnsServer(s));
      out.servers.push_back(server);
    }
  }
  out.tag = stringOr(d, "tag", "");
  std::string strategy = stringOr(d, "queryStrategy", "UseIP");
  if (strategy == "UseIP") out.queryStrategy = QueryStrategy::useIp;
  else if (strategy == "UseIPv4") out.queryStrategy = QueryStrategy::useIpv4;
  else if (strategy == "UseIPv6") out.queryStrategy = QueryStrategy::useIpv6;
  else return std::unexpected(refuse("dns: queryStrategy \"" + strategy + "\" is not supported"));
  if (const json* hosts = find(d, "hosts"); hosts && hosts->is_object()) {
    for (const auto& [name, value] : hosts->items()) {
      KORVID_TRY(list, stringList(value, "dns: hosts"));
      std::vector<IpAddress> addrs;
      for (const auto& a : list) {
        auto ip = parseIpLiteral(a);
        // A host mapped to another name is an alias we do not follow.
        if (!ip) return std::unexpected(refuse("dns: hosts entry \"" + name + "\" is not an IP address"));
        addrs.push_back(*ip);
      }
      out.hosts.emplace_back(common::asciiLower(name), std::move(addrs));
    }
  }
  return out;
}

Result<Config> parseRoot(const json& root) {
  if (root.is_null()) return std::unexpected(refuse("config: not a JSON object"));
  if (!root.is_object()) return std::unexpected(refuse("config: not a JSON object"));
  Config cfg;
  if (const json* in = find(root, "inbounds")) {
    if (!in->is_array()) return std::unexpected(refuse("inbounds must be a list"));
    for (std::size_t i = 0; i < in->size(); ++i) {
      KORVID_TRY(parsed, parseInbound((*in)[i], i));
      cfg.inbounds.push_back(std::move(parsed));
    }
  }
  if (const json* out = find(root, "outbounds")) {
    if (!out->is_array()) return std::unexpected(refuse("outbounds must be a list"));
    for (std::size_t i = 0; i < out->size(); ++i) {
      KORVID_TRY(parsed, parseOutbound((*out)[i], i));
      cfg.outbounds.push_back(std::move(parsed));
    }
  }
  for (const char* key : {"reverse", "fakedns", "observatory", "burstObservatory", "transport"}) {
    if (nonEmpty(root, key)) return std::unexpected(refuse(std::string("\"") + key + "\" is not supported"));
  }
  std::set<std::string> inboundTags, outboundTags;
  for (const auto& in : cfg.inbounds) {
    if (!in.tag.empty() && !inboundTags.insert(in.tag).second) {
      return std::unexpected(refuse("inbound tag \"" + in.tag + "\" is used twice"));
    }
  }
  for (const auto& ob : cfg.outbounds) {
    if (!ob.tag.empty() && !outboundTags.insert(ob.tag).second) {
      return std::unexpected(refuse("outbound tag \"" + ob.tag + "\" is used twice"));
    }
  }
  if (const json* routing = find(root, "routing"); routing && routing->is_object()) {
    std::string strategy = stringOr(*routing, "domainStrategy", "AsIs");
    if (strategy == "AsIs") cfg.routingStrategy = RoutingStrategy::asIs;
    else if (strategy == "IPIfNonMatch") cfg.routingStrategy = RoutingStrategy::ipIfNonMatch;
    else if (strategy == "IPOnDemand") cfg.routingStrategy = RoutingStrategy::ipOnDemand;
    else return std::unexpected(refuse("routing: domainStrategy \"" + strategy + "\" is not supported"));
    if (const json* balancers = find(*routing, "balancers")) {
      if (!balancers->is_array()) return std::unexpected(refuse("routing: balancers must be a list"));
      for (const auto& b : *balancers) {
        KORVID_TRY(bal, parseBalancer(b));
        bool any = false;
        for (const auto& ob : cfg.outbounds) {
          for (const auto& prefix : bal.selector) any = any || ob.tag.starts_with(prefix);
        }
        if (!any && bal.fallbackTag.empty()) {
          return std::unexpected(refuse("routing: balancer \"" + bal.tag + "\" selects no outbound"));
        }
        if (!bal.fallbackTag.empty() && !outboundTags.contains(bal.fallbackTag)) {
          return std::unexpected(refuse("routing: unknown outbound tag \"" + bal.fallbackTag + "\""));
        }
        cfg.balancers.push_back(std::move(bal));
      }
    }
    if (const json* rules = find(*routing, "rules")) {
      if (!rules->is_array()) return std::unexpected(refuse("routing: rules must be a list"));
      for (const auto& r : *rules) {
        KORVID_TRY(rule, parseRule(r));
        if (!rule.outboundTag.empty()) {
          if (!outboundTags.contains(rule.outboundTag)) {
            return std::unexpected(refuse("routing: unknown outbound tag \"" + rule.outboundTag + "\""));
          }
          rule.balancerTag.clear();  // an outbound named outright wins
        } else if (std::none_of(cfg.balancers.begin(), cfg.balancers.end(),
                                [&](const Balancer& b) { return b.tag == rule.balancerTag; })) {
          return std::unexpected(refuse("routing: unknown balancer tag \"" + rule.balancerTag + "\""));
        }
        cfg.rules.push_back(std::move(rule));
      }
    }
  }
  if (const json* dns = find(root, "dns")) {
    KORVID_TRY(parsed, parseDns(*dns));
    cfg.dns = std::move(parsed);
  }
  cfg.statsEnabled = root.contains("stats") && root["stats"].is_object();
  if (const json* policy = find(root, "policy"); policy && policy->is_object()) {
    if (const json* sys = find(*policy, "system"); sys && sys->is_object()) {
      cfg.statsInboundUplink = isTrue(*sys, "statsInboundUplink");
      cfg.statsInboundDownlink = isTrue(*sys, "statsInboundDownlink");
      cfg.statsOutboundUplink = isTrue(*sys, "statsOutboundUplink");
      cfg.statsOutboundDownlink = isTrue(*sys, "statsOutboundDownlink");
    }
  }
  return cfg;
}

}  // namespace

std::optional<std::vector<PortRange>> parsePortList(std::string_view text) {
  std::vector<PortRange> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto dash = part.find('-');
    auto from = parsePortNumber(part.substr(0, dash));
    auto to = dash == std::string_view::npos ? from : parsePortNumber(part.substr(dash + 1));
    if (!from || !to || *from > *to) return std::nullopt;
    out.push_back({*from, *to});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<Config> parse(std::string_view text) {
  try {
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) return std::unexpected(refuse("config: not valid JSON"));
    return parseRoot(root);
  } catch (const std::exception& e) {
    return std::unexpected(refuse(std::string("config: ") + e.what()));
  }
}

}  // namespace korvid::engine::config
