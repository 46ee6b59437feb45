#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/engine/engine.h"
#include "outbound/proxy_settings.h"

namespace korvid::engine::config {

struct TunSettings {
  std::string name;
  int mtu = 1500;
};

/// Which sniffed names may replace or refine a connection's destination.
struct Sniffing {
  bool enabled = false;
  bool http = false;
  bool tls = false;
  bool quic = false;
  bool routeOnly = false;
  std::vector<std::string> domainsExcluded;  // sniffed names that never replace the destination
  bool any() const { return enabled && (http || tls || quic); }
};

struct Inbound {
  std::string tag;
  std::string protocol;  // "tun" or "socks"
  TunSettings tun;
  std::string listen = "127.0.0.1";  // socks
  std::uint16_t port = 0;            // socks
  bool udp = false;                  // socks: UDP ASSOCIATE allowed
  Sniffing sniffing;
};

/// How a host name is turned into addresses before dialling.
enum class DomainStrategy { asIs, useIp, useIpv4, useIpv6 };

/// What an outbound does with what is routed to it. The protocol outbounds
/// (vless, vmess, trojan, shadowsocks) are one kind: a server in between.
enum class OutboundKind { freedom, blackhole, dns, proxy };

struct Outbound {
  std::string tag;
  std::string protocol;  // "freedom", "blackhole", "dns", "vless", "vmess", "trojan" or "shadowsocks"
  OutboundKind kind = OutboundKind::freedom;
  // vless, vmess, trojan, shadowsocks: server, credentials, transport.
  std::shared_ptr<const outbound::ProxySettings> proxy;
  // freedom
  DomainStrategy domainStrategy = DomainStrategy::asIs;
  // "redirect": every connection goes here instead; an empty host or a zero
  // port keeps the destination's own.
  std::string redirectHost;
  std::uint16_t redirectPort = 0;
  // blackhole: answer with an HTTP 403 before closing.
  bool blackholeHttp = false;
  // dns: where queries other than A/AAAA go instead of their own destination.
  std::string dnsAddress;
  std::uint16_t dnsPort = 0;
};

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

/// IP families a DNS look-up asks for.
enum class QueryStrategy { useIp, useIpv4, useIpv6 };

struct DnsServer {
  enum class Kind { udp, tcp, system } kind = Kind::udp;
  std::string host;  // an IP literal for udp/tcp
  std::uint16_t port = 53;
  std::vector<std::string> domains;  // when set, used first for these names
  bool skipFallback = false;
};

struct Dns {
  std::string tag;  // the inbound tag the DNS client's own queries are routed with
  std::vector<DnsServer> servers;
  QueryStrategy queryStrategy = QueryStrategy::useIp;
  std::vector<std::pair<std::string, std::vector<IpAddress>>> hosts;  // static answers, names lower-case
};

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
