#pragma once

#include <deque>
#include <memory>

#include "net/asio_net.h"

namespace korvid::engine::transport {

/// Lets one writer at a time through, in the order they arrived. Frames and
/// records are only whole when a layer writes them one after another: a
/// packet connection has many datagrams under way at once, and a WebSocket
/// answers pings from its reading side. Runs on one executor.
class WriteGate {
 public:
  /// Held for the length of one write; the next waiter goes on when it ends.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(WriteGate* gate) : gate_(gate) {}
    Turn(Turn&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = std::exchange(o.gate_, nullptr);
      }
      return *this;
    }
    ~Turn() { release(); }

   private:
    void release() {
      if (gate_) std::exchange(gate_, nullptr)->pass();
    }
    WriteGate* gate_ = nullptr;
  };

  /// Waits for this writer's turn. Throws operation_aborted when the wait is
  /// cancelled before the turn came.
  net::awaitable<Turn> enter();
  bool busy() const { return busy_; }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : wake(ex, Deadline::max()) {}
    boost::asio::steady_timer wake;
    bool granted = false;
  };
  void pass();

  bool busy_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace korvid::engine::transport
