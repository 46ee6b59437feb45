#include "korvid/daemon/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "korvid/common/ip.h"
#include "korvid/daemon/sanitize.h"

namespace korvid::daemon {

namespace {

using Mono = std::chrono::steady_clock;

std::int64_t clockNs(clockid_t id) {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Suspend stops CLOCK_MONOTONIC but not CLOCK_BOOTTIME.
std::int64_t sleptNs() {
  return clockNs(CLOCK_BOOTTIME) - clockNs(CLOCK_MONOTONIC);
}

constexpr std::int64_t kSleepJumpNs = 2'000'000'000;
// The thread wakes at least this often; a wake much later than that means
// the process itself stood still (stopped, frozen cgroup).
constexpr auto kTick = std::chrono::milliseconds(1000);
constexpr auto kStallGap = std::chrono::seconds(5);

bool isOurs(int index, const std::string& name, int& tunIndex) {
  if (name == kTunName) {
    tunIndex = index;
    return true;
  }
  if (index > 0 && index == tunIndex) return true;
  char buf[IF_NAMESIZE] = {};
  if (name.empty() && index > 0 && ::if_indextoname(static_cast<unsigned>(index), buf)) {
    if (std::string_view(buf) == kTunName) {
      tunIndex = index;
      return true;
    }
  }
  return false;
}

bool isLoopback(int index) {
  char buf[IF_NAMESIZE] = {};
  return index > 0 && ::if_indextoname(static_cast<unsigned>(index), buf) && std::string_view(buf) == "lo";
}

// Whether one rtnetlink message is about the uplink rather than about what
// the daemon installs itself (korvid0, its policy table) or loopback.
bool relevant(const nlmsghdr* h, int& tunIndex) {
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
      if (ifi->ifi_flags & IFF_LOOPBACK) return false;
      std::string name;
      int len = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFLA_IFNAME) name = static_cast<const char*>(RTA_DATA(a));
      }
      return !isOurs(ifi->ifi_index, name, tunIndex);
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      int index = static_cast<int>(ifa->ifa_index);
      std::string label;
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LABEL) label = static_cast<const char*>(RTA_DATA(a));
      }
      return !isOurs(index, label, tunIndex) && !isLoopback(index);
    }
    case RTM_NEWROUTE:
    case RTM_DELROUTE: {
      auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_flags & RTM_F_CLONED) return false;
      std::uint32_t table = rt->rtm_table;
      int oif = 0;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
        if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), sizeof oif);
      }
      if (table != RT_TABLE_MAIN) return false;
      return !isOurs(oif, {}, tunIndex) && !isLoopback(oif);
    }
    default:
      return false;
  }
}

// logind's word that the machine woke (PrepareForSleep(false)); the clock
// gap says the same where there is no logind, and later.
int onPrepareForSleep(sd_bus_message* m, void* self, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(m, "b", &sleeping) >= 0 && !sleeping) static_cast<NetworkWatch*>(self)->resumed();
  return 0;
}

}  // namespace

NetworkWatch::NetworkWatch(Notify notify, std::chrono::milliseconds quiet)
    : notify_(std::move(notify)), quiet_(quiet) {}

NetworkWatch::~NetworkWatch() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (bus_) sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
  if (netlink_ >= 0) ::close(netlink_);
  if (wake_ >= 0) ::close(wake_);
}

Result<void> NetworkWatch::start() {
  netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (netlink_ < 0) return std::unexpected(Error{"netlink: socket: " + errnoText(errno)});
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(netlink_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(Error{"netlink: bind: " + errnoText(errno)});
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return std::unexpected(Error{"eventfd: " + errnoText(errno)});
  // No system bus, or one without logind: the clock gap alone tells sleeps.
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) >= 0) {
    if (sd_bus_match_signal(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                            "org.freedesktop.login1.Manager", "PrepareForSleep", onPrepareForSleep, this) >= 0) {
      bus_ = bus;
    } else {
      sd_bus_flush_close_unref(bus);
    }
  }
  thread_ = std::thread([this] { run(); });
  return {};
}

void NetworkWatch::run() {
  int tunIndex = 0;
  constexpr auto kNone = Mono::time_point::max();
  auto due = kNone;  // when the burst under way is told
  std::int64_t slept = sleptNs();
  auto lastWake = Mono::now();
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto now = Mono::now();
    auto wait = kTick;
    if (due != kNone)
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(due - now, Mono::duration{})));
    auto* bus = static_cast<sd_bus*>(bus_);
    pollfd fds[3] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}, {-1, 0, 0}};
    if (bus) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      int events = sd_bus_get_events(bus);
      if (events < 0) {
        // The bus went away (a restart of dbus): carry on without it.
        sd_bus_flush_close_unref(bus);
        bus_ = bus = nullptr;
      } else {
        fds[2] = {sd_bus_get_fd(bus), static_cast<short>(events), 0};
      }
    }
    int n = ::poll(fds, bus ? 3 : 2, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents) return;

    now = Mono::now();
    std::int64_t sleptNow = sleptNs();
    bool paused = sleptNow - slept > kSleepJumpNs || now - lastWake > kTick + kStallGap;
    slept = sleptNow;
    lastWake = now;

    if (fds[0].revents & POLLIN) {
      for (;;) {
        ssize_t got = ::recv(netlink_, buf.data(), buf.size(), 0);
        if (got < 0) {
          // Lost events: something changed, we cannot say what.
          if (errno == ENOBUFS) due = now + quiet_;
          break;
        }
        int len = static_cast<int>(got);
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
          if (relevant(h, tunIndex)) due = now + quiet_;
        }
      }
    }
    if (paused) {
      due = kNone;
      notify_(true);
    } else if (due != kNone && now >= due) {
      due = kNone;
      notify_(false);
    }
  }
}

}  // namespace korvid::daemon
