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

#include "global.h"

namespace korvid::engine::net {

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool overDescriptorBudget(int fd) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return false;
  auto limit = static_cast<std::int64_t>(files.rlim_cur);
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

namespace {

int remainingMs(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(left);
}

Error timeoutError(std::string what) { return Error{std::move(what) + ": i/o timeout", true}; }

}  // namespace

Result<void> connectWithDeadline(int fd, const sockaddr* addr, socklen_t len, Deadline deadline) {
  if (deadline != Deadline::max() && Clock::now() >= deadline) return std::unexpected(timeoutError("dial"));
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(Error{"connect: " + errnoText(errno)});
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ms = remainingMs(deadline);
    if (ms == 0) return std::unexpected(timeoutError("dial"));
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{"poll: " + errnoText(errno)});
    if (n == 0) return std::unexpected(timeoutError("dial"));
    int err = 0;
    socklen_t errLen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
    if (err != 0) {
      return std::unexpected(Error{"connect: " + errnoText(err), err == ETIMEDOUT});
    }
    return {};
  }
}

std::optional<IpAddress> parseIpLiteral(std::string_view text) {
  IpAddress out;
  std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr a4;
    if (::inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    out.family = AF_INET;
    std::memcpy(out.bytes.data(), &a4, 4);
    return out;
  }
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    zone = s.substr(pct + 1);
    s.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  out.family = AF_INET6;
  std::memcpy(out.bytes.data(), &a6, 16);
  if (!zone.empty()) {
    out.scope = ::if_nametoindex(zone.c_str());
    if (out.scope == 0) {
      bool numeric = !zone.empty();
      for (char c : zone) numeric = numeric && std::isdigit(static_cast<unsigned char>(c));
      if (!numeric) return std::nullopt;
      out.scope = static_cast<std::uint32_t>(std::stoul(zone));
    }
  }
  return out;
}

socklen_t toSockaddr(const IpAddress& addr, std::uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (addr.family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  sin6->sin6_scope_id = addr.scope;
  std::memcpy(&sin6->sin6_addr, addr.bytes.data(), 16);
  return sizeof(sockaddr_in6);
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
    if (last.timeout) break;
  }
  return std::unexpected(last);
}

}  // namespace korvid::engine::net
