/*
 * Holds datagrams under a mutex, bounded by count and payload bytes, until the consumer takes the
 * whole batch at once.
 */
#include "inbound/tun/datagram_queue.h"

#include <utility>

namespace korvid::engine::inbound::tun {

DatagramQueue::Push DatagramQueue::push(Datagram d) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= maxCount_ || bytes_ + d.payload.size() > maxBytes_) {
    return Push::dropped;
  }
  // Checked before appending, so only the push that ends an empty spell reports queuedFirst.
  bool first = queue_.empty();
  bytes_ += d.payload.size();
  queue_.push_back(std::move(d));
  return first ? Push::queuedFirst : Push::queued;
}

std::deque<DatagramQueue::Datagram> DatagramQueue::takeAll() {
  std::lock_guard lock(mutex_);
  bytes_ = 0;
  return std::exchange(queue_, {});
}

}  // namespace korvid::engine::inbound::tun
