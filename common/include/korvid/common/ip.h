#pragma once

// Addresses, prefixes and sockets at the level of the system calls, shared
// by the engine and the daemon.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "korvid/common/types.h"

namespace korvid {

/// Parses an IPv4 or IPv6 literal (IPv6 optionally with a %zone).
std::optional<IpAddress> parseIpLiteral(std::string_view text);

/// The canonical text of an address (RFC 5952 for IPv6), without its zone.
std::string formatIp(const IpAddress& addr);

/// An address and the length of its network part.
struct IpPrefix {
  IpAddress address;
  int bits = 0;
};

/// Parses "address/length", or a bare address as a prefix of its full
/// length. The length is plain decimal (no sign, no leading zeros); zones
/// are refused. Host bits are kept as written.
std::optional<IpPrefix> parseCidr(std::string_view text);

/// Clears the bits of `p.address` past its length.
void clearHostBits(IpPrefix& p);

/// Fills a sockaddr for addr:port; returns its length.
socklen_t toSockaddr(const IpAddress& addr, std::uint16_t port, sockaddr_storage& out);

/// The message for an errno value, in lower case ("connection refused").
std::string errnoText(int err);

/// Milliseconds left until `deadline` for poll(2): -1 without one, 0 once passed.
int pollTimeout(Deadline deadline);

/// Connects `fd` (blocking semantics, honouring the deadline). The descriptor
/// is left non-blocking on success.
Result<void> connectWithDeadline(int fd, const sockaddr* addr, socklen_t len, Deadline deadline);
Result<void> connectWithDeadline(int fd, const IpAddress& addr, std::uint16_t port, Deadline deadline);

}  // namespace korvid
