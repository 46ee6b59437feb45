#include "korvid/daemon/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvid/common/ip.h"
#include "korvid/common/scope_exit.h"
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

// One rtnetlink dump over a socket of its own, each message handed to
// `each`. False when the kernel refused it, or changed the table midway
// (NLM_F_DUMP_INTR): the caller cannot trust what it saw.
template <typename Header, typename Each>
bool dump(std::uint16_t type, const Header& header, Each&& each) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  ScopeExit closeFd([fd] { ::close(fd); });
  timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr h;
    Header body;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof header);
  req.h.nlmsg_type = type;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.body = header;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    int len = static_cast<int>(got);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_flags & NLM_F_DUMP_INTR) return false;
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

std::string hexOf(const void* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    auto b = static_cast<const unsigned char*>(data)[i];
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string u32Of(const rtattr* a) {
  std::uint32_t v = 0;
  std::memcpy(&v, RTA_DATA(a), std::min<std::size_t>(sizeof v, RTA_PAYLOAD(a)));
  return std::to_string(v);
}

// What connections through the uplink depend on: the main table's default
// routes (device, gateway, metric, preferred source), and the addresses and
// up/running state of their devices. korvid0 and loopback are never part of
// it, nor any table but main. Nothing when the kernel would not say.
std::optional<std::string> uplinkSnapshot() {
  struct Link {
    std::string name;
    unsigned flags = 0;
  };
  std::map<int, Link> links;
  ifinfomsg anyLink{};
  anyLink.ifi_family = AF_UNSPEC;
  bool ok = dump(RTM_GETLINK, anyLink, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link& l = links[ifi->ifi_index];
    l.flags = ifi->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_IFNAME) l.name = static_cast<const char*>(RTA_DATA(a));
    }
  });
  if (!ok) return std::nullopt;
  auto ours = [&](int index) {
    auto it = links.find(index);
    return it != links.end() && (it->second.name == kTunName || (it->second.flags & IFF_LOOPBACK));
  };

  // Sorted, so that the kernel's order of a dump never reads as a change.
  std::set<std::string> lines;
  std::set<int> devices;
  for (int family : {AF_INET, AF_INET6}) {
    rtmsg anyRoute{};
    anyRoute.rtm_family = static_cast<unsigned char>(family);
    ok = dump(RTM_GETROUTE, anyRoute, [&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE) return;
      auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
      if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST || (rt->rtm_flags & RTM_F_CLONED)) return;
      std::uint32_t table = rt->rtm_table;
      int oif = 0;
      std::string rest;
      int len = static_cast<int>(RTM_PAYLOAD(h));
      std::vector<int> hops;
      for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
          case RTA_TABLE:
            std::memcpy(&table, RTA_DATA(a), sizeof table);
            break;
          case RTA_OIF:
            std::memcpy(&oif, RTA_DATA(a), sizeof oif);
            break;
          case RTA_GATEWAY:
          case RTA_VIA:
            rest += " via " + hexOf(RTA_DATA(a), RTA_PAYLOAD(a));
            break;
          case RTA_PRIORITY:
            rest += " metric " + u32Of(a);
            break;
          case RTA_PREFSRC:
            rest += " src " + hexOf(RTA_DATA(a), RTA_PAYLOAD(a));
            break;
          case RTA_MULTIPATH: {
            auto* nh = static_cast<const rtnexthop*>(RTA_DATA(a));
            int left = static_cast<int>(RTA_PAYLOAD(a));
            while (RTNH_OK(nh, left)) {
              hops.push_back(nh->rtnh_ifindex);
              rest += " hop " + std::to_string(nh->rtnh_ifindex);
              int alen = static_cast<int>(nh->rtnh_len - RTNH_LENGTH(0));
              for (auto* na = RTNH_DATA(nh); RTA_OK(na, alen); na = RTA_NEXT(na, alen)) {
                if (na->rta_type == RTA_GATEWAY || na->rta_type == RTA_VIA)
                  rest += " via " + hexOf(RTA_DATA(na), RTA_PAYLOAD(na));
              }
              left -= NLMSG_ALIGN(nh->rtnh_len);
              nh = RTNH_NEXT(nh);
            }
            break;
          }
          default:
            break;
        }
      }
      if (table != RT_TABLE_MAIN) return;
      if (oif) hops.push_back(oif);
      if (std::any_of(hops.begin(), hops.end(), ours)) return;
      devices.insert(hops.begin(), hops.end());
      lines.insert("default" + std::to_string(family) + " dev " + std::to_string(oif) + rest);
    });
    if (!ok) return std::nullopt;
  }
  for (int index : devices) {
    auto it = links.find(index);
    unsigned flags = it == links.end() ? 0 : it->second.flags;
    lines.insert("link " + std::to_string(index) + ((flags & IFF_UP) ? " up" : "") +
                 ((flags & IFF_RUNNING) ? " running" : ""));
  }
  ifaddrmsg anyAddr{};
  anyAddr.ifa_family = AF_UNSPEC;
  ok = dump(RTM_GETADDR, anyAddr, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    if (!devices.contains(static_cast<int>(ifa->ifa_index))) return;
    std::string address, local;
    int len = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_ADDRESS) address = hexOf(RTA_DATA(a), RTA_PAYLOAD(a));
      if (a->rta_type == IFA_LOCAL) local = hexOf(RTA_DATA(a), RTA_PAYLOAD(a));
    }
    // Flags (tentative, deprecated) and lifetimes change on their own; the
    // address a socket leaves from does not.
    lines.insert("addr " + std::to_string(ifa->ifa_index) + " " + (local.empty() ? address : local) + "/" +
                 std::to_string(ifa->ifa_prefixlen));
  });
  if (!ok) return std::nullopt;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// A dump the kernel interrupts (the tables changed under it) is asked again.
