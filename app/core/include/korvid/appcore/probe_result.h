#pragma once

#include <cstdint>
#include <string>

namespace korvid::appcore {

/// One server measurement as the daemon reports it.
struct ProbeResult {
  bool ok = false;
  int64_t ttfbMs = 0;  ///< time to first byte
  int64_t ms = 0;      ///< whole measurement
  int64_t bytes = 0;
  std::string error;   ///< "timeout", "short", "config", "http_<status>", "network" or ""
};

}  // namespace korvid::appcore
