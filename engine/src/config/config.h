#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns_settings.h"
#include "inbound/inbound_settings.h"
#include "korvid/engine/engine.h"
#include "outbound/outbound_settings.h"
#include "route/route_settings.h"

namespace korvid::engine::config {

// The settings types belong to the layers that use them; here they are
// read from JSON and gathered.
using dns::Dns;
using dns::DnsServer;
using dns::QueryStrategy;
using inbound::Inbound;
using inbound::Sniffing;
using inbound::TunSettings;
using outbound::DomainStrategy;
using outbound::Outbound;
using outbound::OutboundKind;
using route::Balancer;
using route::BalancerStrategy;
using route::PortRange;
using route::RoutingStrategy;
using route::Rule;

struct Config {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  std::vector<Balancer> balancers;
  RoutingStrategy routingStrategy = RoutingStrategy::asIs;
  Dns dns;
  bool statsEnabled = false;
  bool statsInboundUplink = false;
  bool statsInboundDownlink = false;
  bool statsOutboundUplink = false;
  bool statsOutboundDownlink = false;
};

/// Parses and checks a configuration. Refuses, naming it, whatever the engine
/// cannot run yet, so that an instance never runs half of what it was given.
/// Never throws.
Result<Config> parse(std::string_view json);

/// Parses "80", "1000-2000", "53,443" or a JSON number's text.
std::optional<std::vector<PortRange>> parsePortList(std::string_view text);

}  // namespace korvid::engine::config
