#pragma once

// Tells the engine when the network under the tunnel changed: rtnetlink's
// links, addresses and main-table routes (never our own device or tables),
// and a sleep seen as CLOCK_BOOTTIME running ahead of CLOCK_MONOTONIC.

#include <atomic>
#include <chrono>
#include <functional>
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
  explicit NetworkWatch(Notify notify, std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  ~NetworkWatch();
  NetworkWatch(const NetworkWatch&) = delete;
  NetworkWatch& operator=(const NetworkWatch&) = delete;

  /// Subscribes and starts the watching thread.
  Result<void> start();
  /// Tells a resume (from logind's PrepareForSleep(false)) as a pause.
  void resumed() { notify_(true); }

 private:
  void run();

  Notify notify_;
  std::chrono::milliseconds quiet_;
  int netlink_ = -1;
  int wake_ = -1;        // eventfd that ends the thread
  void* bus_ = nullptr;  // sd_bus, subscribed to logind's PrepareForSleep
  std::thread thread_;
};

}  // namespace korvid::daemon
