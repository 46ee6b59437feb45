#include "korvid/daemon/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "korvid/daemon/socket_mark.h"

namespace korvid::daemon {

namespace {

using Clock = engine::Clock;

constexpr std::uint8_t kDnsServer[4] = {1, 1, 1, 1};
// Per-attempt limits when the caller gives no deadline of its own.
constexpr auto kDnsAttemptTimeout = std::chrono::seconds(5);
constexpr int kDnsAttempts = 2;

Error timeoutError(const std::string& what) { return Error{what + ": i/o timeout", true}; }

int msUntil(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1'000'000'000));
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

Result<int> openControlled(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error{"socket: " + errnoText(errno)});
  if (auto ok = controlSocket(fd); !ok) {
    ::close(fd);
    return std::unexpected(Error{ok.error()});
  }
  return fd;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::vector<IpAddress> fromHostsFile(std::string_view host) {
  std::vector<IpAddress> out;
  std::ifstream in("/etc/hosts");
  std::string line, want = lower(host);
  if (!want.empty() && want.back() == '.') want.pop_back();
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr, name;
    if (!(fields >> addr)) continue;
    auto ip = parseIp(addr);
    if (!ip) continue;
    while (fields >> name) {
      if (lower(name) == want) {
        out.push_back(*ip);
        break;
      }
    }
  }
  return out;
}

// --- DNS messages -----------------------------------------------------------

std::expected<std::string, std::string> buildQuery(std::string_view name, std::uint16_t id,
                                                   std::uint16_t qtype) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::unexpected(std::string("invalid name"));
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return std::unexpected(std::string("invalid name"));
    q += static_cast<char>(label.size());
    q.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(qtype >> 8);
  q += static_cast<char>(qtype & 0xff);
  q += std::string("\x00\x01", 2);
  return q;
}

struct Answer {
  bool truncated = false;
  int rcode = 0;
  std::vector<IpAddress> addrs;
};

// Parses a reply to `query`; nullopt when it is not one (wrong id/question).
std::optional<Answer> parseReply(std::string_view r, std::string_view query) {
  if (r.size() < 12 || r.size() < query.size()) return std::nullopt;
  auto u8 = [&](std::size_t i) { return static_cast<std::uint8_t>(r[i]); };
  auto u16 = [&](std::size_t i) { return static_cast<std::uint16_t>(u8(i) << 8 | u8(i + 1)); };
  if (r.substr(0, 2) != query.substr(0, 2) || !(u8(2) & 0x80)) return std::nullopt;
  // The question must be the one we asked, byte for byte (case aside).
  if (lower(r.substr(12, query.size() - 12)) != lower(query.substr(12))) return std::nullopt;
  Answer a;
  a.truncated = u8(2) & 0x02;
  a.rcode = u8(3) & 0x0f;
  std::uint16_t qtype = u16(query.size() - 4);
  std::size_t pos = query.size();
  int count = u16(6);
  for (int i = 0; i < count; ++i) {
    // Skip the owner name (labels or a compression pointer).
    while (true) {
      if (pos >= r.size()) return a;
      auto len = u8(pos);
      if ((len & 0xc0) == 0xc0) {
        pos += 2;
        break;
      }
      pos += 1 + len;
      if (len == 0) break;
    }
    if (pos + 10 > r.size()) return a;
    std::uint16_t type = u16(pos), klass = u16(pos + 2), rdlen = u16(pos + 8);
    pos += 10;
    if (pos + rdlen > r.size()) return a;
    if (klass == 1 && type == qtype && ((type == 1 && rdlen == 4) || (type == 28 && rdlen == 16))) {
      IpAddress ip;
      ip.family = type == 1 ? AF_INET : AF_INET6;
      std::memcpy(ip.bytes.data(), r.data() + pos, rdlen);
      a.addrs.push_back(ip);
    }
    pos += rdlen;
  }
  return a;
}

Result<std::string> readFull(int fd, std::size_t n, Deadline deadline) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, msUntil(deadline));
    if (rc == 0) return std::unexpected(timeoutError("read"));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{"read: " + errnoText(errno)});
    }
    char buf[4096];
    ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got == 0) return std::unexpected(Error{"read: unexpected EOF"});
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error{"read: " + errnoText(errno)});
    }
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

Result<void> writeAll(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int rc = ::poll(&p, 1, msUntil(deadline));
    if (rc == 0) return std::unexpected(timeoutError("write"));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{"write: " + errnoText(errno)});
    }
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error{"write: " + errnoText(errno)});
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IpAddress dnsServer() {
  IpAddress a;
  a.family = AF_INET;
  std::memcpy(a.bytes.data(), kDnsServer, 4);
  return a;
}

