#pragma once

#include <string_view>
#include <vector>

#include "korvid/common/ip.h"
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

// Addresses and sockets at the system-call level come from the shared library.
using korvid::connectWithDeadline;
using korvid::errnoText;
using korvid::parseIpLiteral;

}  // namespace korvid::daemon
