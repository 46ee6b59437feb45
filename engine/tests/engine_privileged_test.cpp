#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "korvid/engine/engine.h"

namespace ke = korvid::engine;

// Creating a device needs root; the test moves itself into a private network
// namespace first so the host's interfaces are never touched.
TEST(EnginePrivileged, TunInboundCreatesAndRemovesItsDevice) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs root";
  auto inst = ke::Instance::create(
      R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"ktest0","MTU":1400}}]})");
  ASSERT_TRUE(inst) << inst.error().message;
  EXPECT_EQ(::if_nametoindex("ktest0"), 0u);
  auto started = (*inst)->start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_NE(::if_nametoindex("ktest0"), 0u);
  // sysfs shows the namespace it was mounted in, so ask the kernel directly.
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, "ktest0");
  ASSERT_EQ(::ioctl(ctl, SIOCGIFMTU, &req), 0);
  EXPECT_EQ(req.ifr_mtu, 1400);
  ASSERT_EQ(::ioctl(ctl, SIOCGIFFLAGS, &req), 0);
  EXPECT_TRUE(req.ifr_flags & IFF_UP);
  ::close(ctl);
  ASSERT_TRUE((*inst)->close());
  EXPECT_EQ(::if_nametoindex("ktest0"), 0u);
}