std::optional<std::string> freshSnapshot() {
  for (int i = 0; i < 3; ++i) {
    if (auto s = uplinkSnapshot()) return s;
  }
  return std::nullopt;
}

// logind's word that the machine woke (PrepareForSleep(false)); the clock
// gap says the same where there is no logind, and later.
int onPrepareForSleep(sd_bus_message* m, void* self, sd_bus_error*) {
  int sleeping = 0;
  if (sd_bus_message_read(m, "b", &sleeping) >= 0 && !sleeping) static_cast<NetworkWatch*>(self)->resumed();
  return 0;
}

}  // namespace

NetworkWatch::NetworkWatch(Notify notify, std::chrono::milliseconds quiet, SleptClock slept)
    : notify_(std::move(notify)), quiet_(quiet), slept_(slept ? std::move(slept) : SleptClock(sleptNs)) {}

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
  // Taken after subscribing: a change between the two is still told.
  last_ = freshSnapshot();
  // Read here rather than on the thread: a sleep right after start counts.
  const std::int64_t slept = slept_();
  thread_ = std::thread([this, slept] { run(slept); });
  return {};
}

void NetworkWatch::run(std::int64_t slept) {
  constexpr auto kNone = Mono::time_point::max();
  auto due = kNone;  // when the burst under way is told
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
    std::int64_t sleptNow = slept_();
    bool paused = sleptNow - slept > kSleepJumpNs || now - lastWake > kTick + kStallGap;
    slept = sleptNow;
    lastWake = now;

    if (fds[0].revents & POLLIN) {
      for (;;) {
        ssize_t got = ::recv(netlink_, buf.data(), buf.size(), 0);
        if (got < 0) {
          // Lost events: the snapshot at the burst's end finds out what they said.
          if (errno == ENOBUFS) due = now + quiet_;
          break;
        }
        int len = static_cast<int>(got);
        // Whether it touched the uplink, the snapshot at the burst's end says.
        if (NLMSG_OK(reinterpret_cast<const nlmsghdr*>(buf.data()), len)) due = now + quiet_;
      }
    }
    if (paused) {
      due = kNone;
      // The pause is told whatever changed meanwhile; what changed is then
      // the state later bursts compare with.
      last_ = freshSnapshot();
      notify_(true);
    } else if (due != kNone && now >= due) {
      due = kNone;
      // A container's bridge or a second interface coming up is not a change
      // of the uplink: only a different snapshot is told. One the kernel
      // would not give counts as different, so that nothing is missed.
      auto snapshot = freshSnapshot();
      bool changed = !snapshot || !last_ || *snapshot != *last_;
      last_ = std::move(snapshot);
      if (changed) notify_(false);
      bursts_.fetch_add(1);
    }
  }
}

}  // namespace korvid::daemon
