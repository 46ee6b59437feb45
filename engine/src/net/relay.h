#pragma once

// The pieces every TCP relay is made of: activity for the idle watch, the
// idle watch itself, and splice(2) from one socket to another.

#include <vector>

#include "net/asio_net.h"
#include "stats/stats.h"

namespace korvid::engine::net {

/// When either direction last moved data.
struct Activity {
  Clock::time_point last = Clock::now();
};

/// Bumps each counter by `n`.
void addTo(const std::vector<stats::Counter*>& counters, std::int64_t n);

/// One direction by splice(2): socket → pipe → socket, no copy through user
/// space. Returns at the end of input after passing the half-close on.
awaitable<void> spliceOneWay(tcp::socket& from, tcp::socket& to, const std::vector<stats::Counter*>& counters,
                             Activity& activity);

/// Completes once nothing has moved for `idle`.
awaitable<void> idleWatch(Activity& activity, std::chrono::seconds idle);

}  // namespace korvid::engine::net
