#pragma once

// Tells the engine when the network under the tunnel changed: after a burst
// of rtnetlink events (links, addresses, main-table routes; never our own
// device or tables), when the uplink's snapshot differs from the last one;
// and a sleep seen as CLOCK_BOOTTIME running ahead of CLOCK_MONOTONIC.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "korvid/common/types.h"

namespace korvid::daemon {

class NetworkWatch {
 public:
  /// `paused`: the machine slept or the process stood still, rather than an
  /// uplink changing.
  using Notify = std::function<void(bool paused)>;
  /// `quiet`: how long netlink must stay silent before a burst of events
  /// (an interface coming up sends a dozen) is told as one change.
  /// How far CLOCK_BOOTTIME has run ahead of CLOCK_MONOTONIC, in ns: it
  /// grows by the length of each sleep. A test passes its own.
  using SleptClock = std::function<std::int64_t()>;
  explicit NetworkWatch(Notify notify, std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                        SleptClock slept = {});
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  /// Subscribes and starts the watching thread.
  Result<void> start();
  /// Tells a resume (from logind's PrepareForSleep(false)) as a pause.
  void resumed() { notify_(true); }
  /// Bursts of events looked at so far, told or not: a test waits for one
  /// to pass to see that it was not told.
  std::uint64_t bursts() const { return bursts_.load(); }

 private:
  void run(std::int64_t slept);

  Notify notify_;
  std::chrono::milliseconds quiet_;
  SleptClock slept_;
  int netlink_ = -1;
  int wake_ = -1;                    // eventfd that ends the thread
  void* bus_ = nullptr;              // sd_bus, subscribed to logind's PrepareForSleep
  std::optional<std::string> last_;  // the uplink as last told; touched by the thread once started
  std::atomic<std::uint64_t> bursts_{0};
  std::thread thread_;
};

}  // namespace korvid::daemon
