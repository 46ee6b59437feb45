#include "route/router.h"

#include <algorithm>
#include <map>
#include <random>

#include "korvid/common/ip.h"
#include "route/geo_data.h"

namespace korvid::engine::route {

void RouteContext::setDestination(std::string_view host) {
  if (auto ip = parseIpLiteral(host)) {
    destIp = *ip;
    domain.clear();
  } else {
    destIp.reset();
    domain = common::asciiLower(host);
  }
}

namespace {

// Geo files are read at most once per build and only the named codes parsed.
class GeoCache {
 public:
  explicit GeoCache(std::string dir) : dir_(std::move(dir)) {}

  Result<std::shared_ptr<const IpSet>> ip(const std::string& code) {
    std::string key = common::asciiLower(code);
    if (auto it = ips_.find(key); it != ips_.end()) return it->second;
    if (!ipFile_) {
      auto data = readFile(path("geoip.dat"));
      if (!data) return std::unexpected(Error{"geoip:" + code + ": " + data.error().message});
      ipFile_ = std::move(*data);
    }
    auto set = readGeoIp(*ipFile_, key);
    if (!set) return std::unexpected(set.error());
    auto ptr = std::make_shared<const IpSet>(std::move(*set));
    ips_[key] = ptr;
    return ptr;
  }

  // Only the file's bytes are cached here; each call parses the category again, as the caller
  // copies the entries into its own DomainSet.
  Result<std::vector<GeoDomain>> site(const std::string& code) {
    if (!siteFile_) {
      auto data = readFile(path("geosite.dat"));
      if (!data) return std::unexpected(Error{"geosite:" + code + ": " + data.error().message});
      siteFile_ = std::move(*data);
    }
    return readGeoSite(*siteFile_, code);
  }

 private:
  std::string path(const char* name) const { return (dir_.empty() ? std::string(".") : dir_) + "/" + name; }
  std::string dir_;
  std::optional<std::string> ipFile_, siteFile_;
  std::map<std::string, std::shared_ptr<const IpSet>> ips_;
};

// Sorts one configured entry into one of three places: literal prefixes go into positive,
// "geoip:cn" into shared and "geoip:!cn" into inverse. Country sets are referenced, not copied, so
// rules naming the same country share memory. The caller must seal positive afterwards.
Result<void> addIpEntry(const std::string& text, GeoCache& geo, IpSet& positive,
                        std::vector<std::shared_ptr<const IpSet>>& shared,
                        std::vector<std::shared_ptr<const IpSet>>& inverse) {
  if (text.starts_with("geoip:")) {
    std::string code = text.substr(6);
    bool negate = code.starts_with("!");
    if (negate) code = code.substr(1);
    if (code.empty()) return std::unexpected(Error{"routing: bad IP \"" + text + "\""});
    auto set = geo.ip(code);
    if (!set) return std::unexpected(set.error());
    (negate ? inverse : shared).push_back(*set);
    return {};
  }
  if (text.starts_with("ext:")) {
    return std::unexpected(Error{"routing: IP list \"" + text + "\" is not supported"});
  }
  auto cidr = parseCidr(text);
  if (!cidr) return std::unexpected(Error{"routing: bad IP \"" + text + "\""});
  positive.add(cidr->first, cidr->second);
  return {};
}

Result<void> addDomainEntry(const std::string& text, GeoCache& geo, DomainSet& set) {
  auto value = [&](std::size_t prefix) { return std::string_view(text).substr(prefix); };
  if (text.starts_with("geosite:")) {
    std::string code(value(8));
    std::vector<std::string> wanted;
    if (auto at = code.find('@'); at != std::string::npos) {
      std::string attrs = code.substr(at + 1);
      code.resize(at);
      std::size_t start = 0;
      while (start <= attrs.size()) {
        auto next = attrs.find('@', start);
        std::string a = attrs.substr(start, next == std::string::npos ? std::string::npos : next - start);
        if (!a.empty()) wanted.push_back(common::asciiLower(a));
        if (next == std::string::npos) break;
        start = next + 1;
      }
    }
    if (code.empty()) return std::unexpected(Error{"routing: bad domain \"" + text + "\""});
    auto entries = geo.site(code);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      bool keep = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& a) {
        return std::find(e.attributes.begin(), e.attributes.end(), a) != e.attributes.end();
      });
      if (!keep) continue;
      if (auto ok = set.add(e.kind, e.value); !ok) return ok;
    }
    return {};
  }
  if (text.starts_with("ext:")) {
    return std::unexpected(Error{"routing: domain list \"" + text + "\" is not supported"});
  }
  if (text.starts_with("full:")) return set.add(DomainKind::full, value(5));
  if (text.starts_with("domain:")) return set.add(DomainKind::domain, value(7));
  if (text.starts_with("keyword:")) return set.add(DomainKind::keyword, value(8));
  if (text.starts_with("regexp:")) return set.add(DomainKind::regexp, value(7));
  if (text.starts_with("dotless:")) {
    return std::unexpected(Error{"routing: domain rule \"" + text + "\" is not supported"});
  }
  if (text.empty()) return std::unexpected(Error{"routing: empty domain"});
  // A plain entry matches as a substring of the name.
  return set.add(DomainKind::keyword, text);
}

