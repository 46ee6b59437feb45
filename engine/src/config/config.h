#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/engine/engine.h"

namespace korvid::engine::config {

struct TunSettings {
  std::string name;
  int mtu = 1500;
};

struct Inbound {
  std::string tag;
  std::string protocol;  // only "tun" so far
  TunSettings tun;
};

struct Outbound {
  std::string tag;
  std::string protocol;  // "freedom" or "blackhole"
  // freedom "redirect": every connection goes here instead; an empty host or
  // a zero port keeps the destination's own.
  std::string redirectHost;
  std::uint16_t redirectPort = 0;
};

/// A port list such as "53", "1000-2000" or "80,443".
struct PortRange {
  std::uint16_t from, to;
};

struct Cidr {
  IpAddress addr;
  int bits;
};

struct DomainMatcher {
  enum class Kind { substring, full, subdomain } kind;
  std::string value;
};

struct Rule {
  std::string outboundTag;
  std::vector<std::string> inboundTags;
  std::optional<std::vector<Network>> networks;
  std::vector<PortRange> ports;
  std::vector<DomainMatcher> domains;
  std::vector<Cidr> ips;
};

struct Config {
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;
  std::vector<Rule> rules;
  bool resolveForIpRules = false;  // routing domainStrategy IPIfNonMatch / IPOnDemand
  bool statsEnabled = false;
  bool statsInboundUplink = false;
  bool statsInboundDownlink = false;
};

/// Parses and checks a configuration. Refuses, naming it, whatever the engine
/// cannot run yet, so that an instance never runs half of what it was given.
Result<Config> parse(std::string_view json);

bool matchCidr(const Cidr& cidr, const IpAddress& addr);

}  // namespace korvid::engine::config
