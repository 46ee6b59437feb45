#pragma once

// A two-namespace lab for the tun inbound, used by its privileged tests and
// its benchmark. The calling process moves into a fresh network namespace
// ("near": the engine, its device and the host routing korvidd installs);
// a second, named namespace ("far", joined by a veth pair) holds the servers.
// Server threads enter the far namespace themselves (setns is per thread).
// Nothing touches the machine's own namespace, and the far side has no way
// out: its only link is the veth pair.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace korvid::tuntest {

/// Runs a program (no shell), feeding `input`; its exit status, or -1.
inline int run(const std::vector<std::string>& args, const std::string& input = "",
               std::string* output = nullptr) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc == 0 && !input.empty()) [[maybe_unused]]
    auto w = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (output) *output = text;
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The addresses of the lab. The servers' addresses are reached only by the
/// default route, so the host routing sends them into the tunnel.
inline constexpr const char* kServer4 = "192.0.2.80";
inline constexpr const char* kServer6 = "2001:db8::80";
inline constexpr const char* kResolver = "1.1.1.1";

/// The host routing and firewall korvidd installs once the device exists.
inline const char* kRuleset =
    "table inet korvidvpn {\n"
    "\tchain output {\n"
    "\t\ttype nat hook output priority -100; policy accept;\n"
    "\t\tmeta mark 1996 return\n"
    "\t\tip daddr 127.0.0.0/8 return\n"
    "\t\tudp dport 53 dnat ip to 1.1.1.1\n"
    "\t\ttcp dport 53 dnat ip to 1.1.1.1\n"
    "\t}\n"
    "\tchain output_dns6 {\n"
    "\t\ttype filter hook output priority 0; policy accept;\n"
    "\t\tmeta mark 1996 return\n"
    "\t\tip6 daddr ::1 return\n"
    "\t\tmeta nfproto ipv6 udp dport 53 reject\n"
    "\t\tmeta nfproto ipv6 tcp dport 53 reject with tcp reset\n"
    "\t}\n"
    "}\n";

class Lab {
 public:
  /// Empty when the lab is up; else what failed.
  std::string up() {
    if (::unshare(CLONE_NEWNET) != 0) return "unshare";
    far_ = "kvtun" + std::to_string(::getpid());
    std::vector<std::vector<std::string>> cmds = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "netns", "add", far_},
        {"ip", "link", "add", "kva", "type", "veth", "peer", "name", "kvb", "netns", far_},
        {"ip", "addr", "add", "10.200.0.1/30", "dev", "kva"},
        {"ip", "-6", "addr", "add", "fd10::1/64", "dev", "kva", "nodad"},
        {"ip", "link", "set", "kva", "up"},
        {"ip", "route", "add", "default", "via", "10.200.0.2"},
        {"ip", "-6", "route", "add", "default", "via", "fd10::2"},
        {"ip", "-n", far_, "link", "set", "lo", "up"},
        {"ip", "-n", far_, "addr", "add", "10.200.0.2/30", "dev", "kvb"},
        {"ip", "-n", far_, "-6", "addr", "add", "fd10::2/64", "dev", "kvb", "nodad"},
        {"ip", "-n", far_, "link", "set", "kvb", "up"},
        {"ip", "-n", far_, "addr", "add", std::string(kServer4) + "/32", "dev", "lo"},
        {"ip", "-n", far_, "addr", "add", std::string(kResolver) + "/32", "dev", "lo"},
        {"ip", "-n", far_, "-6", "addr", "add", std::string(kServer6) + "/128", "dev", "lo",
         "nodad"},
    };
    for (const auto& c : cmds) {
      std::string out;
      if (run(c, "", &out) != 0) return join(c) + ": " + out;
    }
    farFd_ = ::open(("/run/netns/" + far_).c_str(), O_RDONLY | O_CLOEXEC);
    if (farFd_ < 0) return "open far namespace";
    return "";
  }

  /// What korvidd does after starting the engine (addresses, table 1996,
  /// rules 8900/8901, the DNS firewall table).
  std::string route() {
    if (auto err = address(); !err.empty()) return err;
    std::vector<std::vector<std::string>> cmds = {
        {"ip", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority", "8900"},
        {"ip", "rule", "add", "not", "fwmark", "1996", "table", "1996", "priority", "8901"},
        {"ip", "-6", "rule", "add", "table", "main", "suppress_prefixlength", "0", "priority",
         "8900"},
        {"ip", "-6", "rule", "add", "not", "fwmark", "1996", "table", "1996", "priority", "8901"},
    };
    if (auto err = runAll(cmds); !err.empty()) return err;
    std::string out;
    if (run({"nft", "-f", "-"}, kRuleset, &out) != 0) return "nft: " + out;
    return "";
  }

  /// The part of `route` that goes with the device: a new device (another
  /// instance) needs only this again.
  std::string address() {
    return runAll({
        {"ip", "addr", "add", "172.19.0.1/30", "dev", "korvid0"},
        {"ip", "route", "add", "default", "dev", "korvid0", "table", "1996"},
        {"ip", "-6", "addr", "add", "fd00:dec::1/126", "dev", "korvid0"},
        {"ip", "-6", "route", "add", "default", "dev", "korvid0", "table", "1996"},
    });
  }

  void down() {
    if (farFd_ >= 0) ::close(farFd_);
    farFd_ = -1;
    if (!far_.empty()) run({"ip", "netns", "del", far_});
    far_.clear();
  }
  ~Lab() { down(); }

  /// The far namespace's name (for ip netns exec).
  const std::string& farName() const { return far_; }
  /// Moves the calling thread into the far namespace.
  bool enterFar() const { return ::setns(farFd_, CLONE_NEWNET) == 0; }

 private:
  static std::string runAll(const std::vector<std::vector<std::string>>& cmds) {
    for (const auto& c : cmds) {
      std::string out;
      if (run(c, "", &out) != 0) return join(c) + ": " + out;
    }
    return "";
  }
  static std::string join(const std::vector<std::string>& c) {
    std::string s;
    for (const auto& a : c) s += (s.empty() ? "" : " ") + a;
    return s;
  }
  std::string far_;
  int farFd_ = -1;
};

