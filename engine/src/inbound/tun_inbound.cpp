#include "inbound/tun_inbound.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "inbound/tun/tun_stack.h"
#include "net/socket_factory.h"

namespace korvid::engine::inbound {

namespace {

Error sysError(const std::string& what, int err) { return Error{"tun: " + what + ": " + net::errnoText(err)}; }

}  // namespace

TunInbound::TunInbound(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io)
    : cfg_(cfg), dispatcher_(dispatcher), io_(io) {}

TunInbound::~TunInbound() { close(); }

Result<void> TunInbound::start() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(sysError("open /dev/net/tun", errno));
  ifreq req{};
  // Every packet comes with a virtio header so that the kernel can hand us
  // TCP segments of up to 64 KiB with their checksum left to complete: one
  // read and one write move what would otherwise take forty of each.
  req.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(req.ifr_name, cfg_.tun.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) < 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(sysError("create " + cfg_.tun.name, err));
  }
  // Without offloads the device still works, one MTU-sized packet at a time.
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN);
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
  tunFd_ = fd;
  stack_ = std::make_unique<tun::TunStack>(cfg_, dispatcher_, io_, fd);
  if (auto ok = stack_->start(); !ok) {
    close();
    return ok;
  }
  return {};
}

void TunInbound::close() {
  if (stack_) stack_->stop();
  stack_.reset();
  // Closing the last descriptor of a non-persistent device removes it.
  if (tunFd_ >= 0) ::close(std::exchange(tunFd_, -1));
}

}  // namespace korvid::engine::inbound
