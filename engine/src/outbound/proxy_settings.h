#pragma once

// What a protocol outbound ("vless", "vmess", "trojan", "shadowsocks") says,
// checked and typed. Credentials live here only.

#include <cstdint>
#include <string>
#include <vector>

#include "transport/transport_settings.h"

namespace korvid::engine::outbound {

using transport::StreamSettings;
using transport::TlsSettings;

struct ProxySettings {
  std::string protocol;
  std::string address;
  std::uint16_t port = 0;
  std::string password;  // trojan, shadowsocks
  std::string method;    // shadowsocks
  std::string id;        // vless, vmess: the 16 raw bytes of the UUID
  std::string flow;      // vless: empty, "xtls-rprx-vision" or "xtls-rprx-vision-udp443"
  std::string security;  // vmess: "auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"
  StreamSettings stream;
};

}  // namespace korvid::engine::outbound
