// korvidd in the two-namespace tun lab: the daemon itself brings the tunnel
// up (its rewrite of the configuration, its routing and firewall, its socket
// marking), and traffic from the near namespace reaches the far servers.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "tun_netns.h"

using namespace korvid::tuntest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfig =
    R"({"inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"korvid0","MTU":1500}}],)"
    R"("outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}],)"
    R"("stats":{},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}}})";

class KorviddTunnelLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(lab_.up(), "");
    servers_ = std::make_unique<FarServers>(lab_);
    ASSERT_TRUE(servers_->ok());
  }
  void TearDown() override {
    servers_.reset();
    lab_.down();
  }

  Lab lab_;
  std::unique_ptr<FarServers> servers_;
};

// korvidd itself brings the tunnel up: its rewrite of the configuration,
// its routing and firewall, its socket marking. A curl goes through, and a
// stop removes the device.
TEST_F(KorviddTunnelLab, CarriesTrafficThroughTheDevice) {
  const char* binDir = std::getenv("KORVID_BIN_DIR");
  std::string korvidd = std::string(binDir ? binDir : KORVID_BIN_DIR_DEFAULT) + "/korvidd";
  if (!fs::exists(korvidd)) GTEST_SKIP() << "no korvidd at " << korvidd;
  char tmpl[] = "/tmp/kvtun-daemon-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string sock = dir + "/ctl.sock";
  std::vector<std::string> args = {korvidd, "-sock=" + sock, "-geo", dir, "-state", dir + "/state"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, korvidd.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // Polled under a deadline generous enough for a sanitizer build.
  for (int i = 0; i < 1000 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto ask = [&](const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      [[maybe_unused]] auto w = ::write(fd, line.data(), line.size());
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
    ::close(fd);
    return reply;
  };
  std::string cfg = kConfig;
  std::string escaped;
  for (char c : cfg) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  std::string reply = ask("{\"cmd\":\"start\",\"config\":\"" + escaped + "\",\"bypass\":[]}\n");
  EXPECT_TRUE(reply.starts_with("{\"ok\":true,\"running\":true")) << reply;
  EXPECT_EQ(curl({"http://192.0.2.80/5000"}), pattern(5000));
  EXPECT_EQ(curl({"-g", "http://[2001:db8::80]/5000"}), pattern(5000));
  EXPECT_EQ(udpRoundTrip("198.51.100.53", 53, "dns through korvidd"), "dns through korvidd");
  std::string stats = ask("{\"cmd\":\"stats\"}\n");
  EXPECT_NE(stats.find("\"down\":"), std::string::npos) << stats;
  EXPECT_TRUE(ask("{\"cmd\":\"stop\"}\n").starts_with("{\"ok\":true"));
  EXPECT_EQ(::if_nametoindex("korvid0"), 0u);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
}

}  // namespace
