#include "inbound/tun_inbound.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/socket_factory.h"

namespace korvid::engine::inbound {

namespace {

Error sysError(const std::string& what, int err) { return Error{"tun: " + what + ": " + net::errnoText(err)}; }

}  // namespace

Result<void> TunInbound::start() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(sysError("open /dev/net/tun", errno));
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, cfg_.tun.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sysError("create " + cfg_.tun.name, err));
  }
  // The control socket only carries ioctls, but it still comes from the
  // factory so that no engine socket escapes the hook.
  auto ctl = net::openSocket(AF_INET, SOCK_DGRAM, Network::udp);
  if (!ctl) {
    ::close(fd);
    return std::unexpected(ctl.error());
  }
  ifreq set{};
  std::strncpy(set.ifr_name, cfg_.tun.name.c_str(), IFNAMSIZ - 1);
  set.ifr_mtu = cfg_.tun.mtu;
  int rc = ::ioctl(*ctl, SIOCSIFMTU, &set);
  int err = errno;
  if (rc == 0) {
    rc = ::ioctl(*ctl, SIOCGIFFLAGS, &set);
    err = errno;
    if (rc == 0) {
      set.ifr_flags |= IFF_UP;
      rc = ::ioctl(*ctl, SIOCSIFFLAGS, &set);
      err = errno;
    }
  }
  ::close(*ctl);
  if (rc < 0) {
    ::close(fd);
    return std::unexpected(sysError("configure " + cfg_.tun.name, err));
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    ::close(fd);
    return std::unexpected(sysError("eventfd", errno));
  }
  tunFd_ = fd;
  reader_ = std::thread([this] { drain(); });
  return {};
}

void TunInbound::drain() {
  std::vector<char> buf(65536);
  for (;;) {
    pollfd fds[2] = {{tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    while (::read(tunFd_, buf.data(), buf.size()) > 0) {
      // Dropped until the packet stack relays it.
    }
  }
}

void TunInbound::close() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    reader_.join();
  }
  if (wakeFd_ >= 0) ::close(std::exchange(wakeFd_, -1));
  // Closing the last descriptor of a non-persistent device removes it.
  if (tunFd_ >= 0) ::close(std::exchange(tunFd_, -1));
}

}  // namespace korvid::engine::inbound
