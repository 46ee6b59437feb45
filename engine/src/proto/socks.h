#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvid/engine/engine.h"

namespace korvid::engine::proto {

/// A SOCKS5 address (ATYP + address + port) as read from the wire.
struct SocksAddress {
  std::string host;  // dotted/colon literal or a domain name
  std::uint16_t port = 0;
  std::size_t length = 0;  // bytes the encoded address took
};

enum class Parse { ok, needMore, bad };

/// Reads ATYP, address and port at the start of `data`.
Parse parseSocksAddress(std::string_view data, SocksAddress& out);
/// Encodes host (literal or name) and port as ATYP + address + port.
std::string encodeSocksAddress(std::string_view host, std::uint16_t port);

/// SOCKS5 reply codes (RFC 1928, 6).
namespace socks_reply {
constexpr char succeeded = 0, generalFailure = 1, notAllowed = 2, hostUnreachable = 4, refused = 5, ttlExpired = 6,
               commandNotSupported = 7, addressTypeNotSupported = 8;
}  // namespace socks_reply

/// A SOCKS5 reply: version, `code`, and the bound address.
std::string encodeSocksReply(char code, std::string_view host = "0.0.0.0", std::uint16_t port = 0);

/// A SOCKS5 UDP datagram: RSV(2) FRAG(1) address, then the payload.
/// Fragmented datagrams (FRAG != 0) are refused as bad.
Parse parseSocksUdp(std::string_view datagram, SocksAddress& dest, std::string_view& payload);

}  // namespace korvid::engine::proto
