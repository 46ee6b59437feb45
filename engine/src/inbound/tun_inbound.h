#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "config/config.h"

namespace korvid::engine::inbound {

/// A TUN device owned by an instance: created on start, removed on close.
/// The packet stack that relays traffic is not written yet: packets read from
/// the device are dropped, so the counters stay at 0.
class TunInbound {
 public:
  explicit TunInbound(config::Inbound cfg) : cfg_(std::move(cfg)) {}
  ~TunInbound() { close(); }
  TunInbound(const TunInbound&) = delete;
  TunInbound& operator=(const TunInbound&) = delete;

  Result<void> start();
  void close();

  const config::Inbound& config() const { return cfg_; }
  std::int64_t uplink() const { return uplink_.load(); }
  std::int64_t downlink() const { return downlink_.load(); }

 private:
  void drain();

  config::Inbound cfg_;
  int tunFd_ = -1;
  int wakeFd_ = -1;
  std::thread reader_;
  std::atomic<std::int64_t> uplink_{0};
  std::atomic<std::int64_t> downlink_{0};
};

}  // namespace korvid::engine::inbound
