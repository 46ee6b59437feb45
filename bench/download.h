#pragma once

// What the throughput benchmarks share: a loopback HTTP server that answers
// every request with a fixed number of bytes, a curl download timed by curl
// itself, and the median of the rounds.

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

namespace bench {

inline int listenLoopback(std::uint16_t& port) {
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

/// Answers every request with `bytes` of body from one 1 MiB buffer.
struct DownloadServer {
  int fd;
  std::uint16_t port;
  std::size_t bytes;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit DownloadServer(std::size_t b) : bytes(b) {
    fd = listenLoopback(port);
    thread = std::thread([this] { run(); });
  }
  ~DownloadServer() {
    stop = true;
    thread.join();
    ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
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

/// curl's own figure for one download, in MB/s; `args` ends with the URL.
inline double curlMBps(const std::string& args) {
  std::string cmd = "curl -s -o /dev/null --max-time 300 -w '%{speed_download}' " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {0};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = '\0';
  return std::atof(buf) / 1e6;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
