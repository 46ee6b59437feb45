#pragma once

// The DNS module's servers and static answers as configured.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvid/engine/engine.h"

namespace korvid::engine::dns {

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

}  // namespace korvid::engine::dns