Result<Answer> exchangeUdp(std::string_view query, Deadline deadline) {
  auto fd = openControlled(AF_INET, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  Stream sock(*fd);
  // A connected socket only hears from the server it asked.
  if (auto ok = connectUntil(sock.fd(), dnsServer(), 53, deadline); !ok) return std::unexpected(ok.error());
  if (::send(sock.fd(), query.data(), query.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(Error{"write: " + errnoText(errno)});
  }
  char buf[1232 + 512];
  for (;;) {
    pollfd p{sock.fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, msUntil(deadline));
    if (rc == 0) return std::unexpected(timeoutError("read udp 1.1.1.1:53"));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error{"read: " + errnoText(errno)});
    }
    ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error{"read udp 1.1.1.1:53: " + errnoText(errno)});
    }
    if (auto a = parseReply(std::string_view(buf, static_cast<std::size_t>(n)), query)) return *a;
    // Not our answer: keep waiting for the real one.
  }
}

Result<Answer> exchangeTcp(std::string_view query, Deadline deadline) {
  auto fd = openControlled(AF_INET, SOCK_STREAM);
  if (!fd) return std::unexpected(fd.error());
  Stream sock(*fd);
  if (auto ok = connectUntil(sock.fd(), dnsServer(), 53, deadline); !ok) return std::unexpected(ok.error());
  std::string framed;
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xff);
  framed.append(query);
  if (auto ok = writeAll(sock.fd(), framed, deadline); !ok) return std::unexpected(ok.error());
  auto len = readFull(sock.fd(), 2, deadline);
  if (!len) return std::unexpected(len.error());
  std::size_t n = static_cast<std::uint8_t>((*len)[0]) << 8 | static_cast<std::uint8_t>((*len)[1]);
  auto body = readFull(sock.fd(), n, deadline);
  if (!body) return std::unexpected(body.error());
  auto a = parseReply(*body, query);
  if (!a) return std::unexpected(Error{"dns: mismatched reply"});
  return *a;
}

Result<Answer> lookup(std::string_view name, std::uint16_t qtype, Deadline deadline) {
  Error last{"dns: no answer"};
  for (int attempt = 0; attempt < kDnsAttempts; ++attempt) {
    std::uint16_t id;
    if (::getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<std::uint16_t>(Clock::now().time_since_epoch().count());
    auto query = buildQuery(name, id, qtype);
    if (!query) return std::unexpected(Error{"lookup " + std::string(name) + ": " + query.error()});
    Deadline attemptDeadline = std::min(deadline, Deadline(Clock::now() + kDnsAttemptTimeout));
    auto answer = exchangeUdp(*query, attemptDeadline);
    if (answer && answer->truncated) answer = exchangeTcp(*query, attemptDeadline);
    if (answer) return answer;
    last = answer.error();
    if (deadline != Deadline::max() && Clock::now() >= deadline) break;
  }
  return std::unexpected(last);
}

}  // namespace

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::optional<IpAddress> parseIp(std::string_view text) {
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
      if (!std::all_of(zone.begin(), zone.end(), [](unsigned char c) { return std::isdigit(c); }) ||
          zone.size() > 9) {
        return std::nullopt;
      }
      out.scope = static_cast<std::uint32_t>(std::stoul(zone));
    }
  }
  return out;
}

Result<void> connectUntil(int fd, const IpAddress& addr, std::uint16_t port, Deadline deadline) {
  if (deadline != Deadline::max() && Clock::now() >= deadline) return std::unexpected(timeoutError("dial"));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  sockaddr_storage sa;
  socklen_t len = toSockaddr(addr, port, sa);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) return {};
  if (errno != EINPROGRESS) return std::unexpected(Error{"connect: " + errnoText(errno)});
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ms = msUntil(deadline);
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

Result<std::vector<IpAddress>> resolveHost(std::string_view host, Deadline deadline) {
  if (auto literal = parseIp(host)) return std::vector<IpAddress>{*literal};
  if (auto local = fromHostsFile(host); !local.empty()) return local;
  std::vector<IpAddress> out;
  Error last{"lookup " + std::string(host) + ": no such host"};
  bool any = false;
  for (std::uint16_t qtype : {std::uint16_t{1}, std::uint16_t{28}}) {
    auto answer = lookup(host, qtype, deadline);
    if (!answer) {
      last = Error{"lookup " + std::string(host) + ": " + answer.error().message, answer.error().timeout};
      continue;
    }
    any = true;
    out.insert(out.end(), answer->addrs.begin(), answer->addrs.end());
  }
  if (!out.empty()) return out;
  if (any) return std::unexpected(Error{"lookup " + std::string(host) + ": no such host"});
  return std::unexpected(last);
}

Result<Stream> dialTcp(std::string_view host, std::uint16_t port, Deadline deadline) {
  std::vector<IpAddress> addrs;
  if (host.empty()) {
    IpAddress loop;
    loop.family = AF_INET;
    loop.bytes[0] = 127;
    loop.bytes[3] = 1;
    addrs.push_back(loop);
  } else {
    auto found = resolveHost(host, deadline);
    if (!found) return std::unexpected(found.error());
    addrs = std::move(*found);
  }
  Error last{"dial: no address"};
  for (const auto& addr : addrs) {
    auto fd = openControlled(addr.family, SOCK_STREAM);
    if (!fd) return std::unexpected(fd.error());
    Stream stream(*fd);
    auto ok = connectUntil(stream.fd(), addr, port, deadline);
    if (ok) return stream;
    last = ok.error();
    if (last.timeout) break;
  }
  return std::unexpected(last);
}

}  // namespace korvid::daemon
