#pragma once

#include "korvid/engine/engine.h"

namespace korvid::engine::detail {

/// Copies of the process-wide settings, taken under their lock.
SocketHook socketHook();
Resolver systemResolver();
/// Hands one notice to the installed log sink.
void logNotice(std::string_view line);

/// The host's own resolver (getaddrinfo); the default until one is installed.
Result<std::vector<IpAddress>> hostResolver(std::string_view host, Deadline deadline);

}  // namespace korvid::engine::detail
