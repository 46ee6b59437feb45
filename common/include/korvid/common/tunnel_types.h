#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the daemon reports about its tunnel and its measurements, as both the daemon and the app
// hold it. The wire form is the control socket's (control_protocol.h).
namespace korvid {

/// The outcome of a probe or a TCP ping.
struct ProbeResult {
  bool ok = false;
  std::int64_t ttfbMs = 0;  ///< time to first byte
  std::int64_t ms = 0;      ///< the whole measurement
  std::int64_t bytes = 0;
  std::string error;  ///< "timeout", "short", "config", "http_<status>", "network" or ""
  bool operator==(const ProbeResult&) const = default;
};

/// The daemon's tunnel as "status" and "start" describe it.
struct TunnelState {
  bool running = false;
  std::int64_t since = 0;  ///< whole Unix seconds of the start; 0 when not known
  std::optional<std::string> version;
  bool lockdown = false;  ///< traffic outside the tunnel is blocked whenever no tunnel runs
};

}  // namespace korvid
