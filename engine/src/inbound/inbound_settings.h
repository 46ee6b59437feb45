#pragma once

// What an inbound is configured with.

#include <cstdint>
#include <string>
#include <vector>

namespace korvid::engine::inbound {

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

}  // namespace korvid::engine::inbound
