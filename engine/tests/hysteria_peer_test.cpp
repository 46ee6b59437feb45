// The tests' Hysteria 2 server against Debian's own QUIC client (gtlsclient,
// ngtcp2's example client with GnuTLS and nghttp3): the handshake, ALPN h3
// and HTTP/3 answers, and a connection that keeps going when the client's
// packets move to another of the server's ports. The outbound's tests drive
// the rest (auth, proxied streams, datagrams).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "hysteria_peer.h"

namespace {

bool haveClient() {
  return std::system("command -v gtlsclient >/dev/null 2>&1") == 0;
}

struct ClientRun {
  int status = -1;
  std::string output;
};

// gtlsclient prints the negotiated ALPN and each response header; `timeout`
// bounds a run that would otherwise wait for an answer that never comes.
ClientRun gtlsclient(const std::string& args) {
  ClientRun run;
  FILE* pipe = ::popen(
      ("timeout 30 gtlsclient --no-quic-dump --no-http-dump --exit-on-all-streams-close " + args + " 2>&1").c_str(),
      "r");
  if (!pipe) return run;
  std::array<char, 4096> buf;
  std::size_t got = 0;
  while ((got = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), got);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Stands between the client and the server the way a hopping client's
// transport does: the client sees one address, and from its first
// short-header packet on (the handshake is over by then) the packets go out
// of a new socket to the server's second port.
class HoppingRelay {
 public:
  HoppingRelay(std::uint16_t first, std::uint16_t second) {
    front_ = bound();
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    for (int i = 0; i < 2; ++i) {
      back_[i] = bound();
      const sockaddr_in to = loopback(i == 0 ? first : second);
      ::connect(back_[i], reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~HoppingRelay() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : {front_, back_[0], back_[1], stop_}) ::close(fd);
  }

  std::uint16_t port = 0;
  std::atomic<int> repliesOnSecond{0};

 private:
  static int bound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in any = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    return fd;
  }

  void run() {
    std::array<char, 65536> buf;
    sockaddr_in client{};
    socklen_t clientLen = 0;
    bool hopped = false;
    for (;;) {
      pollfd fds[] = {{stop_, POLLIN, 0}, {front_, POLLIN, 0}, {back_[0], POLLIN, 0}, {back_[1], POLLIN, 0}};
      if (::poll(fds, 4, -1) < 0 || fds[0].revents) return;
      if (fds[1].revents) {
        clientLen = sizeof client;
        const long n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &clientLen);
        if (n > 0) {
          hopped = hopped || (static_cast<std::uint8_t>(buf[0]) & 0x80) == 0;
          ::send(back_[hopped ? 1 : 0], buf.data(), static_cast<std::size_t>(n), 0);
        }
      }
      for (int i = 0; i < 2; ++i) {
        if (!fds[2 + i].revents) continue;
        const long n = ::recv(back_[i], buf.data(), buf.size(), 0);
        if (n <= 0 || clientLen == 0) continue;
        if (i == 1) ++repliesOnSecond;
        ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), clientLen);
      }
    }
  }

  int front_ = -1;
  int back_[2] = {-1, -1};
  int stop_ = -1;
  std::thread thread_;
};

TEST(HysteriaPeer, AnswersDebianQuicClientOverH3) {
  if (!haveClient()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  hysteria_peer::Server server({});
  ASSERT_EQ(server.ports().size(), 1u);
  const std::string port = std::to_string(server.ports()[0]);

  // Neither is an authentication: a plain GET, and the right request without
  // the password header. Both get the masquerade's 404 over a finished handshake.
  struct Case {
    const char* method;
    std::string uri;
  };
  for (const Case& c : {Case{"GET", "https://127.0.0.1:" + port + "/"}, Case{"POST", "https://hysteria/auth"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.uri);
    const ClientRun run = gtlsclient(std::string("-m ") + c.method + " 127.0.0.1 " + port + " " + c.uri);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Negotiated ALPN is h3"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("[:status: 404]"), std::string::npos) << run.output;
  }
  EXPECT_EQ(server.authRefused(), 2);
  EXPECT_EQ(server.authAccepted(), 0);
  EXPECT_EQ(server.connectionsAccepted(), 2);

  // The pin a client would set: the certificate's DER digest, as openssl prints it.
  const auto dir = std::filesystem::temp_directory_path() / ("korvid-hy2-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << server.certPem();
  FILE* digest = ::popen(
      ("openssl x509 -in " + (dir / "cert.pem").string() + " -outform der | sha256sum | cut -c1-64").c_str(), "r");
  std::array<char, 128> line{};
  ASSERT_NE(std::fgets(line.data(), line.size(), digest), nullptr);
  ::pclose(digest);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(std::string(line.data()).substr(0, 64), server.certSha256Hex());
}

TEST(HysteriaPeer, KeepsTheConnectionWhenTheClientHopsPorts) {
  if (!haveClient()) GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
  hysteria_peer::Options options;
  options.ports = 2;
  hysteria_peer::Server server(options);
  const auto ports = server.ports();
  ASSERT_EQ(ports.size(), 2u);
  HoppingRelay relay(ports[0], ports[1]);

  // A body of many packets keeps the client sending after the hop, and the
  // stream only closes once the server has acknowledged all of it.
  const auto body = std::filesystem::temp_directory_path() / ("korvid-hy2-body-" + std::to_string(::getpid()));
  std::ofstream(body) << std::string(256 * 1024, 'x');
  const ClientRun run = gtlsclient("-m POST -d " + body.string() + " 127.0.0.1 " + std::to_string(relay.port) +
                                   " https://hysteria/upload");
  std::filesystem::remove(body);

  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[:status: 404]"), std::string::npos) << run.output;
  EXPECT_GT(server.datagramsOn(ports[0]), 0u);
  EXPECT_GT(server.datagramsOn(ports[1]), 0u);
  EXPECT_GT(relay.repliesOnSecond.load(), 0);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

}  // namespace
