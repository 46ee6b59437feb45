#pragma once

// VLESS and Trojan request headers and their UDP framing: pure codecs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/socks.h"

namespace korvid::engine::proto {

/// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (any case) → 16 raw bytes.
std::optional<std::string> parseUuid(std::string_view text);

/// The address in VLESS/VMess order and types: port (2), then type (1 IPv4,
/// 2 domain, 3 IPv6) and address.
std::string encodePortAddress(std::string_view host, std::uint16_t port);

enum class VlessCommand : std::uint8_t { tcp = 1, udp = 2 };
std::string vlessRequest(std::string_view uuid16, VlessCommand cmd, std::string_view host, std::uint16_t port);
/// The response header (version, addons); on ok `length` is its size.
Parse vlessParseResponse(std::string_view data, std::size_t& length);

/// A packet with a 2-byte big-endian length in front (VLESS UDP).
std::string lengthPrefixed(std::string_view payload);
/// Reads one length-prefixed packet from the front of `data`.
Parse parseLengthPrefixed(std::string_view data, std::string_view& payload, std::size_t& used);

enum class TrojanCommand : std::uint8_t { connect = 1, udp = 3 };
std::string trojanRequest(std::string_view password, TrojanCommand cmd, std::string_view host, std::uint16_t port);
/// One Trojan UDP packet: address, length, CRLF, payload.
std::string trojanUdpPacket(std::string_view host, std::uint16_t port, std::string_view payload);
Parse parseTrojanUdpPacket(std::string_view data, SocksAddress& from, std::string_view& payload, std::size_t& used);

}  // namespace korvid::engine::proto
