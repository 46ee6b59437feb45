/*
 * Carries test bytes through a whole proxy chain and back: a client helper speaks SOCKS5 to the
 * engine, the engine's outbound reaches the peer server, and the peer connects to an echo thread.
 * Failures come back as -1, false or a short string, and client reads have a timeout, so a dead
 * path yields a mismatch for the test to compare. Create the scratch directory and the echo first,
 * then the peer process, wait for its port, and start the engine last. Locals then go in reverse
 * order, which closes the echo's connections before it joins their threads and stops the peer
 * before its files are removed.
 */
#pragma once

// Real peer servers (ss-server, trojan, v2ray) on loopback, started per test
// by PID, with local TCP and UDP echo servers behind them and an engine
// instance in front (SOCKS inbound → the outbound under test).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "korvid/engine/engine.h"

namespace interop {

// Binds to port 0 so that the kernel picks a number, then reads it back with getsockname. The
// socket is closed before returning, so the number is not reserved and should be bound soon. Pass
// SOCK_DGRAM for a port that is free for UDP.
inline std::uint16_t freePort(int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a descriptor the caller must close, or -1. The timeout is set after connecting and
// bounds each later read, not the connect; a read that runs out fails, which readUpTo treats as
// the end.
inline int connectTcp(std::uint16_t port, int timeoutSeconds = 10) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{timeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Probes with real connections, closed without sending a byte, so the server sees one empty client
// before the test's own. A refused probe is repeated after 20 ms until the limit.
inline bool waitTcp(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = connectTcp(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// A child process, ended by its PID when the object goes.
class Process {
 public:
  // Looks argv[0] up in PATH and sends both output streams to a freshly emptied log. The
  // constructor cannot tell whether the program started: a failed exec ends the child with 127,
  // which shows later in waitTcp or running().
  Process(const std::vector<std::string>& argv, const std::string& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // The pointers borrow from argv's strings, which stay alive in the child until exec replaces
      // it. execvp needs the null pointer at the end.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Process() {
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      // Gives the child 100 waits of 20 ms, about two seconds, to end on SIGTERM before it is
      // killed. Waiting also collects the exit status, so no zombie stays behind.
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t pid() const { return pid_; }
  bool running() const {
    int status;
    // With WNOHANG, waitpid returns 0 just while the child is alive; after it exits the result is
    // its PID or -1.
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }
  // A copy would signal and wait for the same PID a second time.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

 private:
  pid_t pid_ = -1;
};

/// TCP and UDP echo servers on loopback, each in a thread of its own.
class Echo {
 public:
  // Both sockets are bound and their ports known before the threads start, so a client may connect
  // as soon as the constructor returns.
  Echo() {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tcp_, 64);
    socklen_t len = sizeof a;
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len);
    tcpPort = ntohs(a.sin_port);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // getsockname has written the TCP port into `a`; without the reset the UDP socket would ask
    // for that same number instead of any free one.
    a.sin_port = 0;
    ::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    len = sizeof a;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    udpPort = ntohs(a.sin_port);
    tcpThread_ = std::thread([this] { serveTcp(); });
    udpThread_ = std::thread([this] { serveUdp(); });
  }
  // The threads are joined before the descriptors are closed, so neither can use a number that has
  // been handed out again. serveTcp joins its connection threads in turn, and these run until
  // their peers close, so whatever holds a connection to the echo must be gone first.
  ~Echo() {
    stop_ = true;
    ::shutdown(tcp_, SHUT_RDWR);
    ::shutdown(udp_, SHUT_RDWR);
    tcpThread_.join();
    udpThread_.join();
    ::close(tcp_);
    ::close(udp_);
  }
  std::uint16_t tcpPort = 0, udpPort = 0;

 private:
  void serveTcp() {
    std::vector<std::thread> conns;
    for (;;) {
      pollfd p{tcp_, POLLIN, 0};
      // Waking every 100 ms lets the loop see stop_ even when no client comes.
      int ready = ::poll(&p, 1, 100);
      if (stop_) break;
      if (ready <= 0) continue;
      int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      // The descriptor is captured by value and belongs to this thread, which closes it.
      conns.emplace_back([c] {
        std::vector<char> buf(65536);
        for (;;) {
          ssize_t n = ::read(c, buf.data(), buf.size());
          if (n <= 0) break;
          // A write may take just part of the buffer, so the rest is sent from `off` on.
          for (ssize_t off = 0; off < n;) {
            ssize_t m = ::write(c, buf.data() + off, static_cast<std::size_t>(n - off));
            if (m <= 0) break;
            off += m;
          }
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
      });
    }
    for (auto& t : conns) t.join();
  }
  void serveUdp() {
    std::vector<char> buf(65536);
    for (;;) {
      pollfd p{udp_, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (stop_) break;
      if (ready <= 0) continue;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // poll can report a datagram that is then dropped, for instance for a bad checksum.
      // MSG_DONTWAIT keeps the thread from blocking there, where it could not see stop_.
      ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ::sendto(udp_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread tcpThread_, udpThread_;
};

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Asks for no more than is still missing, so bytes after the first n stay in the socket for the
// next call. A shorter result means the peer closed, an error or a timeout.
inline std::string readUpTo(int fd, std::size_t n) {
  std::string out;
  std::vector<char> buf(65536);
  while (out.size() < n) {
    ssize_t m = ::read(fd, buf.data(), std::min(buf.size(), n - out.size()));
    if (m <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(m));
  }
  return out;
}

/// SOCKS5 CONNECT through the engine's inbound; -1 when refused.
inline int socksConnect(std::uint16_t socksPort, std::uint16_t destPort, int timeoutSeconds = 10) {
  int fd = connectTcp(socksPort, timeoutSeconds);
  if (fd < 0) return -1;
  // Greeting and CONNECT go out together, without waiting for the method reply. The answer is then
  // 2 bytes of method choice and 10 of reply, which puts the reply code at r[3].
  std::string req("\x05\x01\x00", 3);
  req += std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // High byte first: port 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  req.push_back(static_cast<char>(destPort >> 8));
  req.push_back(static_cast<char>(destPort));
  writeAll(fd, req);
  std::string r = readUpTo(fd, 2 + 10);
  if (r.size() < 12 || r[3] != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Sends `data` through a CONNECT to the TCP echo and returns what came back.
inline std::string tcpRoundTrip(std::uint16_t socksPort, std::uint16_t echoPort, const std::string& data,
                                int timeoutSeconds = 10) {
  int fd = socksConnect(socksPort, echoPort, timeoutSeconds);
  if (fd < 0) return "<connect failed>";
  std::string got;
  // Reading runs beside writing because the echo answers at once. If nobody read until all was
  // sent, large data would fill the buffers both ways and every side would block.
  std::thread reader([&] { got = readUpTo(fd, data.size()); });
  writeAll(fd, data);
  reader.join();
  ::close(fd);
  return got;
}

/// One datagram through UDP ASSOCIATE to the UDP echo; empty on no answer.
inline std::string udpRoundTrip(std::uint16_t socksPort, std::uint16_t echoPort, const std::string& data,
                                int tries = 3) {
  int ctl = connectTcp(socksPort);
  if (ctl < 0) return {};
  writeAll(ctl, std::string("\x05\x01\x00", 3));
  // Takes the method reply off first, so in the reply read below the code is r[1], not r[3] as in
  // socksConnect.
  readUpTo(ctl, 2);
  writeAll(ctl, std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  std::string r = readUpTo(ctl, 10);
  if (r.size() < 10 || r[1] != 0) {
    ::close(ctl);
    return {};
  }
  // The casts stop a byte of 0x80 or more from turning negative: 0x9c, 0x40 must give 40000.
  std::uint16_t relayPort = static_cast<std::uint16_t>(static_cast<unsigned char>(r[8]) << 8 |
                                                       static_cast<unsigned char>(r[9]));
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(relayPort);
  ::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{2, 0};
  ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string packet("\x00\x00\x00\x01\x7f\x00\x00\x01", 8);
  packet.push_back(static_cast<char>(echoPort >> 8));
  packet.push_back(static_cast<char>(echoPort));
  packet += data;
  std::string answer;
  // Datagrams can be lost, so the packet is sent again after each 2-second wait, at most 6 seconds
  // with the default three tries.
  for (int i = 0; i < tries && answer.empty(); ++i) {
    ::send(u, packet.data(), packet.size(), 0);
    std::vector<char> buf(65536);
    ssize_t n = ::recv(u, buf.data(), buf.size(), 0);
    if (n > 10) answer.assign(buf.data() + 10, static_cast<std::size_t>(n - 10));
  }
  ::close(u);
  ::close(ctl);
  return answer;
}

/// A per-test scratch directory with a self-signed certificate for
/// test.local and 127.0.0.1.
struct Scratch {
  Scratch() {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/korvid-interop-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  bool makeCert() {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                      dir + "/key.pem -out " + dir +
                      "/cert.pem -subj /CN=test.local -addext subjectAltName=DNS:test.local,IP:127.0.0.1 "
                      ">/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    // The pin is the SHA-256 of the DER bytes, not of the PEM text; cut keeps the 64 hex digits
    // and drops the file name that sha256sum appends.
    std::string fp = "openssl x509 -in " + dir + "/cert.pem -outform der | sha256sum | cut -c1-64 > " + dir + "/pin";
    if (std::system(fp.c_str()) != 0) return false;
    std::ifstream in(dir + "/pin");
    std::getline(in, pin);
    return pin.size() == 64;
  }
  std::string write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path reaches a program that reads it.
    std::ofstream(dir + "/" + name) << text;
    return dir + "/" + name;
  }
  std::string dir;
  std::string pin;
};

}  // namespace interop
