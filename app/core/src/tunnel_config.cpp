#include "korvid/appcore/tunnel_config.h"

#include <algorithm>
#include <vector>

#include "korvid/appcore/text.h"

namespace korvid::appcore {

/// Adds the routing rules that send excluded programs and networks to a plain direct outbound.
static std::expected<void, ConfigTypeError> bypassRules(Json& config, const std::set<std::string>& processes,
                                                        const std::set<std::string>& nets);
/// A freedom outbound that neither fragments, adds noise, redirects nor chains through a proxy.
static std::expected<bool, ConfigTypeError> plainFreedom(const Json& outbound);

namespace {

std::unexpected<ConfigTypeError> typeError(std::string what) {
  return std::unexpected(ConfigTypeError{std::move(what)});
}

// A member that is absent or null reads as nothing.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::expected<Json, ConfigTypeError> listOrEmpty(const Json& obj, const char* key, const char* what) {
  const Json* v = member(obj, key);
  if (!v) return Json::array();
  if (!v->is_array()) return typeError(std::string(what) + " is not a list");
  return *v;
}

std::expected<Json, ConfigTypeError> objectOrEmpty(const Json& obj, const char* key, const char* what) {
  const Json* v = member(obj, key);
  if (!v) return Json::object();
  if (!v->is_object()) return typeError(std::string(what) + " is not an object");
  return *v;
}

Json sortedList(const std::set<std::string>& items) {
  std::vector<std::string> sorted(items.begin(), items.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return utf16Less(a, b); });
  Json list = Json::array();
  for (auto& s : sorted) list.push_back(std::move(s));
  return list;
}

Json fieldRule(const char* key, Json values, const std::string& tag) {
  Json rule = Json::object();
  rule["type"] = "field";
  rule[key] = std::move(values);
  rule["outboundTag"] = tag;
  return rule;
}

bool isTerminalProtocol(const Json& outbound) {
  auto p = outbound.find("protocol");
  if (p == outbound.end() || !p->is_string()) return false;
  const auto& s = p->get_ref<const std::string&>();
  return s == "freedom" || s == "blackhole" || s == "dns";
}

}  // namespace

Json tunSettings() {
  Json tun = Json::object();
  tun["name"] = "korvid0";
  tun["MTU"] = 1500;
  return tun;
}

std::expected<bool, ConfigTypeError> plainFreedom(const Json& outbound) {
  auto protocol = outbound.find("protocol");
  if (protocol == outbound.end() || *protocol != "freedom") return false;
  if (member(outbound, "proxySettings")) return false;
  if (const Json* stream = member(outbound, "streamSettings")) {
    if (!stream->is_object()) return typeError("streamSettings is not an object");
    if (const Json* sockopt = member(*stream, "sockopt")) {
      if (!sockopt->is_object()) return typeError("sockopt is not an object");
      if (member(*sockopt, "dialerProxy")) return false;
    }
  }
  auto settings = outbound.find("settings");
  if (settings != outbound.end() && settings->is_object()) {
    for (const char* key : {"fragment", "noises", "redirect"}) {
      if (settings->contains(key)) return false;
    }
  }
  return true;
}

