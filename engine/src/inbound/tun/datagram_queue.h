#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include "packet/ip_packet.h"

namespace korvid::engine::inbound::tun {

/// UDP datagrams read from the device on their way from the packet thread
/// to the io thread. The device can be read far faster than sessions can be
/// opened or proxies written, so the queue is bounded in count and bytes and
/// a datagram that does not fit is dropped, as a congested link would.
class DatagramQueue {
 public:
  struct Datagram {
    packet::Endpoint src, dst;
    std::string payload;
  };
  enum class Push {
    queued,       // the consumer already has a wake-up pending
    queuedFirst,  // the queue was empty: the consumer must be woken
    dropped,
  };

  DatagramQueue(std::size_t maxCount, std::size_t maxBytes)
      : maxCount_(maxCount), maxBytes_(maxBytes) {}

  Push push(Datagram d);
  /// Everything queued, oldest first; the queue is empty afterwards.
  std::deque<Datagram> takeAll();

 private:
  mutable std::mutex mutex_;
  std::deque<Datagram> queue_;
  std::size_t maxCount_, maxBytes_;
  std::size_t bytes_ = 0;
};

}  // namespace korvid::engine::inbound::tun
