#pragma once

// The routing rules and balancers as configured.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "korvid/engine/engine.h"

namespace korvid::engine::route {

/// A port list such as "53", "1000-2000" or "80,443".
struct PortRange {
  std::uint16_t from, to;
};

struct Rule {
  std::string outboundTag;
  std::string balancerTag;
  std::vector<std::string> inboundTags;
  std::optional<std::vector<Network>> networks;
  std::vector<PortRange> ports;
  std::vector<PortRange> sourcePorts;
  std::vector<std::string> domains;    // as written: "domain:x", "geosite:cn", "example" ...
  std::vector<std::string> ips;        // as written: CIDR, "geoip:ru", "geoip:!cn"
  std::vector<std::string> sourceIps;  // as written
  std::vector<std::string> processes;  // executable names or absolute paths
  std::vector<std::string> protocols;  // sniffed protocol: "http", "tls", "quic"
};

enum class BalancerStrategy { random, roundRobin };

struct Balancer {
  std::string tag;
  std::vector<std::string> selector;  // outbound tag prefixes
  BalancerStrategy strategy = BalancerStrategy::random;
  std::string fallbackTag;
};

enum class RoutingStrategy { asIs, ipIfNonMatch, ipOnDemand };

}  // namespace korvid::engine::route