std::expected<void, ConfigTypeError> bypassRules(Json& config, const std::set<std::string>& processes,
                                                 const std::set<std::string>& nets) {
  auto outbounds = listOrEmpty(config, "outbounds", "outbounds");
  if (!outbounds) return std::unexpected(outbounds.error());
  Json kept = Json::array();
  for (const auto& o : *outbounds) {
    if (o.is_object()) kept.push_back(o);
  }

  std::optional<std::string> directTag;
  for (const auto& o : kept) {
    auto tag = o.find("tag");
    if (tag == o.end() || !tag->is_string()) continue;
    auto plain = plainFreedom(o);
    if (!plain) return std::unexpected(plain.error());
    if (*plain) {
      directTag = tag->get<std::string>();
      break;
    }
  }
  if (!directTag) {
    Json direct = Json::object();
    direct["protocol"] = "freedom";
    direct["tag"] = "korvid-direct";
    kept.push_back(std::move(direct));
    config["outbounds"] = kept;
    directTag = "korvid-direct";
  }

  std::set<std::string> terminal;
  for (const auto& o : kept) {
    auto tag = o.find("tag");
    if (tag != o.end() && tag->is_string() && isTerminalProtocol(o)) terminal.insert(tag->get<std::string>());
  }

  auto routing = objectOrEmpty(config, "routing", "routing");
  if (!routing) return std::unexpected(routing.error());
  auto rules = listOrEmpty(*routing, "rules", "routing rules");
  if (!rules) return std::unexpected(rules.error());

  if (!processes.empty()) {
    size_t at = rules->size();
    for (size_t i = 0; i < rules->size(); ++i) {
      const Json& rule = (*rules)[i];
      if (!rule.is_object()) continue;
      bool balanced = member(rule, "balancerTag") != nullptr;
      auto tag = rule.find("outboundTag");
      bool toTerminal = tag != rule.end() && tag->is_string() && terminal.contains(tag->get<std::string>());
      if (balanced || !toTerminal) {
        at = i;
        break;
      }
    }
    rules->insert(rules->begin() + static_cast<std::ptrdiff_t>(at),
                  fieldRule("process", sortedList(processes), *directTag));
  }
  if (!nets.empty()) rules->insert(rules->begin(), fieldRule("ip", sortedList(nets), *directTag));

  (*routing)["rules"] = std::move(*rules);
  config["routing"] = std::move(*routing);
  return {};
}

std::expected<Json, ConfigTypeError> prepareConfigDocument(const Json& profileConfig,
                                                           const std::set<std::string>& excludedNets,
                                                           const std::set<std::string>& excludedProcesses,
                                                           const Json& tun) {
  if (!profileConfig.is_object()) return typeError("configuration is not an object");
  Json config = profileConfig;
  config.erase("api");
  config.erase("metrics");

  auto inbounds = listOrEmpty(profileConfig, "inbounds", "inbounds");
  if (!inbounds) return std::unexpected(inbounds.error());
  const Json* sniffing = nullptr;
  for (const auto& in : *inbounds) {
    if (!in.is_object()) continue;
    if ((sniffing = member(in, "sniffing"))) break;
  }

  Json tunIn = Json::object();
  tunIn["tag"] = "tun-in";
  tunIn["protocol"] = "tun";
  tunIn["port"] = 0;
  tunIn["settings"] = tun;
  if (sniffing) tunIn["sniffing"] = *sniffing;
  config["inbounds"] = Json::array({std::move(tunIn)});

  Json log = Json::object();
  log["loglevel"] = "none";
  log["access"] = "none";
  log["dnsLog"] = false;
  config["log"] = std::move(log);

  auto policy = objectOrEmpty(profileConfig, "policy", "policy");
  if (!policy) return std::unexpected(policy.error());
  auto system = objectOrEmpty(*policy, "system", "policy system");
  if (!system) return std::unexpected(system.error());
  (*system)["statsInboundUplink"] = true;
  (*system)["statsInboundDownlink"] = true;
  (*policy)["system"] = std::move(*system);
  config["policy"] = std::move(*policy);
  config["stats"] = Json::object();

  if (!excludedProcesses.empty() || !excludedNets.empty()) {
    auto done = bypassRules(config, excludedProcesses, excludedNets);
    if (!done) return std::unexpected(done.error());
  }
  return config;
}

std::expected<std::string, ConfigTypeError> prepareConfig(const Profile& profile,
                                                          const std::set<std::string>& excludedNets,
                                                          const std::set<std::string>& excludedProcesses,
                                                          const Json& tun) {
  auto doc = prepareConfigDocument(profile.config, excludedNets, excludedProcesses, tun);
  if (!doc) return std::unexpected(doc.error());
  return doc->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace korvid::appcore
