// The tun inbound in front of a protocol outbound: TCP and UDP from the
// device through Shadowsocks to Debian's ss-server in the far namespace,
// which reaches the servers there.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <gtest/gtest.h>

#include "korvid/common/scope_exit.h"
#include "korvid/engine/engine.h"
#include "tun_netns.h"

namespace ke = korvid::engine;
using namespace korvid::tuntest;

namespace {

// Sends one HTTP download and one UDP echo from this process into the tun device, through the
// engine's Shadowsocks outbound and a real ss-server, to servers in the far namespace. The order
// matters: the lab comes first, then the socket hook, the servers and ss-server, then the engine,
// and the host routing last because it needs the engine's device. Both replies are compared byte
// for byte, then the inbound's downlink counter is checked.
TEST(TunInterop, TcpAndUdpThroughShadowsocks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (run({"sh", "-c", "command -v ss-server"}) != 0) GTEST_SKIP() << "no ss-server";
  Lab lab;
  ASSERT_EQ(lab.up(), "");
  // Rule 8901 and the DNS redirect pass over sockets marked 1996, so engine traffic that needs the
  // default route leaves by the veth pair instead of looping back into korvid0.
  ke::setSocketHook([](int fd, ke::Network) -> ke::Result<void> {
    int mark = 1996;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return std::unexpected(ke::Error{"protect failed"});
    return {};
  });
  FarServers servers(lab);
  ASSERT_TRUE(servers.ok());
  // ip netns exec replaces itself with ss-server, so the PID is the server's.
  std::vector<std::string> args = {"ip", "netns", "exec", lab.farName(), "ss-server", "-s", "10.200.0.2", "-p", "8388",
                                   "-k", "tun-test-secret", "-m", "aes-256-gcm", "-u"};
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ), 0);
  // Also runs when a later ASSERT returns early, and before lab's destructor deletes the
  // namespace.
  korvid::ScopeExit reap([pid] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  });
  // Ready once it listens on both of its sockets in the far namespace.
  auto listening = [&] {
    std::string tcp, udp;
    run({"ip", "netns", "exec", lab.farName(), "ss", "-Hltn", "sport = :8388"}, "", &tcp);
    run({"ip", "netns", "exec", lab.farName(), "ss", "-Hlun", "sport = :8388"}, "", &udp);
    return !tcp.empty() && !udp.empty();
  };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !listening() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(listening()) << "ss-server never listened";

  auto inst = ke::Instance::create(
      R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"korvid0","MTU":1500}}],)"
      R"("outbounds":[{"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":"10.200.0.2",)"
      R"("port":8388,"method":"aes-256-gcm","password":"tun-test-secret"}]}}],)"
      R"("stats":{},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}}})");
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());
  ASSERT_EQ(lab.route(), "");

  std::string out;
  // run() merges stderr into out, so -sS keeps the progress meter from mixing with the body.
  ASSERT_EQ(run({"curl", "-sS", "--max-time", "30", "http://192.0.2.80/300000"}, "", &out), 0) << out;
  EXPECT_EQ(out, pattern(300000));

  sockaddr_storage ss;
  socklen_t len = sockaddrOf(kServer4, 7, ss);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  // A datagram may be lost, so it is sent up to three times, one second each.
  for (int i = 0; i < 3 && got.empty(); ++i) {
    ::sendto(fd, "udp via ss", 10, 0, reinterpret_cast<sockaddr*>(&ss), len);
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(got, "udp via ss");
  // 300000 body bytes plus the 10 of the echo; HTTP headers may add more, hence a lower bound.
  EXPECT_GE((*inst)->counter("inbound>>>tun-in>>>traffic>>>downlink").value_or(0), 300000 + 10);
  EXPECT_TRUE((*inst)->close());
}

}  // namespace
