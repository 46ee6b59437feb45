// HTTP answers as a server (or anything on the path) may send them to a probe.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "korvid/daemon/http_client.h"

using namespace korvid::daemon;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole answer sits in the socket buffer before the client reads it.
  if (size > 100000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fds[0], data + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  bool dialled = false;
  HttpClient client(
      [&](const std::string&, std::uint16_t, Deadline) -> Result<Stream> {
        if (dialled) return std::unexpected(Error{"no more connections"});
        dialled = true;
        return Stream(fds[1]);
      },
      korvid::engine::Clock::now() + std::chrono::seconds(2));
  (void)client.fetch("http://probe.test/ping", 65536);
  ::close(fds[0]);
  return 0;
}
