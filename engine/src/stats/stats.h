#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::engine::stats {

using Counter = std::atomic<std::int64_t>;

/// Named traffic counters. Every counter is registered while the instance is
/// built; afterwards the set never changes, so reads and adds need no lock.
class Stats {
 public:
  /// Registers (or finds) a counter; the pointer stays valid for the life of this object.
  Counter* add(const std::string& name);
  /// The counter's value, if it was registered.
  std::optional<std::int64_t> value(std::string_view name) const;
  /// The registered counter or null.
  Counter* find(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters_;
};

/// The two counters of one inbound or outbound tag; either may be null.
struct TrafficCounters {
  Counter* uplink = nullptr;
  Counter* downlink = nullptr;
};

inline void bump(Counter* c, std::int64_t n) {
  if (c && n > 0) c->fetch_add(n, std::memory_order_relaxed);
}

}  // namespace korvid::engine::stats
