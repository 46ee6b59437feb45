#include "transport/write_gate.h"

#include <algorithm>

namespace korvid::engine::transport {

using namespace net;

awaitable<WriteGate::Turn> WriteGate::enter() {
  if (!busy_) {
    busy_ = true;
    co_return Turn(this);
  }
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiters_.push_back(w);
  boost::system::error_code ec;
  co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The turn is handed over by `pass` before it wakes us, so a cancellation
  // that races with it still leaves the gate owned by exactly one writer.
  if (w->granted) co_return Turn(this);
  std::erase(waiters_, w);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void WriteGate::pass() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->wake.cancel();
}

}  // namespace korvid::engine::transport
