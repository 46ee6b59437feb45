/*
 * Writes timestamped lines to standard error and sends state messages to the datagram socket named
 * by NOTIFY_SOCKET. Both are best effort: failures are not reported to the caller.
 */
#include "korvid/daemon/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace korvid::daemon {

void logLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp + text + "\n";
  // Stamp, text and newline go out in one call instead of as separate pieces.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

void notifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  std::size_t len = std::strlen(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A leading "@" names an abstract socket, written with a NUL in its place.
  if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Counts just the bytes of the name, since in an abstract address trailing zeros would become
  // part of it.
  auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addrLen);
  ::close(fd);
}

}  // namespace korvid::daemon
