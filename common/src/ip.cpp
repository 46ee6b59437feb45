#include "korvid/common/ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace korvid {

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
      // A numeric zone names the interface index itself.
      if (zone.size() > 9 || !std::all_of(zone.begin(), zone.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
      }
      out.scope = static_cast<std::uint32_t>(std::stoul(zone));
    }
  }
  return out;
}

std::string formatIp(const IpAddress& addr) {
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(addr.family == AF_INET ? AF_INET : AF_INET6, addr.bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

std::optional<IpPrefix> parseCidr(std::string_view text) {
  auto slash = text.find('/');
  auto addr = parseIpLiteral(text.substr(0, slash));
  if (!addr || addr->scope != 0 || text.substr(0, slash).find('%') != std::string_view::npos) return std::nullopt;
  int max = addr->family == AF_INET ? 32 : 128;
  IpPrefix p{*addr, max};
  if (slash == std::string_view::npos) return p;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  p.bits = n;
  return p;
}

void clearHostBits(IpPrefix& p) {
  int width = p.address.family == AF_INET ? 4 : 16;
  for (int i = 0; i < width; ++i) {
    int keep = p.bits - i * 8;
    if (keep >= 8) continue;
    p.address.bytes[i] &= keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
  }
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

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

int pollTimeout(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1'000'000'000));
}

namespace {

Error timeoutError(std::string what) {
  return Error{std::move(what) + ": i/o timeout", true};
}

}  // namespace

Result<void> connectWithDeadline(int fd, const sockaddr* addr, socklen_t len, Deadline deadline) {
  if (deadline != Deadline::max() && Clock::now() >= deadline) return std::unexpected(timeoutError("dial"));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (::connect(fd, addr, len) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(Error{"connect: " + errnoText(errno)});
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ms = pollTimeout(deadline);
    if (ms == 0) return std::unexpected(timeoutError("dial"));
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{"poll: " + errnoText(errno)});
    if (n == 0) return std::unexpected(timeoutError("dial"));
    int err = 0;
    socklen_t errLen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen);
    if (err != 0) return std::unexpected(Error{"connect: " + errnoText(err), err == ETIMEDOUT});
    return {};
  }
}

Result<void> connectWithDeadline(int fd, const IpAddress& addr, std::uint16_t port, Deadline deadline) {
  sockaddr_storage sa;
  socklen_t len = toSockaddr(addr, port, sa);
  return connectWithDeadline(fd, reinterpret_cast<sockaddr*>(&sa), len, deadline);
}

}  // namespace korvid
