#pragma once

#include <cstdint>
#include <string>

#include "korvid/engine/engine.h"

namespace korvid::engine::route {

/// The full path of the executable that owns the local socket bound to
/// `local`:`port` (the client end of a connection to one of our listeners),
/// found through /proc. Empty when no process of ours can see it.
std::string processOwning(Network network, const IpAddress& local, std::uint16_t port);

}  // namespace korvid::engine::route
