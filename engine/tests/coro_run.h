#pragma once

// Runs one coroutine test body on an io_context of its own, stopping the loop
// as soon as the body ends: connections a body leaves behind (QUIC, HTTP/2)
// would otherwise keep it busy. A throw fails the test with its text.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "net/asio_net.h"

namespace korvid::engine::testing {

/// On `io`, which may be run again; whatever the body leaves behind must
/// go before `io` does.
inline void run(boost::asio::io_context& io, std::function<net::awaitable<void>()> body) {
  io.restart();
  std::string failure;
  bool done = false;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  io.run_for(std::chrono::seconds(120));
  EXPECT_TRUE(done) << "the test body did not finish";
  EXPECT_EQ(failure, "");
}

inline void run(std::function<net::awaitable<void>()> body) {
  boost::asio::io_context io;
  run(io, std::move(body));
}

}  // namespace korvid::engine::testing
