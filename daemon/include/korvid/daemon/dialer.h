#pragma once

#include <string_view>
#include <vector>

#include "korvid/engine/engine.h"

namespace korvid::daemon {

using engine::Deadline;
using engine::Error;
using engine::IpAddress;
using engine::Result;
using engine::Stream;

/// The resolver the daemon uses for itself and installs in the engine: names
/// from /etc/hosts first, then DNS queries sent to 1.1.1.1:53 over marked
/// sockets (UDP, TCP when the answer is truncated), never the system library.
Result<std::vector<IpAddress>> resolveHost(std::string_view host, Deadline deadline);

/// Connects a TCP stream to host:port directly, with every socket passed
/// through the registered protector and names resolved by resolveHost.
/// A deadline of Deadline::max() leaves the timeout to the kernel.
Result<Stream> dialTcp(std::string_view host, std::uint16_t port, Deadline deadline);

/// Connects an already created socket, waiting at most until the deadline.
Result<void> connectUntil(int fd, const IpAddress& addr, std::uint16_t port, Deadline deadline);

/// A parsed IPv4 or IPv6 literal (IPv6 may carry a %zone).
std::optional<IpAddress> parseIp(std::string_view text);

/// The lower-case text of an errno value ("connection refused").
std::string errnoText(int err);

}  // namespace korvid::daemon
