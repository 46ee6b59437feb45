// The tun inbound end to end as root: an instance with a tun inbound and a
// freedom outbound in a network namespace of its own, with the host routing
// korvidd installs, and servers in a second namespace behind a veth pair.
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "korvid/engine/engine.h"
#include "tun_netns.h"

namespace ke = korvid::engine;
using namespace korvid::tuntest;
namespace fs = std::filesystem;

namespace {

std::string config(const std::string& sniffing = "") {
  return R"({"inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"korvid0","MTU":1500})" +
         (sniffing.empty() ? std::string() : ",\"sniffing\":" + sniffing) +
         R"(}],"outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}],)"
         R"("routing":{"rules":[{"type":"field","domain":["full:blocked.test"],"outboundTag":"block"}]},)"
         R"("stats":{},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}}})";
}

int openFds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::string sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

// The port of the engine's listener on `local`, as the kernel lists it.
std::uint16_t listenerPort(const std::string& local) {
  std::string out;
  if (run({"ss", "-Hltn"}, "", &out) != 0) return 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string state, recvQ, sendQ, addr;
    fields >> state >> recvQ >> sendQ >> addr;
    if (addr.find(local) == std::string::npos) continue;
    return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }
  return 0;
}

// A TCP connection to ip:port from the given local port (0: any), or -1.
int connectFrom(const std::string& ip, std::uint16_t port, std::uint16_t fromPort = 0) {
  sockaddr_storage ss;
  socklen_t len = sockaddrOf(ip, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (fromPort) {
    sockaddr_storage any;
    socklen_t anyLen = sockaddrOf(ss.ss_family == AF_INET ? "0.0.0.0" : "::", fromPort, any);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), anyLen) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything until the peer closes (or the receive timeout).
std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

std::string echoOnce(int fd, const std::string& msg) {
  if (::write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size()))
    return "write failed";
  std::string got;
  char buf[256];
  while (got.size() < msg.size()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return got + " (read failed: " + std::strerror(errno) + ")";
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

class TunInbound : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string err = lab_.up();
    ASSERT_EQ(err, "");
    // The engine's own sockets leave outside the tunnel, as korvidd arranges.
    ke::setSocketHook([](int fd, ke::Network) -> ke::Result<void> {
      int mark = 1996;
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return std::unexpected(ke::Error{"protect failed"});
      return {};
    });
    servers_ = std::make_unique<FarServers>(lab_);
    ASSERT_TRUE(servers_->ok());
  }

  void start(const std::string& cfg = config()) {
    fdsBefore_ = openFds();
    auto inst = ke::Instance::create(cfg);
    ASSERT_TRUE(inst) << inst.error().message;
    inst_ = std::move(*inst);
    auto ok = inst_->start();
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(lab_.route(), "");
  }

  void TearDown() override {
    if (inst_) (void)inst_->close();
    servers_.reset();
    lab_.down();
  }

  Lab lab_;
  std::unique_ptr<FarServers> servers_;
  std::unique_ptr<ke::Instance> inst_;
  int fdsBefore_ = 0;
};

// curl through the device over both families, a 100 MiB download whose hash
// matches, and the inbound's counters reflecting what passed.
TEST_F(TunInbound, CurlAndLargeDownloadThroughTheDevice) {
  start();
  EXPECT_EQ(curl({"http://192.0.2.80/1000"}), pattern(1000));
  EXPECT_EQ(curl({"-g", "http://[2001:db8::80]/70000"}), pattern(70000));
  std::string file = "/tmp/kvtun-download-" + std::to_string(::getpid());
  constexpr std::size_t kSize = 100u << 20;
  std::string out = curl({"-o", file, "http://192.0.2.80/" + std::to_string(kSize)});
  EXPECT_EQ(out, "");
  std::ifstream in(file, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file);
  EXPECT_EQ(body.size(), kSize);
  EXPECT_EQ(sha256(body), sha256(pattern(kSize)));
  auto down = inst_->counter("inbound>>>tun-in>>>traffic>>>downlink");
  auto up = inst_->counter("inbound>>>tun-in>>>traffic>>>uplink");
  ASSERT_TRUE(down && up);
  EXPECT_GE(*down, static_cast<std::int64_t>(kSize + 71000));
  EXPECT_GT(*up, 0);
  EXPECT_LT(*up, 10000);
}

