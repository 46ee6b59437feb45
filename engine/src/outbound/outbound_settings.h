#pragma once

// What an outbound is configured with.

#include <cstdint>
#include <memory>
#include <string>

#include "outbound/proxy_settings.h"

namespace korvid::engine::outbound {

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
  std::shared_ptr<const ProxySettings> proxy;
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

}  // namespace korvid::engine::outbound
