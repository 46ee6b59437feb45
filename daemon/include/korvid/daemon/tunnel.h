#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include "korvid/common/types.h"

#include "korvid/common/tunnel_types.h"
#include "korvid/daemon/engine_host.h"
#include "korvid/daemon/net_setup.h"

namespace korvid::daemon {

/// True when a network interface named korvid0 exists.
bool tunInUse();

/// The tunnel life cycle: start and stop around the engine host, with the
/// host routing and firewall. The state lock is held across a whole start or
/// stop and is always taken before the engine lock.
class Tunnel {
 public:
  Tunnel(EngineHost& engine, NetRunner runner) : engine_(engine), runner_(std::move(runner)) {}

  /// Starts, or restarts, the tunnel; a restart keeps `since`.
  Result<void> start(const std::string& config, const std::vector<std::string>& bypass);
  /// Stops the tunnel if one is up. Never fails.
  void stop();
  /// The last stop, on the way out: a start that was waiting for the lock
  /// would otherwise install routing that nothing removes.
  void stopForGood();
  TunnelState state();

 private:
  void stopLocked();
  EngineHost& engine_;
  NetRunner runner_;
  std::mutex mutex_;  // the state lock
  TunnelState state_;
  bool closed_ = false;
};

}  // namespace korvid::daemon
