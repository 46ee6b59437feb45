#pragma once

// Reassembly of fragmented UDP datagrams read from the TUN device. A client
// sending a datagram larger than the device's MTU hands it over in IP
// fragments; the relay needs it whole. Pure over bytes, like the rest of
// packet/, and single-threaded: the packet thread owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "packet/ip_packet.h"

namespace korvid::engine::packet {

/// How much reassembly may hold, and for how long.
struct FragmentLimits {
  std::size_t maxDatagrams = 64;    // datagrams being put together at once
  std::size_t maxBytes = 1u << 20;  // fragment data held, all datagrams together
  std::size_t maxFragments = 64;    // fragments of one datagram
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
};

/// Puts fragmented UDP datagrams (IPv4 and IPv6) back together. A datagram
/// whose fragments overlap is discarded whole, together with any of its
/// fragments still to come; one not complete within the timeout is
/// forgotten. When a limit is reached the oldest datagram makes room.
class FragmentReassembler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FragmentReassembler(FragmentLimits limits = {}) : limits_(limits) {}

  /// Takes one packet as read from the device. Once it completes a datagram,
  /// gives that datagram as one unfragmented IP packet (a header of our own,
  /// no options or extension headers); nothing otherwise: not a fragment,
  /// not UDP, malformed, held for later, or refused.
  std::optional<std::string> add(std::span<const std::uint8_t> packet, Clock::time_point now);
  /// Datagrams held, the discarded ones that still swallow late fragments
  /// included.
  std::size_t size() const { return datagrams_.size(); }

 private:
  struct Key {
    int family = 0;
    IpAddress src, dst;
    std::uint32_t id = 0;
    bool operator==(const Key& o) const;
  };
  struct Datagram {
    Key key;
    Clock::time_point created;
    std::optional<std::size_t> total;           // known once the last fragment came
    std::map<std::size_t, std::string> pieces;  // by offset
    std::size_t bytes = 0;
    bool discarded = false;
  };
  std::list<Datagram>::iterator drop(std::list<Datagram>::iterator it);

  FragmentLimits limits_;
  std::list<Datagram> datagrams_;  // oldest first
  std::size_t bytes_ = 0;
};

}  // namespace korvid::engine::packet
