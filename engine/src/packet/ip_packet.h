#pragma once

// IPv4/IPv6 packets as the TUN device delivers them: parsing just enough to
// steer TCP and UDP, rewriting addresses and ports in place with incremental
// checksum updates, and building UDP replies. Pure functions over bytes: they
// never throw and never read past the buffer they are given.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvid/engine/engine.h"

namespace korvid::engine::packet {

inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;

// TCP header flags.
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

/// An address and a port.
struct Endpoint {
  IpAddress ip;
  std::uint16_t port = 0;
};

bool sameIp(const IpAddress& a, const IpAddress& b);

/// What `parse` learned about one packet. Offsets index the packet buffer.
struct Packet {
  int family = 0;                 // AF_INET or AF_INET6
  std::uint8_t protocol = 0;      // the transport protocol number
  std::size_t l4Offset = 0;       // start of the TCP/UDP header
  std::size_t length = 0;         // the whole IP datagram (may be shorter than what was read)
  Endpoint src, dst;              // ports are 0 for other protocols
  std::uint8_t tcpFlags = 0;      // TCP only
  std::size_t payloadOffset = 0;  // TCP/UDP payload
};

/// Where an IP datagram's own headers end. IPv4: `l4Offset` is the header
/// length and `next` the protocol. IPv6: hop-by-hop, routing and destination
/// options are skipped; `next` is the header after them (44 for a fragment
/// header) and `l4Offset` where it starts. `total` is the datagram's length.
struct IpHeaders {
  int family = 0;
  std::size_t total = 0;
  std::size_t l4Offset = 0;
  std::uint8_t next = 0;
};
/// Nothing for a malformed or truncated header.
std::optional<IpHeaders> ipHeaders(std::span<const std::uint8_t> data);

/// Parses an IP datagram. Gives nothing for anything malformed or truncated,
/// for fragments (no reassembly here), and for TCP/UDP headers that do not
/// fit. Other protocols parse with their addresses only; callers drop them.
std::optional<Packet> parse(std::span<const std::uint8_t> data);

/// Replaces source and destination (address and port) of a parsed TCP or
/// UDP packet in place and fixes the IPv4 header and transport checksums
/// incrementally. Both endpoints must be of the packet's family.
/// `partialChecksum`: the transport checksum field holds only the sum of the
/// pseudo-header, to be completed by whoever sends the packet on (a packet
/// handed over with checksum offload); only the addresses change that sum.
void rewrite(std::span<std::uint8_t> data, const Packet& p, const Endpoint& src,
             const Endpoint& dst, bool partialChecksum = false);

/// A complete UDP datagram from `src` to `dst` (same family) carrying
/// `payload`, checksums computed. Empty when it cannot be represented.
std::string buildUdp(const Endpoint& src, const Endpoint& dst, std::string_view payload,
                     std::uint8_t ttl = 64);

/// The reset a host that has no such connection answers a parsed TCP
/// segment with: from its destination to its source, sequence numbers as
/// the client's stack expects them to accept it, checksums computed. Empty
/// for a segment that is itself a reset, which must never be answered.
std::string buildTcpReset(std::span<const std::uint8_t> data, const Packet& p,
                          std::uint8_t ttl = 64);

/// The Internet checksum of the transport segment (pseudo-header included);
/// 0 when a received packet's checksum is right. Exposed for tests.
std::uint16_t transportChecksum(std::span<const std::uint8_t> data, const Packet& p);
/// The folded, uncomplemented sum of the pseudo-header: what a packet with
/// checksum offload carries in its transport checksum field.
std::uint16_t pseudoHeaderSum(std::span<const std::uint8_t> data, const Packet& p);
/// The IPv4 header checksum over the header; 0 when it is right.
std::uint16_t ipv4HeaderChecksum(std::span<const std::uint8_t> data);

}  // namespace korvid::engine::packet
