#pragma once

#include "korvid/engine/expected.h"
#include <string>
#include <string_view>

namespace korvid::daemon {

/// The TUN device the daemon owns; no configuration can name another one.
inline constexpr std::string_view kTunName = "korvid0";

/// Rewrites a tunnel configuration so the engine can only open `korvid0` and
/// stays silent: the first "tun" inbound is kept (its settings.name forced),
/// every other inbound, "api" and "metrics" are dropped, "log" is silenced.
/// Numbers keep their source text; keys come out sorted in byte order.
std::expected<std::string, std::string> sanitize(std::string_view config);

/// Rewrites a server's configuration for a probe instance: no inbounds, no
/// "api" or "metrics", silent log. Numbers keep their source text too.
std::expected<std::string, std::string> probeConfig(std::string_view profile);

}  // namespace korvid::daemon
