#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "config/config.h"
#include "inbound/tun_inbound.h"
#include "korvid/engine/engine.h"
#include "net/socket_factory.h"

namespace korvid::engine {

class InstanceImpl {
 public:
  explicit InstanceImpl(config::Config cfg) : cfg_(std::move(cfg)) {
    for (const auto& in : cfg_.inbounds) tuns_.push_back(std::make_unique<inbound::TunInbound>(in));
  }

  Result<void> start() {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(Error{"instance is closed"});
    if (started_) return {};
    for (auto& tun : tuns_) {
      if (auto ok = tun->start(); !ok) {
        for (auto& t : tuns_) t->close();
        return ok;
      }
    }
    started_ = true;
    return {};
  }

  Result<void> close() {
    std::lock_guard lock(mutex_);
    for (auto& tun : tuns_) tun->close();
    closed_ = true;
    started_ = false;
    return {};
  }

  std::optional<std::int64_t> counter(std::string_view name) const {
    if (!cfg_.statsEnabled) return std::nullopt;
    for (const auto& tun : tuns_) {
      const auto& tag = tun->config().tag;
      if (tag.empty()) continue;
      std::string prefix = "inbound>>>" + tag + ">>>traffic>>>";
      if (cfg_.statsInboundUplink && name == prefix + "uplink") return tun->uplink();
      if (cfg_.statsInboundDownlink && name == prefix + "downlink") return tun->downlink();
    }
    return std::nullopt;
  }

  Result<Stream> dial(Network network, const std::string& host, std::uint16_t port,
                      Deadline deadline) {
    {
      std::lock_guard lock(mutex_);
      if (!started_) return std::unexpected(Error{"instance is not running"});
    }
    auto outbound = route(network, host, port, deadline);
    if (!outbound) return std::unexpected(Error{"no outbound"});
    if (outbound->protocol == "blackhole") {
      return std::unexpected(Error{"blocked by outbound \"" + outbound->tag + "\""});
    }
    const std::string& target = outbound->redirectHost.empty() ? host : outbound->redirectHost;
    return net::dialDirect(network, target, outbound->redirectPort ? outbound->redirectPort : port, deadline);
  }

 private:
  static bool matchDomain(const config::DomainMatcher& m, const std::string& host) {
    using Kind = config::DomainMatcher::Kind;
    switch (m.kind) {
      case Kind::full:
        return host == m.value;
      case Kind::subdomain:
        return host == m.value || (host.size() > m.value.size() && host.ends_with(m.value) &&
                                   host[host.size() - m.value.size() - 1] == '.');
      case Kind::substring:
        return host.find(m.value) != std::string::npos;
    }
    return false;
  }

  // Routing as the configuration gives it: the first rule that matches picks
  // the outbound, otherwise the first outbound. Dials come from no inbound, so
  // rules restricted to inbound tags never match them.
  const config::Outbound* route(Network network, const std::string& rawHost, std::uint16_t port,
                                Deadline deadline) const {
    if (cfg_.outbounds.empty()) return nullptr;
    std::string host = rawHost;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::vector<IpAddress> ips;
    bool isIp = false;
    if (auto literal = net::parseIpLiteral(host)) {
      ips.push_back(*literal);
      isIp = true;
    }
    bool resolved = isIp;
    auto matches = [&](const config::Rule& rule) {
      if (!rule.inboundTags.empty()) return false;
      if (rule.networks && std::find(rule.networks->begin(), rule.networks->end(), network) ==
                               rule.networks->end()) {
        return false;
      }
      if (!rule.ports.empty() && std::none_of(rule.ports.begin(), rule.ports.end(), [&](auto r) {
            return port >= r.from && port <= r.to;
          })) {
        return false;
      }
      if (!rule.domains.empty() &&
          (isIp || std::none_of(rule.domains.begin(), rule.domains.end(),
                                [&](const auto& m) { return matchDomain(m, host); }))) {
        return false;
      }
      if (!rule.ips.empty()) {
        if (!resolved && cfg_.resolveForIpRules) {
          // Resolved through the installed system resolver, so the look-up
          // leaves outside a running tunnel like every other engine query.
          if (auto found = net::resolve(host, deadline)) ips = *found;
          resolved = true;
        }
        bool any = false;
        for (const auto& c : rule.ips) {
          for (const auto& ip : ips) any = any || config::matchCidr(c, ip);
        }
        if (!any) return false;
      }
      return true;
    };
    for (const auto& rule : cfg_.rules) {
      if (matches(rule)) {
        for (const auto& ob : cfg_.outbounds) {
          if (ob.tag == rule.outboundTag) return &ob;
        }
      }
    }
    return &cfg_.outbounds.front();
  }

  config::Config cfg_;
  std::vector<std::unique_ptr<inbound::TunInbound>> tuns_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool closed_ = false;
};

Instance::Instance(std::unique_ptr<InstanceImpl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() {
  if (impl_) (void)impl_->close();
}

Result<std::unique_ptr<Instance>> Instance::create(std::string_view json) {
  auto cfg = config::parse(json);
  if (!cfg) return std::unexpected(cfg.error());
  return std::unique_ptr<Instance>(new Instance(std::make_unique<InstanceImpl>(std::move(*cfg))));
}

Result<void> Instance::start() { return impl_->start(); }
Result<void> Instance::close() { return impl_->close(); }
std::optional<std::int64_t> Instance::counter(std::string_view name) const { return impl_->counter(name); }
Result<Stream> Instance::dial(Network network, std::string host, std::uint16_t port, Deadline deadline) {
  return impl_->dial(network, host, port, deadline);
}

}  // namespace korvid::engine
