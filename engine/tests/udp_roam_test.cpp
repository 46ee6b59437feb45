// Datagram sessions through a proxy server across a change of uplink. The
// engine (a SOCKS inbound in front) sits in the tun lab's near namespace and
// reaches the server in the far one first from 10.200.0.1, then over a
// second path from 10.201.0.1; the first address goes, the engine is told,
// and the SOCKS client's association, the same all along, must get answers
// again: its session through the server may not stay on the vanished address.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "interop_fixture.h"
#include "korvid/common/scope_exit.h"
#include "korvid/engine/engine.h"
#include "tun_netns.h"

namespace ke = korvid::engine;
using namespace korvid::tuntest;
using namespace std::chrono_literals;

namespace {

template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

int connectLoopback(std::uint16_t port) {
  sockaddr_storage ss;
  socklen_t len = sockaddrOf("127.0.0.1", port, ss);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string readSome(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t m = ::read(fd, out.data() + got, n - got);
    if (m <= 0) break;
    got += static_cast<std::size_t>(m);
  }
  out.resize(got);
  return out;
}

// One SOCKS5 UDP association, kept for the whole test as an application
// keeps its socket, to the far side's UDP echo.
struct Association {
  int ctl = -1, udp = -1;
  explicit Association(std::uint16_t socksPort) {
    ctl = connectLoopback(socksPort);
    if (ctl < 0) return;
    if (::write(ctl, "\x05\x01\x00", 3) != 3 || readSome(ctl, 2).size() != 2) return;
    if (::write(ctl, "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10) != 10) return;
    std::string r = readSome(ctl, 10);
    if (r.size() != 10 || r[1] != 0) return;
    auto relay = static_cast<std::uint16_t>(static_cast<unsigned char>(r[8]) << 8 | static_cast<unsigned char>(r[9]));
    sockaddr_storage ss;
    socklen_t len = sockaddrOf("127.0.0.1", relay, ss);
    udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::connect(udp, reinterpret_cast<sockaddr*>(&ss), len);
    // Short: the caller sends again, as an application retransmits.
    timeval tv{0, 200'000};
    ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Association() {
    if (udp >= 0) ::close(udp);
    if (ctl >= 0) ::close(ctl);
  }
  // The echo of `msg`, or "" when none came back in time.
  std::string roundTrip(const std::string& msg) {
    in_addr a{};
    ::inet_pton(AF_INET, kServer4, &a);
    std::string packet("\x00\x00\x00\x01", 4);
    packet.append(reinterpret_cast<const char*>(&a), 4);
    packet += std::string("\x00\x07", 2) + msg;
    ::send(udp, packet.data(), packet.size(), 0);
    for (;;) {
      char buf[512];
      ssize_t n = ::recv(udp, buf, sizeof buf, 0);
      if (n <= 10) return "";
      // An echo of an earlier datagram, late: read on.
      if (std::string_view(buf + 10, static_cast<std::size_t>(n - 10)) == msg) return msg;
    }
  }
};

struct Case {
  const char* name;
  const char* program;
  std::uint16_t port;
};

class UdpRoam : public ::testing::TestWithParam<Case> {};

TEST_P(UdpRoam, SessionsThroughTheServerFollowTheNewUplink) {
  const Case& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (run({"sh", "-c", std::string("command -v ") + c.program}) != 0) GTEST_SKIP() << "no " << c.program;
  Lab lab;
  ASSERT_EQ(lab.up(), "");
  // The second path: another subnet on the same link, used once the default route moves.
  ASSERT_EQ(run({"ip", "addr", "add", "10.201.0.1/24", "dev", "kva"}), 0);
  ASSERT_EQ(run({"ip", "-n", lab.farName(), "addr", "add", "10.201.0.2/24", "dev", "kvb"}), 0);
  FarServers servers(lab);
  ASSERT_TRUE(servers.ok());

  char tmpl[] = "/tmp/korvid-udp-roam-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  korvid::ScopeExit removeDir([&dir] { std::filesystem::remove_all(dir); });
  const std::string port = std::to_string(c.port), server = kServer4;
  std::vector<std::string> args = {"ip", "netns", "exec", lab.farName()};
  std::string outbound;
  if (std::string(c.name) == "shadowsocks") {
    args.insert(args.end(), {"ss-server", "-s", server, "-p", port, "-k", "roam-secret", "-m", "aes-256-gcm", "-u"});
    outbound = R"({"protocol":"shadowsocks","tag":"proxy","settings":{"servers":[{"address":")" + server +
               R"(","port":)" + port + R"(,"method":"aes-256-gcm","password":"roam-secret"}]}})";
  } else {
    std::string out;
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-days", "2", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-subj", "/CN=test.local",
                   "-addext", "subjectAltName=DNS:test.local"},
                  "", &out),
              0)
        << out;
    std::string pin;
    ASSERT_EQ(
        run({"sh", "-c", "openssl x509 -in " + dir + "/cert.pem -outform der | sha256sum | cut -c1-64"}, "", &pin), 0);
    pin.resize(64);
    // Whatever is not trojan goes to a fallback nobody listens on.
    std::ofstream(dir + "/trojan.json") << R"({"run_type":"server","local_addr":")" << server << R"(","local_port":)"
                                        << port
                                        << R"(,"remote_addr":"127.0.0.1","remote_port":9,"password":["roam-secret"],)"
                                        << R"("log_level":1,"ssl":{"cert":")" << dir << R"(/cert.pem","key":")" << dir
                                        << R"(/key.pem"}})";
    args.insert(args.end(), {"trojan", "-c", dir + "/trojan.json"});
    outbound = R"({"protocol":"trojan","tag":"proxy","settings":{"servers":[{"address":")" + server + R"(","port":)" +
               port + R"(,"password":"roam-secret"}]},"streamSettings":{"network":"tcp",)" +
               R"("security":"tls","tlsSettings":{"serverName":"test.local","pinnedPeerCertSha256":[")" + pin +
               R"("]}}})";
  }
  // ip netns exec replaces itself with the server, so the PID is the server's.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log = dir + "/server.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int spawned = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(spawned, 0);
  auto serverLog = [&log] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  korvid::ScopeExit reap([pid] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  });
  ASSERT_TRUE(eventually([&] {
    std::string listening;
    run({"ip", "netns", "exec", lab.farName(), "ss", "-Hltn", "sport = :" + port}, "", &listening);
    return !listening.empty();
  })) << c.program
      << " never listened: " << serverLog();

  const std::uint16_t socksPort = interop::freePort();
  auto inst =
      ke::Instance::create(R"({"inbounds":[{"tag":"socks","protocol":"socks","listen":"127.0.0.1","port":)" +
                           std::to_string(socksPort) + R"(,"settings":{"udp":true}}],"outbounds":[)" + outbound + "]}");
  ASSERT_TRUE(inst) << inst.error().message;
  ASSERT_TRUE((*inst)->start());

  Association app(socksPort);
  ASSERT_GE(app.udp, 0);
  ASSERT_TRUE(eventually([&] { return app.roundTrip("before") == "before"; })) << serverLog();

  // The laptop moves: the new default route first, then the old address goes.
  ASSERT_EQ(run({"ip", "route", "replace", "default", "via", "10.201.0.2"}), 0);
  ASSERT_EQ(run({"ip", "addr", "del", "10.200.0.1/30", "dev", "kva"}), 0);
  (*inst)->networkChanged(false);
  EXPECT_TRUE(eventually([&] { return app.roundTrip("after") == "after"; }))
      << "the association stayed dark after the switch\n"
      << serverLog();
  (void)(*inst)->close();
}

INSTANTIATE_TEST_SUITE_P(Carriers, UdpRoam,
                         ::testing::Values(Case{"shadowsocks", "ss-server", 8388}, Case{"trojan", "trojan", 8443}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
