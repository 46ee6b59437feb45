#pragma once

// Shared HTTP/2 connections for the mux transports, spread and retired by
// the limits of XmuxSettings.

#include <memory>
#include <vector>

#include "net/signal.h"
#include "transport/h2_connection.h"
#include "transport/http_mux.h"

namespace korvid::engine::transport {

/// One pooled connection. Tunnels hold it while they run; the last holder
/// gone after the pool let go of it closes the connection.
struct PooledH2 {
  std::shared_ptr<H2Connection> conn;
  std::uint64_t maxConcurrency = 0, maxReuse = 0, maxRequests = 0;  // 0: no limit
  Clock::time_point retireAt = Clock::time_point::max();
  std::uint64_t tunnels = 0, requests = 0;
  std::uint64_t running = 0;  // tunnels holding a lease now

  ~PooledH2() {
    if (conn) conn->close();
  }
  /// Takes no new tunnel.
  bool retired() const;
  /// Counts `n` more requests; false when that crosses the request limit.
  bool take(std::uint64_t n);
};

class H2Pool {
 public:
  H2Pool(XmuxSettings limits, StreamMux::Dial dial, H2Options options, std::string name)
      : limits_(limits), dial_(std::move(dial)), options_(options), name_(std::move(name)) {}
  /// A connection for one more tunnel, made when none fits.
  net::awaitable<Result<std::shared_ptr<PooledH2>>> acquire(Deadline deadline);
  /// Closes every kept connection (their tunnels end); the next tunnel dials anew.
  void drop();
  void shutdown();

 private:
  net::awaitable<Result<std::shared_ptr<PooledH2>>> make(Deadline deadline);
  XmuxSettings limits_;
  StreamMux::Dial dial_;
  H2Options options_;
  std::string name_;  // "grpc" or "xhttp", for errors
  std::vector<std::shared_ptr<PooledH2>> pool_;
  std::unique_ptr<net::Signal> made_;
  bool busy_ = false;
};

/// Counts a running tunnel on `p` and keeps the connection open for it,
/// until the lease goes.
std::shared_ptr<void> lease(std::shared_ptr<PooledH2> p);

/// A number in the range, uniformly.
std::uint64_t pick(Range r);
/// `n` random bytes as the padding character 'X'.
std::string xPadding(Range r);

}  // namespace korvid::engine::transport

namespace korvid::engine::transport {

std::unique_ptr<StreamMux> makeXhttpMux(const StreamSettings& ss, std::string serverHost, std::uint16_t port,
                                        StreamMux::Dial dial);

}  // namespace korvid::engine::transport
