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

#include "korvid/common/dns_message.h"
#include "korvid/common/text.h"
#include "korvid/daemon/socket_mark.h"

namespace korvid::daemon {

namespace {

using Clock = engine::Clock;

constexpr std::uint8_t kDnsServer[4] = {1, 1, 1, 1};
// Per-attempt limits when the caller gives no deadline of its own.
constexpr auto kDnsAttemptTimeout = std::chrono::seconds(5);
constexpr int kDnsAttempts = 2;

Error timeoutError(const std::string& what) { return Error{what + ": i/o timeout", true}; }

Result<int> openControlled(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error{"socket: " + errnoText(errno)});
  if (auto ok = controlSocket(fd); !ok) {
    ::close(fd);
    return std::unexpected(Error{ok.error()});
  }
  return fd;
}

std::vector<IpAddress> fromHostsFile(std::string_view host) {
  std::vector<IpAddress> out;
  std::ifstream in("/etc/hosts");
  std::string line, want = common::asciiLower(host);
  if (!want.empty() && want.back() == '.') want.pop_back();
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string addr, name;
    if (!(fields >> addr)) continue;
    auto ip = parseIpLiteral(addr);
    if (!ip) continue;
    while (fields >> name) {
      if (common::asciiLower(name) == want) {
        out.push_back(*ip);
        break;
      }
    }
  }
  return out;
}

struct Answer {
  bool truncated = false;
  int rcode = 0;
  std::vector<IpAddress> addrs;
};

// Reads a reply to `query`; nothing when it is not one (another id or
// question, or no message at all).
std::optional<Answer> parseReply(std::string_view reply, std::string_view query) {
  if (!dns::isReplyTo(reply, query)) return std::nullopt;
  auto qtype = static_cast<std::uint16_t>(static_cast<std::uint8_t>(query[query.size() - 4]) << 8 |
                                          static_cast<std::uint8_t>(query[query.size() - 3]));
  auto parsed = dns::parseResponse(reply, qtype);
  if (!parsed) return std::nullopt;
  return Answer{parsed->truncated, parsed->rcode, std::move(parsed->addresses)};
}

Result<std::string> readFull(int fd, std::size_t n, Deadline deadline) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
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
    int rc = ::poll(&p, 1, pollTimeout(deadline));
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
  if (auto ok = connectWithDeadline(sock.fd(), dnsServer(), 53, deadline); !ok) return std::unexpected(ok.error());
  if (::send(sock.fd(), query.data(), query.size(), MSG_NOSIGNAL) < 0) {
    return std::unexpected(Error{"write: " + errnoText(errno)});
  }
  char buf[1232 + 512];
  for (;;) {
    pollfd p{sock.fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, pollTimeout(deadline));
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
  if (auto ok = connectWithDeadline(sock.fd(), dnsServer(), 53, deadline); !ok) return std::unexpected(ok.error());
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
    std::string_view bare = name;
    if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
    std::string query = bare.empty() || bare.size() > 253 ? std::string() : dns::buildQuery(id, bare, qtype);
    if (query.empty()) return std::unexpected(Error{"lookup " + std::string(name) + ": invalid name"});
    Deadline attemptDeadline = std::min(deadline, Deadline(Clock::now() + kDnsAttemptTimeout));
    auto answer = exchangeUdp(query, attemptDeadline);
    if (answer && answer->truncated) answer = exchangeTcp(query, attemptDeadline);
    if (answer) return answer;
    last = answer.error();
    if (deadline != Deadline::max() && Clock::now() >= deadline) break;
  }
  return std::unexpected(last);
}

}  // namespace

Result<std::vector<IpAddress>> resolveHost(std::string_view host, Deadline deadline) {
  if (auto literal = parseIpLiteral(host)) return std::vector<IpAddress>{*literal};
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
    auto ok = connectWithDeadline(stream.fd(), addr, port, deadline);
    if (ok) return stream;
    last = ok.error();
    if (last.timeout) break;
  }
  return std::unexpected(last);
}

}  // namespace korvid::daemon
