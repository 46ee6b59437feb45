#pragma once

#include <sys/socket.h>

#include <string_view>
#include <vector>

#include "korvid/common/ip.h"
#include "korvid/engine/engine.h"

namespace korvid::engine::net {

// The system-call level pieces shared with the daemon.
using korvid::connectWithDeadline;
using korvid::errnoText;
using korvid::parseIpLiteral;
using korvid::toSockaddr;

/// Opens a socket through the installed socket hook. Every socket the engine
/// uses comes from here, so the daemon's marking reaches all of them.
Result<int> openSocket(int family, int type, Network network);

/// True when the engine may not keep `fd`, a descriptor it just received:
/// the engine stays well below the process's descriptor limit, so that its
/// host always has descriptors left for its own work (a control connection,
/// the programs that remove routing). Descriptors are numbered lowest-free
/// first, so a new one at or above the budget means the budget is spent.
bool overDescriptorBudget(int fd);

/// Resolves through the installed system resolver, or returns the literal.
Result<std::vector<IpAddress>> resolve(std::string_view host, Deadline deadline);

/// Dials host:port directly: resolve, then try each address until one connects.
Result<Stream> dialDirect(Network network, std::string_view host, std::uint16_t port,
                          Deadline deadline);

}  // namespace korvid::engine::net
