#pragma once

// Asio helpers for the engine's coroutines. Private to engine/: the public
// seam stays free of Asio.

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "korvid/engine/engine.h"

namespace korvid::engine::net {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

asio::ip::address toAsio(const IpAddress& ip);
IpAddress fromAsio(const asio::ip::address& a);

/// A TCP socket of `family` from the socket factory (so the hook runs on it).
Result<tcp::socket> openTcp(const asio::any_io_executor& ex, int family);
/// A UDP socket of `family` from the socket factory.
Result<udp::socket> openUdp(const asio::any_io_executor& ex, int family);

/// Connects to the first of `addrs` that answers; each attempt and the whole
/// are bound by `deadline`.
awaitable<Result<tcp::socket>> connectAny(std::vector<IpAddress> addrs, std::uint16_t port, Deadline deadline);

/// Waits until `deadline`; then completes. Used as the losing side of `||`.
awaitable<void> sleepUntil(Deadline deadline);

/// Runs a blocking call on `pool` and resumes on the caller's executor.
template <class F>
awaitable<std::invoke_result_t<F>> offload(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&pool, ex](auto handler, F fn) {
    asio::post(pool, [handler = std::move(handler), fn = std::move(fn), ex]() mutable {
      R r = fn();
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(initiate, asio::use_awaitable,
                                                                                   std::move(f));
}

}  // namespace korvid::engine::net

namespace korvid::engine::net {

/// Runs `op`, failing it with `timed_out` when `deadline` passes first.
template <class T>
awaitable<T> withDeadline(awaitable<T> op, Deadline deadline) {
  auto r = co_await (std::move(op) || sleepUntil(deadline));
  if (r.index() == 1) throw boost::system::system_error(asio::error::timed_out);
  co_return std::get<0>(std::move(r));
}

inline awaitable<void> withDeadline(awaitable<void> op, Deadline deadline) {
  auto r = co_await (std::move(op) || sleepUntil(deadline));
  if (r.index() == 1) throw boost::system::system_error(asio::error::timed_out);
}

}  // namespace korvid::engine::net
