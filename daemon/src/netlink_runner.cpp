#include "korvid/daemon/netlink_runner.h"

#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

#include "korvid/common/ip.h"
#include "korvid/daemon/command.h"

namespace korvid::daemon {

namespace {

using Done = korvid::Result<void>;
using Clock = std::chrono::steady_clock;

// One rtnetlink request, laid out as the kernel reads it: header, family
// header, then attributes, each padded to four bytes.
class Message {
 public:
  template <typename Header>
  Message(std::uint16_t type, std::uint16_t flags, const Header& header) {
    bytes_.resize(NLMSG_LENGTH(sizeof header));
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    std::memcpy(bytes_.data(), &h, sizeof h);
    std::memcpy(bytes_.data() + NLMSG_HDRLEN, &header, sizeof header);
  }

  // Takes a message as a dump delivered it, to send it back with another type.
  explicit Message(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  void add(std::uint16_t type, const void* data, std::size_t len) {
    std::size_t at = NLMSG_ALIGN(bytes_.size());
    bytes_.resize(at + RTA_ALIGN(RTA_LENGTH(len)));
    rtattr a{};
    a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    a.rta_type = type;
    std::memcpy(bytes_.data() + at, &a, sizeof a);
    std::memcpy(bytes_.data() + at + RTA_LENGTH(0), data, len);
  }
  void addU32(std::uint16_t type, std::uint32_t value) { add(type, &value, sizeof value); }

  // Fills in what only sending decides: length, type and flags, sequence.
  const std::vector<std::uint8_t>& seal(std::uint32_t seq, std::optional<std::uint16_t> type = std::nullopt,
                                        std::optional<std::uint16_t> flags = std::nullopt) {
    nlmsghdr h;
    std::memcpy(&h, bytes_.data(), sizeof h);
    h.nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    h.nlmsg_seq = seq;
    h.nlmsg_pid = 0;
    if (type) h.nlmsg_type = *type;
    if (flags) h.nlmsg_flags = *flags;
    std::memcpy(bytes_.data(), &h, sizeof h);
    return bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A NETLINK_ROUTE socket for one command. Errors are errno values; a kernel
// that never answers is reported as ETIMEDOUT once the command's time is up.
class RouteSocket {
 public:
  RouteSocket() : until_(Clock::now() + kCommandTimeout) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) error_ = errno;
    // The kernel's own words for a refusal, which ip prints in place of the
    // errno text; the request itself need not come back with them.
    int on = 1;
    (void)::setsockopt(fd_, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof on);
    (void)::setsockopt(fd_, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  }
  ~RouteSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteSocket(const RouteSocket&) = delete;
  RouteSocket& operator=(const RouteSocket&) = delete;

  // What the kernel said with its last refusal, if anything.
  const std::string& refusal() const { return refusal_; }

  // Sends a request and waits for its acknowledgement: 0, or the kernel's errno.
  int request(Message& m, std::optional<std::uint16_t> type = std::nullopt,
              std::optional<std::uint16_t> flags = std::nullopt) {
    std::uint32_t seq = ++seq_;
    refusal_.clear();
    if (int err = send(m.seal(seq, type, flags)); err) return err;
    return receive(seq, [](const nlmsghdr*) {});
  }

  // Every message a dump request brings back.
  int dump(Message& m, std::vector<std::vector<std::uint8_t>>& out) {
    std::uint32_t seq = ++seq_;
    if (int err = send(m.seal(seq)); err) return err;
    return receive(seq, [&](const nlmsghdr* h) {
      auto* p = reinterpret_cast<const std::uint8_t*>(h);
      out.emplace_back(p, p + h->nlmsg_len);
    });
  }

 private:
  int send(const std::vector<std::uint8_t>& bytes) {
    if (error_) return error_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
      ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
      if (n >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  }

  // Reads until the answer to `seq` ends: an error message (0 is the
  // acknowledgement) or the end of a dump. Anything else for `seq` goes to
  // `onMessage`; messages not from the kernel or for other requests are
  // dropped.
  int receive(std::uint32_t seq, const std::function<void(const nlmsghdr*)>& onMessage) {
    // Large enough for any one datagram of a route dump.
    alignas(nlmsghdr) static thread_local std::uint8_t buf[32768];
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until_ - Clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return errno;
      if (ready == 0) continue;
      sockaddr_nl from{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return errno;
      if (msg.msg_flags & MSG_TRUNC) return ENOBUFS;
      if (from.nl_pid != 0) continue;
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR) {
          if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EBADMSG;
          nlmsgerr e;
          std::memcpy(&e, NLMSG_DATA(h), sizeof e);
          refusal_ = e.error ? extendedMessage(h, e) : std::string();
          return -e.error;
        }
        if (h->nlmsg_type == NLMSG_DONE) {
          int status = 0;
          if (h->nlmsg_len >= NLMSG_LENGTH(sizeof status)) std::memcpy(&status, NLMSG_DATA(h), sizeof status);
          return -status;
        }
        onMessage(h);
      }
    }
  }

  // NLMSGERR_ATTR_MSG from the attributes after the error (and after the
  // echoed request when the kernel did not cap it).
  static std::string extendedMessage(const nlmsghdr* h, const nlmsgerr& e) {
    if (!(h->nlmsg_flags & NLM_F_ACK_TLVS)) return {};
    std::size_t at = NLMSG_HDRLEN + sizeof e;
    if (!(h->nlmsg_flags & NLM_F_CAPPED)) at += e.msg.nlmsg_len - NLMSG_HDRLEN;
    auto* base = reinterpret_cast<const std::uint8_t*>(h);
    while (at + sizeof(nlattr) <= h->nlmsg_len) {
      nlattr a;
      std::memcpy(&a, base + at, sizeof a);
      if (a.nla_len < sizeof a || at + a.nla_len > h->nlmsg_len) break;
      if ((a.nla_type & NLA_TYPE_MASK) == NLMSGERR_ATTR_MSG) {
        std::string text(reinterpret_cast<const char*>(base + at + NLA_HDRLEN), a.nla_len - NLA_HDRLEN);
        return std::string(text.c_str());  // up to its terminating zero
      }
      at += NLA_ALIGN(a.nla_len);
    }
    return {};
  }

  int fd_ = -1;
  int error_ = 0;
  std::string refusal_;
  std::uint32_t seq_ = 0;
  Clock::time_point until_;
};

std::string joined(const NetOp& op) {
  std::string out;
  for (const auto& a : commandLine(op)) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  return s;
}

// The failure as `run` reports the program's: ip exits 2 when the kernel
// refuses, printing the kernel's message when it gave one, else the errno's.
Done kernelAnswer(const NetOp& op, int err, const std::string& refusal = "") {
  if (err == 0) return {};
  if (!refusal.empty() && err != ETIMEDOUT) {
    return std::unexpected(
        Error{joined(op) + ": exit status 2: Error: " + refusal + (refusal.ends_with('.') ? "" : ".")});
  }
  if (err == ETIMEDOUT) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(kCommandTimeout).count();
    return std::unexpected(Error{joined(op) + ": timed out after " + std::to_string(secs) + "s: "});
  }
  return std::unexpected(Error{joined(op) + ": exit status 2: RTNETLINK answers: " + std::strerror(err)});
}

// iproute2 keeps small table ids in the header and larger ones in an attribute.
// The caller adds the attribute for a large one.
template <typename Header>
void putTable(Header& h, std::uint8_t Header::*field, std::uint32_t id) {
  h.*field = static_cast<std::uint8_t>(id < 256 ? id : RT_TABLE_UNSPEC);
}

std::optional<unsigned> deviceIndex(const std::string& name) {
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

Done noDevice(const NetOp& op, const std::string& name) {
  return std::unexpected(Error{joined(op) + ": exit status 1: Cannot find device \"" + name + "\""});
}

std::size_t addressLength(int family) {
  return family == AF_INET ? 4 : 16;
}

// The address family of the request: the one the operation names, else the
// prefix's, else IPv4, as ip picks it.
std::uint8_t familyOf(IpFamily family, const IpPrefix* prefix = nullptr) {
  if (family != IpFamily::any) return family == IpFamily::v4 ? AF_INET : AF_INET6;
  return static_cast<std::uint8_t>(prefix ? prefix->address.family : AF_INET);
}

Done send(const NetOp& op, Message& m) {
  RouteSocket s;
  int err = s.request(m);
  return kernelAnswer(op, err, s.refusal());
}

struct Kernel {
  const NetOp& op;

  Done operator()(const netop::RuleAdd& r) const {
    fib_rule_hdr h{};
    h.action = FR_ACT_TO_TBL;
    h.family = familyOf(r.family, r.to ? &*r.to : nullptr);
    if (r.invert) h.flags |= FIB_RULE_INVERT;
    if (r.to) h.dst_len = static_cast<std::uint8_t>(r.to->bits);
    putTable(h, &fib_rule_hdr::table, r.table);
    Message m(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, h);
    if (r.to) m.add(FRA_DST, r.to->address.bytes.data(), addressLength(r.to->address.family));
    if (r.fwmark) m.addU32(FRA_FWMARK, *r.fwmark);  // no mask: the kernel takes all ones
    if (r.table >= 256) m.addU32(FRA_TABLE, r.table);
    if (r.suppressPrefixLength) m.addU32(FRA_SUPPRESS_PREFIXLEN, *r.suppressPrefixLength);
    m.addU32(FRA_PRIORITY, r.priority);
    return send(op, m);
  }

  Done operator()(const netop::RuleDel& r) const {
    fib_rule_hdr h{};
    h.family = familyOf(r.family);
    h.action = FR_ACT_UNSPEC;
    Message m(RTM_DELRULE, NLM_F_ACK, h);
    m.addU32(FRA_PRIORITY, r.priority);
    return send(op, m);
  }

  Done operator()(const netop::AddrAdd& a) const {
    auto index = deviceIndex(a.device);
    if (!index) return noDevice(op, a.device);
    const IpPrefix& local = a.local;
    ifaddrmsg h{};
    h.ifa_family = static_cast<std::uint8_t>(local.address.family);
    h.ifa_prefixlen = static_cast<std::uint8_t>(local.bits);
    h.ifa_index = *index;
    // As ip does: loopback addresses get host scope, everything else universe.
    if (local.address.family == AF_INET && local.address.bytes[0] == 127) h.ifa_scope = RT_SCOPE_HOST;
    Message m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, h);
    std::size_t len = addressLength(local.address.family);
    m.add(IFA_LOCAL, local.address.bytes.data(), len);
    m.add(IFA_ADDRESS, local.address.bytes.data(), len);
    return send(op, m);
  }

  Done operator()(const netop::RouteAddDefault& r) const {
    auto index = deviceIndex(r.device);
    if (!index) return noDevice(op, r.device);
    rtmsg h{};
    h.rtm_family = familyOf(r.family);
    h.rtm_protocol = RTPROT_BOOT;
    h.rtm_type = RTN_UNICAST;
    // A route without a gateway reaches only the link, as ip makes it for IPv4.
    h.rtm_scope = h.rtm_family == AF_INET6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    putTable(h, &rtmsg::rtm_table, r.table);
    Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, h);
    if (r.table >= 256) m.addU32(RTA_TABLE, r.table);
    m.addU32(RTA_OIF, *index);
    return send(op, m);
  }

