#pragma once

#include <string>
#include <string_view>
#include "korvid/common/types.h"

namespace korvid::daemon {

/// The TUN device the daemon owns; no configuration can name another one.
inline constexpr std::string_view kTunName = "korvid0";

/// Rewrites a tunnel configuration so the engine can only open `korvid0` and
/// stays silent: the first "tun" inbound is kept (its settings.name forced),
/// every other inbound, "api" and "metrics" are dropped, "log" is silenced.
/// Numbers keep their source text; keys come out sorted in byte order.
Result<std::string> sanitize(std::string_view config);

/// Rewrites a server's configuration for a probe instance: no inbounds, no
/// "api" or "metrics", silent log. Numbers keep their source text too.
Result<std::string> probeConfig(std::string_view profile);

}  // namespace korvid::daemon
