/*
 * Opens sockets for the engine and makes direct connections with them. dialDirect gets its
 * candidates from resolve, then asks openSocket for a new socket for each address it tries.
 * openSocket checks the descriptor budget before it calls the socket hook, and a descriptor
 * refused by either is closed there, so a caller receives a usable one or an error. The functions
 * keep no state of their own.
 */
#include "net/socket_factory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "net/global.h"

namespace korvid::engine::net {

bool overDescriptorBudget(int fd) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return false;
  auto limit = static_cast<std::int64_t>(files.rlim_cur);
  // The reserve is a quarter of the soft limit but at least 64: with 1024 descriptors, 768 and up
  // are refused; with 100, 36 and up.
  return fd >= limit - std::max<std::int64_t>(64, limit / 4);
}

Result<int> openSocket(int family, int type, Network network) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error{"socket: " + errnoText(errno)});
  if (overDescriptorBudget(fd)) {
    ::close(fd);
    return std::unexpected(Error{"socket: " + errnoText(EMFILE)});
  }
  if (auto hook = detail::socketHook()) {
    if (auto ok = hook(fd, network); !ok) {
      ::close(fd);
      return std::unexpected(ok.error());
    }
  }
  return fd;
}

Result<std::vector<IpAddress>> resolve(std::string_view host, Deadline deadline) {
  if (host.empty()) {
    IpAddress loop;
    loop.family = AF_INET;
    loop.bytes[0] = 127;
    loop.bytes[3] = 1;
    return std::vector<IpAddress>{loop};
  }
  if (auto literal = parseIpLiteral(host)) return std::vector<IpAddress>{*literal};
  auto resolver = detail::systemResolver();
  auto found = resolver(host, deadline);
  if (found && found->empty()) {
    // An empty success becomes an error here, so callers may count on at least one address.
    return std::unexpected(Error{"lookup " + std::string(host) + ": no such host"});
  }
  return found;
}

Result<Stream> dialDirect(Network network, std::string_view host, std::uint16_t port,
                          Deadline deadline) {
  auto addrs = resolve(host, deadline);
  if (!addrs) return std::unexpected(addrs.error());
  Error last{"dial: no address"};
  for (const auto& addr : *addrs) {
    auto fd = openSocket(addr.family, network == Network::tcp ? SOCK_STREAM : SOCK_DGRAM, network);
    if (!fd) {
      last = fd.error();
      continue;
    }
    Stream stream(*fd);
    sockaddr_storage sa;
    socklen_t len = toSockaddr(addr, port, sa);
    auto ok = connectWithDeadline(stream.fd(), reinterpret_cast<sockaddr*>(&sa), len, deadline);
    if (ok) return stream;
    last = ok.error();
    // All attempts share one deadline, so after a timeout the next address would have no time
    // left.
    if (last.timeout) break;
  }
  return std::unexpected(last);
}

}  // namespace korvid::engine::net
