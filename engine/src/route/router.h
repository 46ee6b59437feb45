#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "outbound/outbound_settings.h"
#include "route/domain_set.h"
#include "route/ip_set.h"
#include "route/route_settings.h"

namespace korvid::engine::route {

/// What the router knows of one connection.
struct RouteContext {
  std::string inboundTag;
  Network network = Network::tcp;
  std::string domain;                   // destination name, empty for an address
  std::optional<IpAddress> destIp;      // destination address, when it is one
  const std::vector<IpAddress>* resolved = nullptr;  // addresses of `domain`, once looked up
  std::uint16_t port = 0;
  std::optional<IpAddress> sourceIp;
  std::uint16_t sourcePort = 0;
  std::string protocol;  // sniffed: "http", "tls", "quic" or empty
  /// Full path of the executable owning the local end, looked up only when a
  /// rule asks; empty when unknown.
  std::function<std::string()> process;

  /// Sets the destination from a host as a client gave it: an address
  /// literal, or a name (compared lower-case).
  void setDestination(std::string_view host);
};

/// The router's answer: an outbound, or a request to resolve the domain and
/// ask again (IPIfNonMatch / IPOnDemand).
struct Decision {
  const outbound::Outbound* outbound = nullptr;
  bool needIps = false;
};

/// Routing rules compiled once per instance: domain and IP sets (geo data
/// loaded here, only the categories the rules name), balancers.
class Router {
 public:
  /// Compiles `rules` and `balancers` over `outbounds` (whose first is the
  /// default); the router keeps pointers into `outbounds`.
  static Result<std::unique_ptr<Router>> build(const std::vector<outbound::Outbound>& outbounds,
                                               const std::vector<Rule>& rules, const std::vector<Balancer>& balancers,
                                               RoutingStrategy strategy, const std::string& assetDir);
  Decision route(RouteContext& ctx) const;
  bool needsProcess() const { return needsProcess_; }

 private:
  struct IpMatcher {
    IpSet positive;
    std::vector<std::shared_ptr<const IpSet>> inverse;  // "geoip:!cn"
    std::vector<std::shared_ptr<const IpSet>> shared;   // "geoip:cn"
    bool empty = true;
    bool matches(const IpAddress& ip) const;
  };
  struct CompiledRule {
    const Rule* rule;
    DomainSet domains;
    bool hasDomains = false;
    IpMatcher ips;
    IpMatcher sourceIps;
    const outbound::Outbound* outbound = nullptr;
    std::size_t balancer = 0;  // index + 1 into balancers_, 0 for none
  };
  struct CompiledBalancer {
    std::vector<const outbound::Outbound*> members;
    const outbound::Outbound* fallback = nullptr;
    BalancerStrategy strategy;
    mutable std::atomic<std::size_t> next{0};
  };

  const outbound::Outbound* pick(const CompiledRule& rule) const;
  static bool matchProcess(const std::vector<std::string>& names, const std::string& exe);

  const std::vector<outbound::Outbound>* outbounds_ = nullptr;
  RoutingStrategy strategy_ = RoutingStrategy::asIs;
  std::vector<CompiledRule> rules_;
  std::vector<std::unique_ptr<CompiledBalancer>> balancers_;
  bool needsProcess_ = false;
};

}  // namespace korvid::engine::route
