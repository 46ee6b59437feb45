#pragma once

// The few value types every layer speaks in: errors, deadlines, addresses.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <expected>  // the fuzz build force-includes a stand-in first (cmake/compat)

namespace korvid {

/// A failure. `timeout` is set when it was a deadline or a network operation
/// that timed out, so callers can classify it.
struct Error {
  std::string message;
  bool timeout = false;
};

template <class T>
using Result = std::expected<T, Error>;

using Clock = std::chrono::steady_clock;
/// A point in time after which a blocking operation gives up.
/// `Clock::time_point::max()` means no deadline of our own.
using Deadline = Clock::time_point;

enum class Network { tcp, udp };

/// A raw IPv4 or IPv6 address (network byte order).
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};
  std::uint32_t scope = 0;  // IPv6 zone as an interface index
};

}  // namespace korvid
