#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>
#include "korvid/common/types.h"

#include "korvid/daemon/socket_mark.h"
#include "korvid/daemon/wire.h"
#include "korvid/engine/engine.h"

namespace korvid::daemon {

/// Traffic counters of the live tunnel instance.
struct Traffic {
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t dialErrors = 0;  // summed over the proxy outbounds
};

inline constexpr std::string_view kUplinkCounter = "inbound>>>tun-in>>>traffic>>>uplink";
inline constexpr std::string_view kDownlinkCounter = "inbound>>>tun-in>>>traffic>>>downlink";

/// Owns the single live engine instance; also runs probes, each on its own
/// temporary instance.
class EngineHost {
 public:
  /// Hands the geo data directory to the engine before any instance exists.
  static void setAssetDir(std::string dir);
  /// Registers the socket protector for every engine socket (dials and
  /// listeners), for the daemon's own TCP dialer, and installs the daemon's
  /// resolver as the engine's and the process's. Runs once per process.
  static Result<void> setProtector(std::shared_ptr<Protector> protector);
  /// The engine version as "major.minor.patch".
  static std::string version();

  /// Replaces the live instance by a started one from `config`.
  Result<void> start(std::string_view config);
  /// Closes the live instance, if any; returns the close error.
  Result<void> stop();
  /// Tells the live instance, if any, that the network under it changed
  /// (`paused`: the machine slept or the process stood still).
  void networkChanged(bool paused);
  /// Reads the tun-in counters and the proxy outbounds' failed dials of the
  /// live instance (0 when absent).
  Traffic stats();

  static Result<std::unique_ptr<engine::Instance>> newInstance(std::string_view config);

  /// Fetches `pingUrl` twice (warm-up, then timed) and optionally downloads
  /// `bytes` from `url`, all through a temporary instance of `profile`.
  static ProbeResult probe(std::string_view profile, const std::string& pingUrl, const std::string& url,
                           std::int64_t bytes, std::int64_t timeoutMs);
  /// Times a direct, marked TCP connection to host:port.
  static ProbeResult pingTcp(const std::string& host, std::int64_t port, std::int64_t timeoutMs);

 private:
  std::mutex mutex_;  // the engine lock
  std::unique_ptr<engine::Instance> live_;
  std::vector<std::string> dialCounters_;  // of the live instance's proxy outbounds
};

}  // namespace korvid::daemon
