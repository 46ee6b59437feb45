#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "packet/ip_packet.h"

namespace korvid::engine::inbound::tun {

/// One TCP connection as the client opened it.
struct TcpFlow {
  packet::Endpoint src, dst;
};

/// The translation table of kernel-terminated TCP for one address family.
/// Each client connection (src, dst) gets a port of its own; the kernel sees
/// it as a connection from the tun's peer address at that port to our
/// listener, and the port leads back to the original pair. Shared by the
/// packet thread and the accepting coroutine, hence the lock.
class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;

  /// Ports handed out lie in [first, last].
  TcpNat(std::uint16_t first, std::uint16_t last);

  /// A connection the listener took: its flow, and the identity `release`
  /// needs so that a late release cannot end a newer flow on the same port.
  struct Accepted {
    TcpFlow flow;
    std::uint64_t id = 0;
  };

  /// The port of a client-direction packet's flow (`tcpFlags` as in the
  /// segment). A flow is created only by a SYN without ACK; anything else of
  /// an unknown flow gives nothing. A SYN for a pair whose entry is closing
  /// (its relay ended, a reset passed, or both sides sent FIN) opens a new
  /// entry on a new port.
  std::optional<std::uint16_t> outbound(const TcpFlow& flow, std::uint8_t tcpFlags,
                                        Clock::time_point now);
  /// The flow of a reply-direction packet addressed to `port`.
  std::optional<TcpFlow> inbound(std::uint16_t port, std::uint8_t tcpFlags, Clock::time_point now);
  /// The listener accepted the connection from `port`: the flow is pinned
  /// until `release`.
  std::optional<Accepted> accept(std::uint16_t port);
  /// The relay of that connection ended; the entry lingers while its closing
  /// packets pass, then goes.
  void release(std::uint16_t port, std::uint64_t id, Clock::time_point now);
  /// Drops entries that are no longer needed: never accepted and quiet for
  /// `unaccepted`, or released and quiet for `released`.
  void sweep(Clock::time_point now, Clock::duration unaccepted, Clock::duration released);
  std::size_t size() const;

 private:
  struct Entry {
    TcpFlow flow;
    Clock::time_point last;
    std::uint64_t id = 0;
    bool accepted = false;
    bool released = false;
    bool reset = false;
    bool finFromClient = false, finToClient = false;
    bool closing() const { return released || reset || (finFromClient && finToClient); }
  };
  using Key = std::array<std::uint8_t, 36>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  static Key keyOf(const TcpFlow& f);
  void eraseLocked(std::uint16_t port);

  mutable std::mutex mutex_;
  std::uint16_t first_, last_, next_;
  std::unordered_map<Key, std::uint16_t, KeyHash> byFlow_;
  std::vector<std::optional<Entry>> byPort_;  // indexed by port - first_
  std::size_t used_ = 0;
  std::uint64_t nextId_ = 1;
};

}  // namespace korvid::engine::inbound::tun
