#pragma once

// An in-process daemon on a real Unix socket, with a command recorder in
// place of ip and nft, for protocol tests that need no privileges.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvid/daemon/server.h"

namespace korvid::daemon::testing {

inline int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Everything the peer sends until it closes.
inline std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

/// Sends `input`, half-closes, returns all reply bytes.
inline std::string roundTrip(const std::string& path, std::string_view input) {
  int fd = connectUnix(path);
  if (fd < 0) return "<connect failed>";
  sendAll(fd, input);
  ::shutdown(fd, SHUT_WR);
  std::string out = readAll(fd);
  ::close(fd);
  return out;
}

class InProcessDaemon {
 public:
  InProcessDaemon()
      : tunnel_(engine_,
                [this](const NetOp& op) {
                  std::lock_guard lock(mutex_);
                  std::string joined;
                  for (const auto& a : commandLine(op)) joined += (joined.empty() ? "" : " ") + a;
                  commands_.push_back(joined);
                  return korvid::Result<void>{};
                }),
        server_(tunnel_, engine_) {
    char dir[] = "/tmp/korvid-test-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/ctl.sock";
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, fd] {
          server_.serveConnection(fd);
          ::close(fd);
        });
      }
    });
  }
  ~InProcessDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    for (auto& w : workers_) w.join();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  EngineHost engine_;
  std::mutex mutex_;
  std::vector<std::string> commands_;
  Tunnel tunnel_;
  Server server_;
  std::string dir_, path_;
  int listener_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace korvid::daemon::testing