Result<void> compileIps(const std::vector<std::string>& entries, GeoCache& geo, IpSet& positive,
                        std::vector<std::shared_ptr<const IpSet>>& shared,
                        std::vector<std::shared_ptr<const IpSet>>& inverse) {
  for (const auto& e : entries) {
    if (auto ok = addIpEntry(e, geo, positive, shared, inverse); !ok) return ok;
  }
  // Prefixes were appended in configuration order, and lookups need them sorted and merged.
  positive.seal();
  return {};
}

bool inPorts(const std::vector<PortRange>& ranges, std::uint16_t port) {
  return std::any_of(ranges.begin(), ranges.end(), [&](auto r) { return port >= r.from && port <= r.to; });
}

}  // namespace

// The entries are alternatives, so one hit is enough. That holds for negated countries too: with
// "geoip:!cn" and "geoip:!ru" an address in cn still matches, because it lies outside ru.
bool Router::IpMatcher::matches(const IpAddress& ip) const {
  if (positive.contains(ip)) return true;
  for (const auto& s : shared) {
    if (s->contains(ip)) return true;
  }
  for (const auto& s : inverse) {
    if (!s->contains(ip)) return true;
  }
  return false;
}

// Stops at the first bad entry and returns its error, so no partly built router gets out. The
// router stores pointers to the outbounds and to the rules, so both vectors must outlive it and
// must not be resized or moved from.
Result<std::unique_ptr<Router>> Router::build(const std::vector<outbound::Outbound>& outbounds,
                                              const std::vector<Rule>& rules, const std::vector<Balancer>& balancers,
                                              RoutingStrategy strategy, const std::string& assetDir) {
  auto router = std::make_unique<Router>();
  router->outbounds_ = &outbounds;
  router->strategy_ = strategy;
  GeoCache geo(assetDir);
  auto outboundByTag = [&](const std::string& tag) -> const outbound::Outbound* {
    for (const auto& ob : outbounds) {
      if (ob.tag == tag) return &ob;
    }
    return nullptr;
  };
  for (const auto& b : balancers) {
    // Held by pointer because the atomic counter makes the struct impossible to move inside a
    // growing vector.
    auto cb = std::make_unique<CompiledBalancer>();
    for (const auto& ob : outbounds) {
      for (const auto& prefix : b.selector) {
        if (ob.tag.starts_with(prefix)) {
          cb->members.push_back(&ob);
          // An outbound matching several prefixes is still listed once, which keeps its share of
          // the traffic equal to the others'.
          break;
        }
      }
    }
    cb->fallback = b.fallbackTag.empty() ? nullptr : outboundByTag(b.fallbackTag);
    cb->strategy = b.strategy;
    router->balancers_.push_back(std::move(cb));
  }
  for (const auto& rule : rules) {
    CompiledRule cr;
    cr.rule = &rule;
    for (const auto& d : rule.domains) {
      if (auto ok = addDomainEntry(d, geo, cr.domains); !ok) return std::unexpected(ok.error());
    }
    cr.hasDomains = !rule.domains.empty();
    if (auto ok = compileIps(rule.ips, geo, cr.ips.positive, cr.ips.shared, cr.ips.inverse); !ok) {
      return std::unexpected(ok.error());
    }
    // Records whether the rule has an IP condition at all, which is not the same as having one
    // that matches nothing.
    cr.ips.empty = rule.ips.empty();
    if (auto ok = compileIps(rule.sourceIps, geo, cr.sourceIps.positive, cr.sourceIps.shared, cr.sourceIps.inverse);
        !ok) {
      return std::unexpected(ok.error());
    }
    cr.sourceIps.empty = rule.sourceIps.empty();
    if (!rule.outboundTag.empty()) {
      cr.outbound = outboundByTag(rule.outboundTag);
    } else {
      for (std::size_t i = 0; i < balancers.size(); ++i) {
        // Stored as index + 1 so that 0 can mean no balancer: the first balancer is 1. With
        // duplicate tags the last one wins.
        if (balancers[i].tag == rule.balancerTag) cr.balancer = i + 1;
      }
    }
    // Lets the caller learn through needsProcess() whether any rule looks at process names.
    router->needsProcess_ = router->needsProcess_ || !rule.processes.empty();
    router->rules_.push_back(std::move(cr));
  }
  return router;
}

