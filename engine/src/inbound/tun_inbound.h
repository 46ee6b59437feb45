#pragma once

#include <memory>

#include "config/config.h"
#include "dispatcher.h"

namespace korvid::engine::inbound {

namespace tun {
class TunStack;
}

/// A TUN device owned by an instance: created on start, removed on close.
/// Its traffic is relayed by a tun::TunStack on the instance's io_context.
class TunInbound {
 public:
  TunInbound(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io);
  ~TunInbound();
  TunInbound(const TunInbound&) = delete;
  TunInbound& operator=(const TunInbound&) = delete;

  /// Creates the device and starts relaying; the io_context runs the
  /// connections once the instance starts it.
  Result<void> start();
  /// Stops relaying and removes the device. Call once the io_context has
  /// stopped and before it is destroyed. Safe to call twice.
  void close();

  const config::Inbound& config() const { return cfg_; }

 private:
  const config::Inbound& cfg_;
  Dispatcher& dispatcher_;
  boost::asio::io_context& io_;
  int tunFd_ = -1;
  std::unique_ptr<tun::TunStack> stack_;
};

}  // namespace korvid::engine::inbound
