#include "net/global.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace korvid::engine {

namespace {
// The only mutable state shared by all instances: the asset directory, the
// socket hook and the resolver, all installed by the host before instances run.
std::mutex globalsMutex;
std::string assetDirectory;
SocketHook hook;
Resolver resolver;
LogSink logSink;
}  // namespace

Version version() {
  return {0, 1, 0};
}
std::string_view name() {
  return "rook";
}

void setAssetDir(std::string dir) {
  std::lock_guard lock(globalsMutex);
  assetDirectory = std::move(dir);
}

std::string assetDir() {
  std::lock_guard lock(globalsMutex);
  return assetDirectory;
}

void setSocketHook(SocketHook h) {
  std::lock_guard lock(globalsMutex);
  hook = std::move(h);
}

void setSystemResolver(Resolver r) {
  std::lock_guard lock(globalsMutex);
  resolver = std::move(r);
}

void setLogSink(LogSink s) {
  std::lock_guard lock(globalsMutex);
  logSink = std::move(s);
}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

SocketHook socketHook() {
  std::lock_guard lock(globalsMutex);
  return hook;
}

Resolver systemResolver() {
  std::lock_guard lock(globalsMutex);
  if (resolver) return resolver;
  return hostResolver;
}

void logNotice(std::string_view line) {
  LogSink sink;
  {
    std::lock_guard lock(globalsMutex);
    sink = logSink;
  }
  if (sink) {
    sink(line);
    return;
  }
  std::string whole = "rook: " + std::string(line) + "\n";
  [[maybe_unused]] auto n = ::write(2, whole.data(), whole.size());
}

Result<std::vector<IpAddress>> hostResolver(std::string_view host, Deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string name(host);
  int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(Error{"lookup " + name + ": " + ::gai_strerror(rc)});
  std::vector<IpAddress> out;
  for (auto* ai = list; ai; ai = ai->ai_next) {
    IpAddress addr;
    addr.family = ai->ai_family;
    if (ai->ai_family == AF_INET) {
      std::memcpy(addr.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(addr.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(addr);
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace detail
}  // namespace korvid::engine
