#include "korvid/daemon/tunnel.h"

#include <net/if.h>

#include <chrono>

#include "korvid/daemon/log.h"
#include "korvid/daemon/sanitize.h"

namespace korvid::daemon {

bool tunInUse() {
  return ::if_nametoindex(std::string(kTunName).c_str()) != 0;
}

Result<void> Tunnel::start(const std::string& config, const std::vector<std::string>& bypass) {
  auto prefixes = parseBypass(bypass);
  if (!prefixes) return std::unexpected(prefixes.error());
  auto rewritten = sanitize(config);
  if (!rewritten) return std::unexpected(rewritten.error());

  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(Error{std::string("shutting down")});
  // A korvid0 we did not create belongs to someone else: touch nothing.
  if (!state_.running && tunInUse()) return std::unexpected(Error{std::string("busy")});
  // A restart keeps the rules, the kill switch and the firewall table in place
  // while the engine is swapped: between the old device going and the new one
  // coming, traffic is refused instead of leaving through the main table.
  const bool restart = state_.running;
  if (!restart) teardownNet(runner_);
  if (auto ok = engine_.start(*rewritten); !ok) {
    if (restart) teardownNet(runner_);
    state_.running = false;
    return std::unexpected(ok.error());
  }
  if (auto ok = setupNet(*prefixes, runner_, restart ? NetSetup::renew : NetSetup::fresh); !ok) {
    teardownNet(runner_);
    (void)engine_.stop();
    state_.running = false;
    return std::unexpected(ok.error());
  }
  if (!state_.running) {
    state_.since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  state_.running = true;
  // The tunnel is up either way; without the file it just does not come back by itself.
  if (store_) {
    if (auto saved = store_->saveStart({sock_, config, bypass}); !saved) {
      logLine("save tunnel: " + saved.error().message);
    }
  }
  return {};
}

void Tunnel::stop() {
  std::lock_guard lock(mutex_);
  stopLocked();
  if (store_) store_->dropStart();
}

void Tunnel::stopForGood() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  stopLocked();
}

void Tunnel::stopLocked() {
  if (!state_.running) return;
  teardownNet(runner_);
  (void)engine_.stop();
  state_.running = false;
}

Result<void> Tunnel::applyLockdown(const LockdownSetting& setting) {
  if (setting.on) return runner_(netop::LockLoad{.allowLan = setting.allowLan});
  return runner_(netop::LockDelete{});
}

Result<void> Tunnel::setLockdown(const LockdownSetting& setting) {
  std::lock_guard lock(mutex_);
  if (auto ok = applyLockdown(setting); !ok) return ok;
  if (store_) {
    if (auto saved = store_->saveLockdown(setting); !saved) {
      // A setting that would not survive a restart is not reported as made.
      (void)applyLockdown(lockdown_);
      return saved;
    }
  }
  lockdown_ = setting;
  return {};
}

Result<void> Tunnel::restoreLockdown(const LockdownSetting& setting) {
  std::lock_guard lock(mutex_);
  lockdown_ = setting;
  return applyLockdown(setting);
}

LockdownSetting Tunnel::lockdown() {
  std::lock_guard lock(mutex_);
  return lockdown_;
}

TunnelState Tunnel::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace korvid::daemon
