#pragma once

#include "net/asio_net.h"

namespace korvid::engine::net {

/// Wakes every coroutine waiting on it; each then checks what it waits for
/// (a wake may find nothing new). One executor; no memory of past notifies.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  awaitable<void> wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled waiter (the losing side of `||`) must not go back to waiting.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  /// False when `deadline` came first.
  awaitable<bool> waitUntil(Deadline deadline) {
    auto r = co_await (wait() || sleepUntil(deadline));
    co_return r.index() == 0;
  }
  void notify() { timer_.cancel(); }
  asio::any_io_executor executor() { return timer_.get_executor(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace korvid::engine::net
