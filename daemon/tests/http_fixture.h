/*
 * Accepts connections on one thread and serves each on a worker thread of its own, which cuts
 * request heads out of the byte stream and sends the answer its path selects. The acceptor and the
 * destructor share the lists of descriptors and workers under a mutex. Teardown order matters: the
 * acceptor stops first so the lists stop growing, then the clients are shut down to wake their
 * workers, and descriptors are closed after the joins.
 */
#pragma once

// A tiny HTTP/1.1 server on loopback whose paths give the answers probes
// must handle: keep-alive, redirects, errors, sized, cut and slow bodies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvid::daemon::testing {

class HttpFixture {
 public:
  explicit HttpFixture(const char* bindAddr = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, bindAddr, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    // sin_port was left at zero, so the kernel picked a free port; it is read back here before the
    // acceptor starts.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        ++connections_;
        // The descriptor and its worker are registered under one lock, so the lists stay in step.
        std::lock_guard lock(mutex_);
        clients_.push_back(c);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~HttpFixture() {
    ::shutdown(fd_, SHUT_RDWR);
    // Shutting down the listening socket makes accept4 fail, which ends the acceptor's loop.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Wakes workers blocked in recv on an idle connection. Closing waits until they are joined,
      // so a descriptor number can't be reused under a running worker.
      for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_.load(); }

 private:
  static void sendAll(int c, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a client that hung up into an error return instead of a SIGPIPE that
      // would end the test process.
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // buf outlives a request, so bytes read past one head begin the next. Requests must therefore
  // have no body.
  void serve(int c) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      while (end == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return;
        buf.append(tmp, static_cast<std::size_t>(n));
        end = buf.find("\r\n\r\n");
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto sp = head.find(' ');
      // For "GET /pong HTTP/1.1" the spaces are at 3 and 9, so five characters from 4 are taken:
      // "/pong".
      std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
      if (!answer(c, path)) {
        ::shutdown(c, SHUT_RDWR);  // the end of a close-delimited or cut body
        return;
      }
    }
  }

  // False closes the connection.
  bool answer(int c, const std::string& path) {
    auto sized = [&](std::size_t n) {
      sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'z'));
    };
    if (path == "/204") {
      sendAll(c, "HTTP/1.1 204 No Content\r\n\r\n");
    } else if (path == "/pong") {
      sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npong");
    } else if (path == "/chunked") {
      // Two chunks, the second with an extension, decode to the seven bytes "pongabc".
      sendAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npong\r\n3;x=y\r\nabc\r\n0\r\n\r\n");
    } else if (path == "/redirect") {
      sendAll(c, "HTTP/1.1 301 Moved\r\nLocation: /204\r\nContent-Length: 5\r\n\r\nmoved");
    } else if (path == "/loop") {
      sendAll(c, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    } else if (path == "/403") {
      sendAll(c, "HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\n\r\ndenied");
    } else if (path.starts_with("/bytes/")) {
      sized(std::stoul(path.substr(7)));
    } else if (path == "/close-delimited") {
      sendAll(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(3000, 'q'));
      return false;
    } else if (path == "/cut") {
      // Promises 100000 bytes and closes after 1000, so the client sees a short body.
      sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'z'));
      return false;
    } else if (path == "/slow") {
      // The destructor's shutdown doesn't interrupt this sleep, so teardown may wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      sendAll(c, "HTTP/1.1 204 No Content\r\n\r\n");
    } else {
      sendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    }
    return true;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Counts connections, not requests, so a reused connection shows as one. Atomic because the test
  // thread reads it while the acceptor adds.
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> workers_;
};

}  // namespace korvid::daemon::testing
