#include "korvid/daemon/socket_mark.h"

#include <sys/socket.h>

#include <mutex>

#include "korvid/daemon/net_setup.h"

namespace korvid::daemon {

namespace {
std::mutex protectorMutex;
std::shared_ptr<Protector> registered;
}  // namespace

bool MarkProtector::protect(int fd) {
  int mark = kMark;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

void registerProtector(std::shared_ptr<Protector> protector) {
  std::lock_guard lock(protectorMutex);
  registered = std::move(protector);
}

Result<void> controlSocket(int fd) {
  std::shared_ptr<Protector> p;
  {
    std::lock_guard lock(protectorMutex);
    p = registered;
  }
  if (fd < 0) return std::unexpected(Error{std::string("bad file descriptor")});
  if (p && !p->protect(fd)) return std::unexpected(Error{std::string("protect failed")});
  return {};
}

}  // namespace korvid::daemon
