#pragma once

// What a protocol outbound ("vless", "vmess", "trojan", "shadowsocks") and
// its "streamSettings" say, checked and typed. Credentials live here only.

#include <cstdint>
#include <string>
#include <vector>

namespace korvid::engine::outbound {

struct TlsSettings {
  std::string serverName;  // SNI and the name the certificate must carry
  bool hasServerName = false;
  std::string fingerprint;
  std::vector<std::string> alpn;
  std::vector<std::string> pins;  // lower-case hex SHA-256 of a certificate's DER
};

struct StreamSettings {
  std::string network = "tcp";  // "tcp", "ws", "httpupgrade"
  bool tls = false;
  TlsSettings tlsSettings;
  // tcp with header type http: the fake request's path and Host candidates.
  bool httpHeader = false;
  std::vector<std::string> httpPaths;
  std::vector<std::string> httpHosts;
  // ws / httpupgrade
  std::string path = "/";
  std::string host;
  std::size_t earlyData = 0;  // ws: bytes of the first write carried in the handshake
};

struct ProxySettings {
  std::string protocol;
  std::string address;
  std::uint16_t port = 0;
  std::string password;  // trojan, shadowsocks
  std::string method;    // shadowsocks
  std::string id;        // vless, vmess: the 16 raw bytes of the UUID
  std::string security;  // vmess: "auto", "aes-128-gcm", "chacha20-poly1305", "none", "zero"
  StreamSettings stream;
};

}  // namespace korvid::engine::outbound