  Done operator()(const netop::RouteRefuseDefault& r) const {
    rtmsg h{};
    h.rtm_family = familyOf(r.family);
    h.rtm_protocol = RTPROT_BOOT;
    h.rtm_type = r.kind == netop::RouteRefuseDefault::Kind::unreachable ? RTN_UNREACHABLE : RTN_PROHIBIT;
    h.rtm_scope = RT_SCOPE_UNIVERSE;
    putTable(h, &rtmsg::rtm_table, r.table);
    Message m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK, h);
    if (r.table >= 256) m.addU32(RTA_TABLE, r.table);
    m.addU32(RTA_PRIORITY, r.metric);
    return send(op, m);
  }

  Done operator()(const netop::RouteDelDefault& r) const {
    rtmsg h{};
    h.rtm_family = familyOf(r.family);
    h.rtm_scope = h.rtm_family == AF_INET6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
    putTable(h, &rtmsg::rtm_table, r.table);
    Message m(RTM_DELROUTE, NLM_F_ACK, h);
    if (r.table >= 256) m.addU32(RTA_TABLE, r.table);
    return send(op, m);
  }

  Done operator()(const netop::RouteFlush& r) const {
    RouteSocket s;
    rtmsg h{};
    h.rtm_family = familyOf(r.family);
    Message request(RTM_GETROUTE, NLM_F_DUMP, h);
    std::vector<std::vector<std::uint8_t>> routes;
    if (int err = s.dump(request, routes); err) return kernelAnswer(op, err, s.refusal());
    // Deleted after the dump has ended, so that no acknowledgement lands in its middle.
    for (auto& route : routes) {
      auto* rh = reinterpret_cast<const nlmsghdr*>(route.data());
      if (rh->nlmsg_type != RTM_NEWROUTE || rh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
      if (tableOf(route) != r.table) continue;
      Message del(std::move(route));
      if (int err = s.request(del, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK); err && err != ESRCH && err != ENOENT) {
        return kernelAnswer(op, err, s.refusal());
      }
    }
    return Done{};
  }

  Done operator()(const netop::NftLoad& n) const { return nft(n.ruleset); }
  Done operator()(const netop::NftDeleteTable&) const { return nft("delete table inet korvidvpn"); }
  Done operator()(const netop::LockLoad&) const { return nft(nftInput(op)); }
  Done operator()(const netop::LockDelete&) const { return nft(nftInput(op)); }

  static std::uint32_t tableOf(const std::vector<std::uint8_t>& msg) {
    auto* h = reinterpret_cast<const nlmsghdr*>(msg.data());
    auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    std::uint32_t table = r->rtm_table;
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof table) std::memcpy(&table, RTA_DATA(a), sizeof table);
    }
    return table;
  }

  Done nft(const std::string& text) const {
    // One context at a time: libnftables keeps some state outside its contexts.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) return std::unexpected(Error{joined(op) + ": exit status 1: cannot create an nftables context"});
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    int rc = nft_run_cmd_from_buffer(ctx, text.c_str());
    std::string errors = nft_ctx_get_error_buffer(ctx);
    nft_ctx_free(ctx);
    if (rc == 0) return {};
    return std::unexpected(Error{joined(op) + ": exit status 1: " + trimmed(errors)});
  }
};

}  // namespace

NetRunner netlinkRunner() {
  return [](const NetOp& op) -> Done { return std::visit(Kernel{op}, op); };
}

}  // namespace korvid::daemon