/// The byte at offset `i` of every download: a pattern that a shifted or
/// repeated segment would break.
inline unsigned char patternByte(std::uint64_t i) {
  return static_cast<unsigned char>((i * 2654435761u) >> 13 ^ (i >> 16));
}

/// Fills a socket address from text.
inline socklen_t sockaddrOf(const std::string& ip, std::uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.find(':') != std::string::npos) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr);
    return sizeof *s6;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  s4->sin_family = AF_INET;
  s4->sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &s4->sin_addr);
  return sizeof *s4;
}

/// Servers in the far namespace: on port 80 an HTTP server answering
/// "GET /N" with N pattern bytes, on TCP port 7 an echo server, on UDP port 7
/// and 53 an echo. One thread each, polling; stopped by the destructor.
class FarServers {
 public:
  explicit FarServers(const Lab& lab) {
    ready_ = 0;
    thread_ = std::thread([this, &lab] { loop(lab); });
    while (ready_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FarServers() {
    stop_ = true;
    thread_.join();
  }
  bool ok() const { return ready_ == 1; }

 private:
  struct Conn {
    int fd = -1;
    bool http = false;
    std::string in;
    std::uint64_t left = 0, sent = 0;
    std::string head;
  };

  static int listenOn(const std::string& ip, std::uint16_t port, int type) {
    sockaddr_storage ss;
    socklen_t len = sockaddrOf(ip, port, ss);
    int fd = ::socket(ss.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
    if (type == SOCK_STREAM && ::listen(fd, 4096) != 0) return -1;
    return fd;
  }

  void loop(const Lab& lab) {
    if (!lab.enterFar()) {
      ready_ = 2;
      return;
    }
    std::vector<int> tcpHttp, tcpEcho, udp;
    for (const char* ip : {kServer4, kServer6}) {
      tcpHttp.push_back(listenOn(ip, 80, SOCK_STREAM));
      tcpEcho.push_back(listenOn(ip, 7, SOCK_STREAM));
      udp.push_back(listenOn(ip, 7, SOCK_DGRAM));
    }
    udp.push_back(listenOn(kResolver, 53, SOCK_DGRAM));
    for (int fd : tcpHttp)
      if (fd < 0) {
        ready_ = 2;
        return;
      }
    ready_ = 1;
    std::vector<Conn> conns;
    std::vector<char> buf(1 << 16);
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : tcpHttp) fds.push_back({fd, POLLIN, 0});
      for (int fd : tcpEcho) fds.push_back({fd, POLLIN, 0});
      for (int fd : udp) fds.push_back({fd, POLLIN, 0});
      std::size_t fixed = fds.size();
      for (auto& c : conns)
        fds.push_back({c.fd, static_cast<short>(c.left || !c.head.empty() ? POLLOUT : POLLIN), 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      // Connections accepted below were not polled this round.
      std::size_t polled = conns.size();
      for (std::size_t i = 0; i < tcpHttp.size() + tcpEcho.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        for (;;) {
          int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          Conn conn;
          conn.fd = c;
          conn.http = i < tcpHttp.size();
          conns.push_back(std::move(conn));
        }
      }
      for (std::size_t i = tcpHttp.size() + tcpEcho.size(); i < fixed; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_storage from;
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &fl);
        if (n >= 0)
          ::sendto(fds[i].fd, buf.data(), static_cast<std::size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&from), fl);
      }
      std::vector<Conn> keep;
      for (std::size_t k = 0; k < conns.size(); ++k) {
        Conn& c = conns[k];
        short ev = k < polled ? fds[fixed + k].revents : 0;
        bool alive = true;
        if (ev & (POLLIN | POLLHUP | POLLERR)) {
          ssize_t n = ::read(c.fd, buf.data(), buf.size());
          if (n <= 0)
            alive = (n < 0 && errno == EAGAIN);
          else if (!c.http)
            c.head.append(buf.data(), static_cast<std::size_t>(n));
          else {
            c.in.append(buf.data(), static_cast<std::size_t>(n));
            if (c.in.find("\r\n\r\n") != std::string::npos) {
              std::uint64_t size = std::strtoull(c.in.c_str() + c.in.find('/') + 1, nullptr, 10);
              c.head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                       "\r\nConnection: close\r\n\r\n";
              c.left = size;
            }
          }
        }
        if (alive && (ev & POLLOUT)) {
          if (!c.head.empty()) {
            ssize_t n = ::write(c.fd, c.head.data(), c.head.size());
            if (n > 0) c.head.erase(0, static_cast<std::size_t>(n));
          } else if (c.left) {
            std::size_t chunk = std::min<std::uint64_t>(c.left, buf.size());
            for (std::size_t j = 0; j < chunk; ++j)
              buf[j] = static_cast<char>(patternByte(c.sent + j));
            ssize_t n = ::write(c.fd, buf.data(), chunk);
            if (n > 0) {
              c.sent += static_cast<std::uint64_t>(n);
              c.left -= static_cast<std::uint64_t>(n);
            }
          }
          if (c.http && c.head.empty() && c.left == 0 && c.sent + 1 > 0 && !c.in.empty() &&
              c.in.find("\r\n\r\n") != std::string::npos) {
            ::shutdown(c.fd, SHUT_WR);
            c.in.clear();
          }
        }
        if (alive)
          keep.push_back(std::move(c));
        else
          ::close(c.fd);
      }
      conns = std::move(keep);
    }
    for (auto& c : conns) ::close(c.fd);
    for (int fd : tcpHttp) ::close(fd);
    for (int fd : tcpEcho) ::close(fd);
    for (int fd : udp) ::close(fd);
  }

  std::atomic<int> ready_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

/// `n` bytes of the download pattern.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(patternByte(i));
  return s;
}

/// One datagram to ip:port and its echo, or "" after three tries of a second.
inline std::string udpRoundTrip(const std::string& ip, std::uint16_t port, const std::string& msg) {
  sockaddr_storage ss;
  socklen_t len = sockaddrOf(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  for (int attempt = 0; attempt < 3 && got.empty(); ++attempt) {
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    std::vector<char> buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) got.assign(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

/// curl's output for `extra`, or the failure.
inline std::string curl(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"curl", "-sS", "--max-time", "60", "--noproxy", "*"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string out;
  int rc = run(args, "", &out);
  return rc == 0 ? out : "curl failed (" + std::to_string(rc) + "): " + out;
}

}  // namespace korvid::tuntest