// UDP over both families, and DNS that the firewall table turns towards
// 1.1.1.1 enters the device and is routed like any other flow.
TEST_F(TunInbound, UdpEchoAndRedirectedDns) {
  start();
  EXPECT_EQ(udpRoundTrip(kServer4, 7, "ping over udp"), "ping over udp");
  EXPECT_EQ(udpRoundTrip(kServer6, 7, "ping over udp6"), "ping over udp6");
  std::string big(1400, 'x');
  EXPECT_EQ(udpRoundTrip(kServer4, 7, big), big);
  // Any resolver address: the firewall sends port 53 to 1.1.1.1.
  EXPECT_EQ(udpRoundTrip("198.51.100.53", 53, "a dns query"), "a dns query");
  // The counter is bumped once the reply packet is written, so the echo can
  // reach the client a moment before its bytes are counted.
  const auto want = static_cast<std::int64_t>(13 + 14 + 1400 + 11);
  std::optional<std::int64_t> down;
  for (int i = 0; i < 200; ++i) {
    down = inst_->counter("inbound>>>tun-in>>>traffic>>>downlink");
    if (!down || *down >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(down);
  EXPECT_GE(*down, want);
}

// Sniffing sees the HTTP Host: a request for a blocked name never reaches a
// server, while one for another name at the same address does.
TEST_F(TunInbound, SniffedNameDecidesTheRoute) {
  start(config(R"({"enabled":true,"destOverride":["http","tls"],"routeOnly":true})"));
  EXPECT_EQ(curl({"-H", "Host: fine.test", "http://192.0.2.80/10"}), pattern(10));
  std::string blocked = curl({"-H", "Host: blocked.test", "http://192.0.2.80/10"});
  EXPECT_NE(blocked, pattern(10));
  EXPECT_NE(blocked.find("curl failed"), std::string::npos);
}

// 1000 connections open at once, each echoing its own message; closing the
// instance removes the device and leaves no descriptor behind.
TEST_F(TunInbound, ThousandConcurrentConnectionsThenCleanClose) {
  // The clients and the far servers live in this process beside the engine, and
  // the engine keeps a quarter of the limit free for its host.
  rlimit rl{16384, 16384};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  start();
  constexpr int kConns = 1000;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) {
    sockaddr_storage ss;
    socklen_t len = sockaddrOf(i % 4 == 0 ? kServer6 : kServer4, 7, ss);
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0)
        << i << ": " << std::strerror(errno);
    fds.push_back(fd);
  }
  for (int i = 0; i < kConns; ++i) {
    std::string msg = "connection " + std::to_string(i) + ";";
    ASSERT_EQ(::write(fds[i], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  }
  int wrong = 0;
  for (int i = 0; i < kConns; ++i) {
    std::string msg = "connection " + std::to_string(i) + ";";
    timeval tv{10, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[256];
    while (got.size() < msg.size()) {
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (got != msg) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(inst_->close());
  inst_.reset();
  EXPECT_EQ(::if_nametoindex("korvid0"), 0u);
  // The far servers live in this process too; give them a moment to see
  // their clients go.
  for (int i = 0; i < 100 && openFds() != fdsBefore_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(openFds(), fdsBefore_);
}

// A client whose destination refuses gets a reset, not a hanging socket.
TEST_F(TunInbound, RefusedDestinationResetsTheClient) {
  start();
  sockaddr_storage ss;
  socklen_t len = sockaddrOf(kServer4, 9, ss);  // nothing listens on 9
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The engine's reset can win the race with connect() returning; then
  // connect itself reports it.
  errno = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    EXPECT_TRUE(errno == ECONNRESET || errno == ECONNREFUSED) << std::strerror(errno);
  } else {
    char c;
    errno = 0;
    ssize_t n = ::read(fd, &c, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  }
  ::close(fd);
  // Still serving afterwards.
  EXPECT_EQ(curl({"http://192.0.2.80/100"}), pattern(100));
}

// The listeners take only what the device brings. A local program allowed
// to send from the peer address (IP_TRANSPARENT) connects to a listener over
// loopback, and the lab sends the replies to its port back to it as if it
// could see them. Its SYN must never reach the listener: not as a
// connection, and not as a half-open one (binding the listener to the device
// alone lets that through, and only routing keeps the handshake from ending).
TEST_F(TunInbound, LoopbackConnectionToTheListenerIsNeverTaken) {
  start();
  constexpr std::uint16_t kSpoofPort = 9999;
  struct Family {
    const char* ipFlag;
    std::string local, peer, peerInSs;
  };
  for (const Family& f : {Family{"-4", "172.19.0.1", "172.19.0.2", "172.19.0.2:9999"},
                          Family{"-6", "fd00:dec::1", "fd00:dec::2", "[fd00:dec::2]:9999"}}) {
    SCOPED_TRACE(f.local);
    std::string out;
    ASSERT_EQ(run({"ip", f.ipFlag, "rule", "add", "to", f.peer, "ipproto", "tcp", "dport",
                   std::to_string(kSpoofPort), "lookup", "77", "priority", "50"},
                  "", &out),
              0)
        << out;
    ASSERT_EQ(run({"ip", f.ipFlag, "route", "add", "local", f.peer, "dev", "lo", "table", "77"}, "",
                  &out),
              0)
        << out;
    std::uint16_t port = listenerPort(f.local);
    ASSERT_NE(port, 0);
    sockaddr_storage from, to;
    socklen_t fromLen = sockaddrOf(f.peer, kSpoofPort, from);
    socklen_t toLen = sockaddrOf(f.local, port, to);
    int fd = ::socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one), 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLen), 0) << std::strerror(errno);
    // The SYN is dropped unseen, so the attempt can only end by giving up;
    // long enough for a retransmission to be dropped as well.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&to), toLen), 0) << "handshake completed";
    ASSERT_EQ(run({"ss", "-Htan"}, "", &out), 0);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string state, recvQ, sendQ, localAddr, peerAddr;
      fields >> state >> recvQ >> sendQ >> localAddr >> peerAddr;
      EXPECT_FALSE(localAddr.find(f.local) != std::string::npos && peerAddr == f.peerInSs)
          << "the listener took it: " << line;
    }
    ::close(fd);
  }
  // The device's own connections still reach the listeners.
  EXPECT_EQ(curl({"http://192.0.2.80/100"}), pattern(100));
  EXPECT_EQ(curl({"-g", "http://[2001:db8::80]/100"}), pattern(100));
}

// A client still sending on a connection the engine does not know (here the
// instance was replaced under it) is reset at once instead of retransmitting
// into silence for minutes.
TEST_F(TunInbound, ClientOfAConnectionTheEngineForgotIsReset) {
  start();
  std::vector<int> fds;
  for (const char* server : {kServer4, kServer6}) {
    int fd = connectFrom(server, 7);
    ASSERT_GE(fd, 0) << server << ": " << std::strerror(errno);
    ASSERT_EQ(echoOnce(fd, "before"), "before");
    fds.push_back(fd);
  }
  ASSERT_TRUE(inst_->close());
  auto replaced = ke::Instance::create(config());
  ASSERT_TRUE(replaced) << replaced.error().message;
  inst_ = std::move(*replaced);
  ASSERT_TRUE(inst_->start());
  ASSERT_EQ(lab_.address(), "");
  for (int fd : fds) {
    // The old instance may or may not have passed its side's FIN on before
    // it went, so the client may be half closed; either way, what it sends
    // now must end the connection. POLLHUP comes only with the connection
    // closed; the poll's limit only keeps a failure from hanging.
    [[maybe_unused]] auto w = ::write(fd, "after", 5);
    pollfd p{fd, 0, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    EXPECT_TRUE(err == ECONNRESET || err == EPIPE) << std::strerror(err);
    ::close(fd);
  }
}

// A client that starts over from the same port once its previous connection
// to the same server has ended gets a new connection, whether it reset the
// old one itself or the server closed it first.
TEST_F(TunInbound, ReconnectFromTheSamePortIsANewConnection) {
  start();
  std::uint16_t fromPort = 45000;
  for (bool serverCloses : {false, true}) {
    for (const char* server : {kServer4, kServer6}) {
      SCOPED_TRACE(std::string(server) + (serverCloses ? ", server closes" : ", client resets"));
      ++fromPort;
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fd = connectFrom(server, serverCloses ? 80 : 7, fromPort);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        if (!serverCloses) {
          std::string msg = "round " + std::to_string(round);
          EXPECT_EQ(echoOnce(fd, msg), msg);
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          ::close(fd);
          continue;
        }
        std::string request = "GET /10 HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        std::string response = readAll(fd);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200") && response.ends_with(pattern(10)))
            << response;
        // The server closed first, so the client has no TIME_WAIT to sit out:
        // once its FIN is acknowledged the port is free to use again.
        ::shutdown(fd, SHUT_WR);
        tcp_info info{};
        for (int i = 0; i < 1000; ++i) {
          socklen_t len = sizeof info;
          ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
          if (info.tcpi_state == TCP_CLOSE) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(info.tcpi_state, TCP_CLOSE);
        ::close(fd);
      }
    }
  }
}

// A datagram larger than the device's MTU leaves the client in fragments;
// it reaches the server whole and its echo comes back, over both families.
TEST_F(TunInbound, DatagramLargerThanTheMtuRoundTrips) {
  start();
  std::string big = pattern(9000);
  EXPECT_EQ(udpRoundTrip(kServer4, 7, big), big);
  EXPECT_EQ(udpRoundTrip(kServer6, 7, big), big);
}

}  // namespace
