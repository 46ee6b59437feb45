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

std::string escapeJson(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

class KorviddTunnelLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_EQ(lab_.up(), "");
    servers_ = std::make_unique<FarServers>(lab_);
    ASSERT_TRUE(servers_->ok());
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    servers_.reset();
    lab_.down();
  }

  // Starts korvidd on a socket of its own; false when there is no binary.
  bool startDaemon() {
    const char* binDir = std::getenv("KORVID_BIN_DIR");
    std::string korvidd = std::string(binDir ? binDir : KORVID_BIN_DIR_DEFAULT) + "/korvidd";
    if (!fs::exists(korvidd)) return false;
    char tmpl[] = "/tmp/kvtun-daemon-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    sock_ = dir_ + "/ctl.sock";
    std::vector<std::string> args = {korvidd, "-sock=" + sock_, "-geo", dir_, "-state", dir_ + "/state"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, korvidd.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // The socket's file exists before it listens: poll for a connection, under a deadline
    // generous enough for a sanitizer build.
    bool up = false;
    for (int i = 0; i < 1000 && !(up = accepts()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!up) ADD_FAILURE() << "korvidd never listened on " << sock_;
    return true;
  }

  bool accepts() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock_.c_str(), sizeof sa.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  }

  std::string ask(const std::string& line) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, sock_.c_str(), sizeof sa.sun_path - 1);
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      [[maybe_unused]] auto w = ::write(fd, line.data(), line.size());
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') reply += c;
    }
    ::close(fd);
    return reply;
  }

  std::string start(const std::string& config) {
    return ask("{\"cmd\":\"start\",\"config\":\"" + escapeJson(config) + "\",\"bypass\":[]}\n");
  }

  Lab lab_;
  std::unique_ptr<FarServers> servers_;
  pid_t pid_ = -1;
  std::string dir_, sock_;
};

// korvidd itself brings the tunnel up: its rewrite of the configuration,
// its routing and firewall, its socket marking. A curl goes through, and a
// stop removes the device.
TEST_F(KorviddTunnelLab, CarriesTrafficThroughTheDevice) {
  if (!startDaemon()) GTEST_SKIP() << "no korvidd";
  std::string reply = start(kConfig);
  EXPECT_TRUE(reply.starts_with("{\"ok\":true,\"running\":true")) << reply;
  EXPECT_EQ(curl({"http://192.0.2.80/5000"}), pattern(5000));
  EXPECT_EQ(curl({"-g", "http://[2001:db8::80]/5000"}), pattern(5000));
  EXPECT_EQ(udpRoundTrip("198.51.100.53", 53, "dns through korvidd"), "dns through korvidd");
  std::string stats = ask("{\"cmd\":\"stats\"}\n");
  EXPECT_NE(stats.find("\"down\":"), std::string::npos) << stats;
  // Nothing dialled a proxy server.
  EXPECT_EQ(stats.find("dial_errors"), std::string::npos) << stats;
  EXPECT_TRUE(ask("{\"cmd\":\"stop\"}\n").starts_with("{\"ok\":true"));
  EXPECT_EQ(::if_nametoindex("korvid0"), 0u);
}

// A proxy server that refuses (nothing listens on its port on the far side):
// each connection through the tunnel is one failed dial, and the stats reply
// over the control socket says how many; a new start counts from zero.
TEST_F(KorviddTunnelLab, StatsCountFailedDialsOfTheProxy) {
  if (!startDaemon()) GTEST_SKIP() << "no korvidd";
  const std::string config =
      R"({"inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"korvid0","MTU":1500}}],)"
      R"("outbounds":[{"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"192.0.2.80",)"
      R"("port":9,"method":"aes-256-gcm","password":"unused"}]}}],)"
      R"("stats":{},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}}})";
  std::string reply = start(config);
  ASSERT_TRUE(reply.starts_with("{\"ok\":true,\"running\":true")) << reply;
  EXPECT_EQ(ask("{\"cmd\":\"stats\"}\n").find("dial_errors"), std::string::npos);
  EXPECT_TRUE(curl({"http://192.0.2.80/5000"}).starts_with("curl failed"));
  EXPECT_TRUE(curl({"http://192.0.2.80/6000"}).starts_with("curl failed"));
  std::string stats = ask("{\"cmd\":\"stats\"}\n");
  EXPECT_NE(stats.find("\"dial_errors\":2"), std::string::npos) << stats;
  EXPECT_TRUE(stats.starts_with("{\"ok\":true,\"running\":true")) << stats;
  reply = start(config);
  ASSERT_TRUE(reply.starts_with("{\"ok\":true,\"running\":true")) << reply;
  EXPECT_EQ(ask("{\"cmd\":\"stats\"}\n").find("dial_errors"), std::string::npos);
  EXPECT_TRUE(ask("{\"cmd\":\"stop\"}\n").starts_with("{\"ok\":true"));
}

}  // namespace
