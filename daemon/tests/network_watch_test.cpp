// The network watch in a namespace of its own, as root: which changes of the
// host's network reach the engine. Each change is one `ip -batch` run, so
// its events come as one burst; the watch's count of bursts says when it has
// been looked at, told or not.
#include "korvid/daemon/network_watch.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "korvid/daemon/command.h"
#include "program_output.h"

using namespace korvid::daemon;
using namespace std::chrono_literals;

namespace {

template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void ipBatch(const std::string& lines) {
  auto ok = run(lines, {"ip", "-batch", "-"});
  ASSERT_TRUE(ok) << ok.error().message << "\n" << lines;
}

// Each end of a veth pair up, so the first has a carrier, and without IPv6
// link-local addresses, whose duplicate detection would add bursts of its own.
std::string vethPair(const std::string& name) {
  return "link add " + name + " type veth peer name " + name + "p\n" + "link set " + name +
         " addrgenmode none\nlink set " + name + "p addrgenmode none\nlink set " + name + " up\nlink set " + name +
         "p up\n";
}

TEST(NetworkWatch, TellsChangesOfTheUplinkAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ipBatch("link set lo up\n" + vethPair("up1") + vethPair("up2") +
          "addr add 10.1.0.1/24 dev up1\naddr add 10.2.0.1/24 dev up2\n"
          "route add default via 10.1.0.254 dev up1\n");

  std::atomic<int> told{0};
  NetworkWatch watch(
      [&](bool paused) {
        EXPECT_FALSE(paused);
        told.fetch_add(1);
      },
      200ms);
  ASSERT_TRUE(watch.start());

  struct Case {
    const char* name;
    std::string change;
    bool told;
  } cases[] = {
      {"an unrelated interface and its address", vethPair("other") + "addr add 10.7.0.1/24 dev other\n", false},
      {"a route of the main table other than the default", "route add 10.8.0.0/24 via 10.7.0.254 dev other\n", false},
      {"what the daemon installs: korvid0, its table and rules",
       "tuntap add korvid0 mode tun\nlink set korvid0 up\naddr add 10.111.0.1/30 dev korvid0\n"
       "route add default dev korvid0 table 1996\nrule add not fwmark 1996 lookup 1996 priority 8901\n",
       false},
      {"an address added to the uplink", "addr add 10.1.0.2/24 dev up1\n", true},
      {"an address removed from the uplink", "addr del 10.1.0.2/24 dev up1\n", true},
      {"the default route moved to another device", "route replace default via 10.2.0.254 dev up2\n", true},
      {"the old uplink's address, once no default route uses it", "addr del 10.1.0.1/24 dev up1\n", false},
      {"an address added to the new uplink", "addr add 10.2.0.9/24 dev up2\n", true},
      {"the new uplink's carrier lost", "link set up2p down\n", true},
  };
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto burstsBefore = watch.bursts();
    ipBatch(c.change);
    if (c.told) {
      ++expected;
      EXPECT_TRUE(eventually([&] { return told.load() >= expected; }));
    }
    // The burst is counted once it has been judged, told or not.
    ASSERT_TRUE(eventually([&] { return watch.bursts() > burstsBefore; }));
    EXPECT_EQ(told.load(), expected);
  }
}

// A sleep shows as CLOCK_BOOTTIME running ahead of CLOCK_MONOTONIC, with or
// without logind: each told once, as a pause.
TEST(NetworkWatch, TellsASleepFromTheClocks) {
  std::atomic<std::int64_t> slept{0};
  std::atomic<int> pauses{0}, changes{0};
  NetworkWatch watch([&](bool paused) { (paused ? pauses : changes).fetch_add(1); }, 200ms,
                     [&] { return slept.load(); });
  ASSERT_TRUE(watch.start());
  slept += 40'000'000'000;
  EXPECT_TRUE(eventually([&] { return pauses.load() >= 1; }));
  slept += 30'000'000'000;
  EXPECT_TRUE(eventually([&] { return pauses.load() >= 2; }));
  EXPECT_EQ(pauses.load(), 2);
  EXPECT_EQ(changes.load(), 0);
}

}  // namespace
