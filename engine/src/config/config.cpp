#include "config/config.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "net/socket_factory.h"

namespace korvid::engine::config {

namespace {

using nlohmann::json;

bool isTrue(const json& obj, const char* key);

Error refuse(std::string text) { return Error{std::move(text)}; }

std::string stringOr(const json& obj, const char* key, std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::optional<std::uint16_t> parsePortNumber(std::string_view s) {
  unsigned value = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || p != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<Inbound> parseInbound(const json& in, std::size_t index) {
  if (!in.is_object()) return std::unexpected(refuse("inbound " + std::to_string(index) + " is not an object"));
  Inbound out;
  out.tag = stringOr(in, "tag");
  out.protocol = stringOr(in, "protocol");
  if (out.protocol != "tun") {
    return std::unexpected(refuse("inbound protocol \"" + out.protocol + "\" is not supported"));
  }
  auto settings = in.find("settings");
  if (settings != in.end() && settings->is_object()) {
    out.tun.name = stringOr(*settings, "name");
    if (auto mtu = settings->find("MTU"); mtu != settings->end() && !mtu->is_null()) {
      if (!mtu->is_number_integer() || mtu->get<std::int64_t>() < 576 ||
          mtu->get<std::int64_t>() > 65535) {
        return std::unexpected(refuse("tun inbound: MTU must be an integer from 576 to 65535"));
      }
      out.tun.mtu = mtu->get<int>();
    }
  }
  if (out.tun.name.empty() || out.tun.name.size() >= 16 || out.tun.name.find('/') != std::string::npos) {
    return std::unexpected(refuse("tun inbound: settings.name must be a device name of 1 to 15 characters"));
  }
  return out;
}

Result<Outbound> parseOutbound(const json& ob, std::size_t index) {
  if (!ob.is_object()) return std::unexpected(refuse("outbound " + std::to_string(index) + " is not an object"));
  Outbound out;
  out.tag = stringOr(ob, "tag");
  out.protocol = stringOr(ob, "protocol");
  if (out.protocol != "freedom" && out.protocol != "blackhole") {
    return std::unexpected(refuse("outbound protocol \"" + out.protocol + "\" is not supported"));
  }
  // Transport layers and chaining change where bytes go; until they exist a
  // configuration that asks for them is refused rather than silently ignored.
  if (auto ss = ob.find("streamSettings"); ss != ob.end() && ss->is_object()) {
    std::string network = stringOr(*ss, "network", "tcp");
    std::string security = stringOr(*ss, "security", "none");
    if (network != "tcp" && network != "raw") {
      return std::unexpected(refuse("transport \"" + network + "\" is not supported"));
    }
    if (security != "none" && !security.empty()) {
      return std::unexpected(refuse("security \"" + security + "\" is not supported"));
    }
  }
  if (auto ps = ob.find("proxySettings"); ps != ob.end() && !ps->is_null()) {
    return std::unexpected(refuse("outbound proxySettings are not supported"));
  }
  if (auto mux = ob.find("mux"); mux != ob.end() && mux->is_object() &&
                                 isTrue(*mux, "enabled")) {
    return std::unexpected(refuse("outbound mux is not supported"));
  }
  if (auto settings = ob.find("settings"); out.protocol == "freedom" && settings != ob.end() &&
                                          settings->is_object()) {
    if (auto r = settings->find("redirect"); r != settings->end() && !r->is_null()) {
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
      if (auto it = settings->find(key); it != settings->end() && !it->is_null()) {
        return std::unexpected(refuse(std::string("freedom setting \"") + key + "\" is not supported"));
      }
    }
  }
  return out;
}


Result<std::vector<PortRange>> parsePorts(const json& v) {
  std::vector<PortRange> out;
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 65535) return std::unexpected(refuse("routing: bad port"));
    out.push_back({static_cast<std::uint16_t>(n), static_cast<std::uint16_t>(n)});
    return out;
  }
  if (!v.is_string()) return std::unexpected(refuse("routing: bad port"));
  std::string text = v.get<std::string>();
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    std::erase(part, ' ');
    auto dash = part.find('-');
    auto from = parsePortNumber(part.substr(0, dash));
    auto to = dash == std::string::npos ? from : parsePortNumber(part.substr(dash + 1));
    if (!from || !to || *from > *to) return std::unexpected(refuse("routing: bad port \"" + text + "\""));
    out.push_back({*from, *to});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<Cidr> parseCidr(const std::string& text) {
  if (text.starts_with("geoip:") || text.starts_with("ext:")) {
    return std::unexpected(refuse("routing: geo data rules (\"" + text + "\") are not supported"));
  }
  auto slash = text.find('/');
  auto addr = net::parseIpLiteral(text.substr(0, slash));
  if (!addr) return std::unexpected(refuse("routing: bad IP \"" + text + "\""));
  int max = addr->family == AF_INET ? 32 : 128;
  int bits = max;
  if (slash != std::string::npos) {
    auto b = parsePortNumber(text.substr(slash + 1));
    if (!b || *b > max) return std::unexpected(refuse("routing: bad IP \"" + text + "\""));
    bits = *b;
  }
  return Cidr{*addr, bits};
}

Result<DomainMatcher> parseDomain(const std::string& text) {
  if (text.starts_with("full:")) return DomainMatcher{DomainMatcher::Kind::full, text.substr(5)};
  if (text.starts_with("domain:")) return DomainMatcher{DomainMatcher::Kind::subdomain, text.substr(7)};
  if (text.starts_with("keyword:")) return DomainMatcher{DomainMatcher::Kind::substring, text.substr(8)};
  if (text.find(':') != std::string::npos) {
    return std::unexpected(refuse("routing: domain rule \"" + text + "\" is not supported"));
  }
  return DomainMatcher{DomainMatcher::Kind::substring, text};
}

std::vector<std::string> stringList(const json& v) {
  std::vector<std::string> out;
  if (v.is_string()) out.push_back(v.get<std::string>());
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

Result<Rule> parseRule(const json& r) {
  if (!r.is_object()) return std::unexpected(refuse("routing: rule is not an object"));
  Rule rule;
  for (const auto& [key, value] : r.items()) {
    if (key == "type" || key == "ruleTag") continue;
    if (key == "outboundTag") {
      rule.outboundTag = value.is_string() ? value.get<std::string>() : "";
    } else if (key == "inboundTag") {
      rule.inboundTags = stringList(value);
    } else if (key == "network") {
      std::vector<Network> nets;
      std::string text = value.is_string() ? value.get<std::string>() : "";
      if (text.find("tcp") != std::string::npos) nets.push_back(Network::tcp);
      if (text.find("udp") != std::string::npos) nets.push_back(Network::udp);
      rule.networks = nets;
    } else if (key == "port") {
      auto ports = parsePorts(value);
      if (!ports) return std::unexpected(ports.error());
      rule.ports = *ports;
    } else if (key == "domain" || key == "domains") {
      for (const auto& d : stringList(value)) {
        auto m = parseDomain(d);
        if (!m) return std::unexpected(m.error());
        rule.domains.push_back(*m);
      }
    } else if (key == "ip") {
      for (const auto& d : stringList(value)) {
        auto c = parseCidr(d);
        if (!c) return std::unexpected(c.error());
        rule.ips.push_back(*c);
      }
    } else {
      return std::unexpected(refuse("routing: rule field \"" + key + "\" is not supported"));
    }
  }
  if (rule.outboundTag.empty()) return std::unexpected(refuse("routing: rule without outboundTag"));
  return rule;
}

bool isTrue(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool nonEmpty(const json& root, const char* key) {
  auto it = root.find(key);
  return it != root.end() && !it->is_null() && !it->empty();
}

}  // namespace

bool matchCidr(const Cidr& cidr, const IpAddress& addr) {
  if (cidr.addr.family != addr.family) return false;
  int full = cidr.bits / 8;
  if (std::memcmp(cidr.addr.bytes.data(), addr.bytes.data(), full) != 0) return false;
  int rest = cidr.bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (cidr.addr.bytes[full] & mask) == (addr.bytes[full] & mask);
}

Result<Config> parse(std::string_view text) {
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return std::unexpected(refuse("config: not valid JSON"));
  if (!root.is_object()) return std::unexpected(refuse("config: not a JSON object"));
  Config cfg;
  if (auto in = root.find("inbounds"); in != root.end() && in->is_array()) {
    for (std::size_t i = 0; i < in->size(); ++i) {
      auto parsed = parseInbound((*in)[i], i);
      if (!parsed) return std::unexpected(parsed.error());
      cfg.inbounds.push_back(std::move(*parsed));
    }
  }
  if (auto out = root.find("outbounds"); out != root.end() && out->is_array()) {
    for (std::size_t i = 0; i < out->size(); ++i) {
      auto parsed = parseOutbound((*out)[i], i);
      if (!parsed) return std::unexpected(parsed.error());
      cfg.outbounds.push_back(std::move(*parsed));
    }
  }
  for (const char* key : {"reverse", "fakedns", "observatory", "burstObservatory", "transport"}) {
    if (nonEmpty(root, key)) return std::unexpected(refuse(std::string("\"") + key + "\" is not supported"));
  }
  if (auto routing = root.find("routing"); routing != root.end() && routing->is_object()) {
    if (nonEmpty(*routing, "balancers")) return std::unexpected(refuse("routing: balancers are not supported"));
    std::string strategy = stringOr(*routing, "domainStrategy", "AsIs");
    cfg.resolveForIpRules = strategy == "IPIfNonMatch" || strategy == "IPOnDemand";
    if (auto rules = routing->find("rules"); rules != routing->end() && rules->is_array()) {
      for (const auto& r : *rules) {
        auto rule = parseRule(r);
        if (!rule) return std::unexpected(rule.error());
        bool known = false;
        for (const auto& ob : cfg.outbounds) known = known || ob.tag == rule->outboundTag;
        if (!known) {
          return std::unexpected(refuse("routing: unknown outbound tag \"" + rule->outboundTag + "\""));
        }
        cfg.rules.push_back(std::move(*rule));
      }
    }
  }
  cfg.statsEnabled = root.contains("stats") && root["stats"].is_object();
  if (auto policy = root.find("policy"); policy != root.end() && policy->is_object()) {
    if (auto sys = policy->find("system"); sys != policy->end() && sys->is_object()) {
      cfg.statsInboundUplink = isTrue(*sys, "statsInboundUplink");
      cfg.statsInboundDownlink = isTrue(*sys, "statsInboundDownlink");
    }
  }
  return cfg;
}

}  // namespace korvid::engine::config