// A fixed outbound goes before a balancer. A balancer without members gives its fallback, which
// may be null.
const outbound::Outbound* Router::pick(const CompiledRule& rule) const {
  if (rule.outbound) return rule.outbound;
  const auto& b = *balancers_[rule.balancer - 1];
  if (b.members.empty()) return b.fallback;
  std::size_t index;
  if (b.strategy == BalancerStrategy::roundRobin) {
    // With three members the calls yield 0, 1, 2, 0 and so on. Relaxed order is enough, since the
    // counter guards no other data.
    index = b.next.fetch_add(1, std::memory_order_relaxed) % b.members.size();
  } else {
    // One generator per thread, so concurrent route() calls share no random state and need no
    // lock.
    thread_local std::minstd_rand rng{std::random_device{}()};
    index = std::uniform_int_distribution<std::size_t>(0, b.members.size() - 1)(rng);
  }
  return b.members[index];
}

bool Router::matchProcess(const std::vector<std::string>& names, const std::string& exe) {
  if (exe.empty()) return false;
  std::string_view base = exe;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  for (const auto& n : names) {
    // A configured name with a slash must equal the full path; one without is compared with the
    // last path component, so "app" matches "/opt/x/app". Case matters in both.
    if (n.find('/') != std::string::npos ? n == exe : n == base) return true;
  }
  return false;
}

// Conditions within a rule are joined by "and", the values inside one condition by "or", and an
// empty condition is passed over. The process lookup comes last because it is the costly one.
Decision Router::route(RouteContext& ctx) const {
  const bool onDemand = strategy_ == RoutingStrategy::ipOnDemand;
  std::optional<std::string> exe;
  for (const auto& cr : rules_) {
    const auto& r = *cr.rule;
    if (!r.inboundTags.empty() &&
        std::find(r.inboundTags.begin(), r.inboundTags.end(), ctx.inboundTag) == r.inboundTags.end()) {
      continue;
    }
    if (r.networks && std::find(r.networks->begin(), r.networks->end(), ctx.network) == r.networks->end()) {
      continue;
    }
    if (!r.ports.empty() && !inPorts(r.ports, ctx.port)) continue;
    // A rule on the source cannot match while the source address is unknown.
    if (!r.sourcePorts.empty() && (!ctx.sourceIp || !inPorts(r.sourcePorts, ctx.sourcePort))) continue;
    if (!cr.sourceIps.empty && (!ctx.sourceIp || !cr.sourceIps.matches(*ctx.sourceIp))) continue;
    if (!r.protocols.empty() &&
        std::find(r.protocols.begin(), r.protocols.end(), ctx.protocol) == r.protocols.end()) {
      continue;
    }
    if (cr.hasDomains && (ctx.domain.empty() || !cr.domains.matches(ctx.domain))) continue;
    if (!cr.ips.empty) {
      if (ctx.destIp) {
        if (!cr.ips.matches(*ctx.destIp)) continue;
      } else if (ctx.resolved) {
        // One matching address among those resolved is enough. A resolved but empty list matches
        // nothing, and the rule is skipped.
        if (std::none_of(ctx.resolved->begin(), ctx.resolved->end(),
                         [&](const IpAddress& ip) { return cr.ips.matches(ip); })) {
          continue;
        }
      } else if (onDemand && !ctx.domain.empty()) {
        // All the earlier conditions hold and only the addresses are lacking. Once the caller sets
        // ctx.resolved, this branch can't be reached again, so the question is asked at most once.
        return Decision{nullptr, true};
      } else {
        continue;
      }
    }
    if (!r.processes.empty()) {
      // Looked up once per call and then kept, even when the answer is empty, so several process
      // rules cost one lookup.
      if (!exe) exe = ctx.process ? ctx.process() : std::string();
      if (!matchProcess(r.processes, *exe)) continue;
    }
    // A balancer with neither members nor fallback yields null, and the search moves on to the
    // next rule.
    if (const auto* ob = pick(cr)) return Decision{ob, false};
  }
  // No rule matched by name, but rules with IP conditions were skipped for want of addresses. The
  // second pass has ctx.resolved set and so ends at the default below.
  if (strategy_ == RoutingStrategy::ipIfNonMatch && !ctx.destIp && !ctx.resolved && !ctx.domain.empty()) {
    return Decision{nullptr, true};
  }
  return Decision{outbounds_->empty() ? nullptr : &outbounds_->front(), false};
}

}  // namespace korvid::engine::route
