// Download throughput on loopback: curl straight from a local HTTP server,
// and curl through an engine instance (socks inbound → freedom outbound).
// Prints MB/s of each, the median of several rounds, and their ratio.
//
//   korvid_bench_engine [MiB per download, default 1024] [rounds, default 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "korvid/engine/engine.h"

namespace {

int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 64);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Answers every request with `bytes` of body from one 1 MiB buffer.
struct Server {
  int fd;
  std::uint16_t port;
  std::size_t bytes;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Server(std::size_t b) : bytes(b) {
    fd = listenLoopback(port);
    thread = std::thread([this] { run(); });
  }
  ~Server() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  void run() {
    std::vector<char> chunk(1 << 20, 'x');
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char req[4096];
      [[maybe_unused]] auto r = ::read(c, req, sizeof req);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] auto w = ::write(c, head.data(), head.size());
      std::size_t left = bytes;
      while (left > 0) {
        ssize_t n = ::write(c, chunk.data(), std::min(left, chunk.size()));
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
};

double curlMBps(const std::string& args) {
  std::string cmd = "curl -s -o /dev/null -w '%{speed_download}' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = '\0';
  return std::atof(buf) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  Server server(mib << 20);
  std::uint16_t socksPort;
  ::close(listenLoopback(socksPort));
  auto inst = korvid::engine::Instance::create(
      R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":)" + std::to_string(socksPort) +
      R"(,"protocol":"socks","sniffing":{"enabled":true,"destOverride":["http","tls"]}}],
         "outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  if (!inst || !(*inst)->start()) {
    std::fprintf(stderr, "engine: %s\n", inst ? "start failed" : inst.error().message.c_str());
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  std::vector<double> direct, viaEngine;
  for (int i = 0; i < rounds; ++i) {
    direct.push_back(curlMBps(url));
    viaEngine.push_back(curlMBps("--socks5-hostname 127.0.0.1:" + std::to_string(socksPort) + " " + url));
  }
  double d = median(direct), e = median(viaEngine);
  std::printf("download of %zu MiB, median of %d rounds\n", mib, rounds);
  std::printf("direct            %10.1f MB/s\n", d);
  std::printf("rook socks→freedom %9.1f MB/s\n", e);
  std::printf("ratio rook/direct  %9.2f\n", d > 0 ? e / d : 0.0);
  (void)(*inst)->close();
  return 0;
}
