#include "stats/stats.h"

namespace korvid::engine::stats {

Counter* Stats::add(const std::string& name) {
  auto& slot = counters_[name];
  if (!slot) slot = std::make_unique<Counter>(0);
  return slot.get();
}

Counter* Stats::find(std::string_view name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second.get();
}

std::optional<std::int64_t> Stats::value(std::string_view name) const {
  if (auto* c = find(name)) return c->load(std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace korvid::engine::stats
