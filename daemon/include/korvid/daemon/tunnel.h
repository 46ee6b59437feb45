#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include "korvid/common/types.h"

#include "korvid/common/tunnel_types.h"
#include "korvid/daemon/engine_host.h"
#include "korvid/daemon/net_setup.h"
#include "korvid/daemon/state_store.h"

namespace korvid::daemon {

/// True when a network interface named korvid0 exists.
bool tunInUse();

/// The tunnel life cycle: start and stop around the engine host, with the
/// host routing and firewall. The state lock is held across a whole start or
/// stop and is always taken before the engine lock.
class Tunnel {
 public:
  /// `store` (may be null) keeps the last successful start, saved with `sock`, and the
  /// lockdown setting.
  Tunnel(EngineHost& engine, NetRunner runner, StateStore* store = nullptr, std::string sock = {})
      : engine_(engine), runner_(std::move(runner)), store_(store), sock_(std::move(sock)) {}

  /// Starts, or restarts, the tunnel; a restart keeps `since`. A successful start is saved
  /// for the next start-up of the daemon.
  Result<void> start(const std::string& config, const std::vector<std::string>& bypass);
  /// Stops the tunnel if one is up, and forgets the saved one: a client's stop means the
  /// user wants it off. Never fails.
  void stop();
  /// The last stop, on the way out: a start that was waiting for the lock
  /// would otherwise install routing that nothing removes. The saved tunnel stays, for the
  /// daemon that comes next; so does the lockdown table.
  void stopForGood();
  TunnelState state();

  /// Loads or removes the lockdown table and saves the setting; on a failure the table and
  /// the setting stay as they were.
  Result<void> setLockdown(const LockdownSetting& setting);
  /// At start-up: the saved setting, applied without saving it again.
  Result<void> restoreLockdown(const LockdownSetting& setting);
  LockdownSetting lockdown();

 private:
  void stopLocked();
  Result<void> applyLockdown(const LockdownSetting& setting);
  EngineHost& engine_;
  NetRunner runner_;
  StateStore* store_;
  std::string sock_;
  std::mutex mutex_;  // the state lock
  TunnelState state_;
  LockdownSetting lockdown_;
  bool closed_ = false;
};

}  // namespace korvid::daemon
