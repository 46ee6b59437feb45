#include "inbound/tun/tun_stack.h"

#include <linux/filter.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "korvid/common/scope_exit.h"
#include "net/socket_factory.h"

namespace korvid::engine::inbound::tun {

using namespace net;

namespace {

// Translated connections take their ports from here. The range leaves the
// low ports alone so that the kernel's view of a translated connection never
// looks like a privileged service.
constexpr std::uint16_t kFirstNatPort = 10000, kLastNatPort = 65535;
constexpr auto kUnacceptedLinger = std::chrono::seconds(60);
constexpr auto kReleasedLinger = std::chrono::seconds(30);
constexpr auto kHousekeepingEvery = std::chrono::seconds(2);
// Each frame on the device starts with the kernel's virtio_net_hdr
// (IFF_VNET_HDR); <linux/virtio_net.h> does not compile as C++.
struct VnetHdr {
  std::uint8_t flags;
  std::uint8_t gsoType;
  std::uint16_t hdrLen, gsoSize, csumStart, csumOffset;
};
static_assert(sizeof(VnetHdr) == 10);
constexpr std::size_t kVnetHdr = sizeof(VnetHdr);
constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
// The largest segment the kernel hands over with TSO, plus its headers.
constexpr std::size_t kMaxFrame = kVnetHdr + 65536 + 256;
// Datagrams waiting for the io thread: enough to ride out a burst while a
// session is routed, little enough that a flood cannot exhaust memory.
constexpr std::size_t kMaxQueuedDatagrams = 2048;
constexpr std::size_t kMaxQueuedBytes = 4u << 20;
#ifndef IPV6_FREEBIND
constexpr int IPV6_FREEBIND = 78;
#endif

// Aborts a connection the kernel already accepted on the client's behalf:
// the client sees a reset, as it would from an unreachable server.
void resetClient(tcp::socket& s) {
  boost::system::error_code ec;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace

const TunAddresses& tunAddresses() {
  static const TunAddresses a{*parseIpLiteral("172.19.0.1"), *parseIpLiteral("172.19.0.2"),
                              *parseIpLiteral("fd00:dec::1"), *parseIpLiteral("fd00:dec::2")};
  return a;
}

TunStack::TunStack(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io, int tunFd)
    : cfg_(cfg),
      dispatcher_(dispatcher),
      io_(io),
      tunFd_(tunFd),
      nat4_(std::make_shared<TcpNat>(kFirstNatPort, kLastNatPort)),
      nat6_(std::make_shared<TcpNat>(kFirstNatPort, kLastNatPort)),
      udpQueue_(kMaxQueuedDatagrams, kMaxQueuedBytes),
      udpReady_(io, 1),
      tasks_(io.get_executor()) {}

TunStack::~TunStack() {
  stop();
}

Result<void> TunStack::listen(int family) {
  const auto& a = tunAddresses();
  const IpAddress& local = family == AF_INET ? a.local4 : a.local6;
  auto fd = openSocket(family, SOCK_STREAM, Network::tcp);
  if (!fd) return std::unexpected(fd.error());
  int one = 1;
  // Only what arrives through the device may reach the listener. A local
  // program allowed to send from the peer address (IP_TRANSPARENT: CAP_NET_RAW
  // suffices) could otherwise connect over loopback and pass for a translated
  // connection, taking over its flow. Binding to the device is not enough on
  // its own: the kernel files a loopback delivery to the device's address
  // under the device that owns it. The filter looks at the interface the
  // packet really came in through; accepted connections inherit it.
  ifreq dev{};
  unsigned ifindex = 0;
  if (::ioctl(tunFd_, TUNGETIFF, &dev) == 0) ifindex = ::if_nametoindex(dev.ifr_name);
  sock_filter onlyDevice[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ifindex, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(onlyDevice)), onlyDevice};
  if (ifindex == 0 ||
      ::setsockopt(*fd, SOL_SOCKET, SO_BINDTODEVICE, dev.ifr_name,
                   static_cast<socklen_t>(std::strlen(dev.ifr_name))) != 0 ||
      ::setsockopt(*fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    int err = errno;
    ::close(*fd);
    return std::unexpected(Error{"tun: bind listener to the device: " + errnoText(err)});
  }
  // The daemon adds the device's addresses only after the instance started,
  // so the listener binds to an address that does not exist yet.
  if (family == AF_INET) {
    ::setsockopt(*fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
  } else {
    ::setsockopt(*fd, SOL_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::setsockopt(*fd, SOL_IPV6, IPV6_FREEBIND, &one, sizeof one) != 0) {
      ::setsockopt(*fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one);
    }
  }
  sockaddr_storage sa;
  socklen_t len = toSockaddr(local, 0, sa);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(*fd, 4096) != 0) {
    int err = errno;
    ::close(*fd);
    return std::unexpected(Error{"tun: listen on " + formatIp(local) + ": " + errnoText(err)});
  }
  tcp::acceptor acc(io_);
  boost::system::error_code ec;
  acc.assign(family == AF_INET ? tcp::v4() : tcp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(Error{"tun: " + ec.message()});
  }
  auto port = acc.local_endpoint(ec).port();
  if (family == AF_INET) {
    acceptor4_.emplace(std::move(acc));
    port4_ = port;
  } else {
    acceptor6_.emplace(std::move(acc));
    port6_ = port;
  }
  return {};
}

Result<void> TunStack::start() {
  if (auto ok = listen(AF_INET); !ok) return ok;
  // Without IPv6 on the host the device carries IPv4 only.
  (void)listen(AF_INET6);
  udp_ = std::make_unique<TunUdp>(cfg_, dispatcher_, io_,
                                  [this](std::string_view pkt) { writePacket(pkt); });
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) return std::unexpected(Error{"tun: eventfd: " + errnoText(errno)});
  tasks_.spawn(acceptLoop(AF_INET));
  if (acceptor6_) tasks_.spawn(acceptLoop(AF_INET6));
  tasks_.spawn(housekeeping());
  tasks_.spawn(drainUdp());
  reader_ = std::thread([this] { packetLoop(); });
  return {};
}

void TunStack::stop() {
  if (reader_.joinable()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(wakeFd_, &one, sizeof one);
    reader_.join();
  }
  if (wakeFd_ >= 0) ::close(std::exchange(wakeFd_, -1));
  tasks_.cancel();
  boost::system::error_code ec;
  if (acceptor4_) acceptor4_->close(ec);
  if (acceptor6_) acceptor6_->close(ec);
  acceptor4_.reset();
  acceptor6_.reset();
  if (udp_) udp_->closeAll();
  udp_.reset();
}

void TunStack::writeFrame(const void* data, std::size_t size) {
  // A full device queue drops the packet; TCP retransmits, UDP may lose it.
  [[maybe_unused]] auto n = ::write(tunFd_, data, size);
}

void TunStack::writePacket(std::string_view packet) {
  VnetHdr hdr{};  // no offload: checksums are complete
  iovec iov[2] = {{&hdr, kVnetHdr}, {const_cast<char*>(packet.data()), packet.size()}};
  [[maybe_unused]] auto n = ::writev(tunFd_, iov, 2);
}

void TunStack::packetLoop() {
  std::vector<std::uint8_t> buf(kMaxFrame);
  for (;;) {
    pollfd fds[2] = {{tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    // Bounded so that a flood cannot keep the stop request waiting.
    for (int i = 0; i < 1024; ++i) {
      ssize_t got = ::read(tunFd_, buf.data(), buf.size());
      if (got <= 0) break;
      onFrame(buf.data(), static_cast<std::size_t>(got));
    }
  }
}

void TunStack::onFrame(std::uint8_t* frame, std::size_t frameSize) {
  if (frameSize <= kVnetHdr) return;
  VnetHdr hdr;
  std::memcpy(&hdr, frame, kVnetHdr);
  // The header (segmentation and checksum offsets) stays valid through the
  // rewrite: lengths and offsets do not change.
  bool partial = hdr.flags & kNeedsChecksum;
  std::uint8_t* data = frame + kVnetHdr;
  std::size_t size = frameSize - kVnetHdr;
  auto p = packet::parse(std::span<const std::uint8_t>(data, size));
  if (!p) {
    // A UDP datagram larger than the device's MTU comes in fragments; the
    // relay needs it whole. Anything else unparsed is malformed.
    auto whole = fragments_.add(std::span<const std::uint8_t>(data, size),
                                packet::FragmentReassembler::Clock::now());
    if (!whole) return;
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(whole->data()),
                                               whole->size());
    if (auto q = packet::parse(bytes); q && q->protocol == packet::kUdp) onUdp(bytes, *q);
    return;
  }
  const auto& a = tunAddresses();
  bool v4 = p->family == AF_INET;
  const IpAddress& local = v4 ? a.local4 : a.local6;
  const IpAddress& peer = v4 ? a.peer4 : a.peer6;
  if (p->protocol == packet::kTcp) {
    std::uint16_t lport = v4 ? port4_.load() : port6_.load();
    if (lport == 0) return;
    TcpNat& nat = v4 ? *nat4_ : *nat6_;
    auto now = Clock::now();
    if (p->src.port == lport && packet::sameIp(p->src.ip, local) &&
        packet::sameIp(p->dst.ip, peer)) {
      // Our listener answering a translated connection: back to the client,
      // as if from the server it asked for.
      auto flow = nat.inbound(p->dst.port, p->tcpFlags, now);
      if (!flow) return;
      packet::rewrite(std::span<std::uint8_t>(data, size), *p, flow->dst, flow->src, partial);
    } else {
      // The peer address is the translation's own; nothing real lives there.
      if (packet::sameIp(p->dst.ip, peer) || packet::sameIp(p->src.ip, peer)) return;
      auto port = nat.outbound(TcpFlow{p->src, p->dst}, p->tcpFlags, now);
      if (!port) {
        refuse(std::span<const std::uint8_t>(data, p->length), *p);
        return;
      }
      packet::rewrite(std::span<std::uint8_t>(data, size), *p, {peer, *port}, {local, lport},
                      partial);
    }
    writeFrame(frame, kVnetHdr + p->length);
    return;
  }
  if (p->protocol == packet::kUdp) {
    onUdp(std::span<const std::uint8_t>(data, p->length), *p);
    return;
  }
  // ICMP (pings, errors) and every other protocol are dropped: the engine
  // relays only TCP and UDP, and its outbounds could not carry them anyway.
}

void TunStack::onUdp(std::span<const std::uint8_t> packet, const packet::Packet& p) {
  const auto& a = tunAddresses();
  bool v4 = p.family == AF_INET;
  if (packet::sameIp(p.dst.ip, v4 ? a.peer4 : a.peer6) ||
      packet::sameIp(p.dst.ip, v4 ? a.local4 : a.local6)) {
    return;
  }
  std::string payload(reinterpret_cast<const char*>(packet.data()) + p.payloadOffset,
                      p.length - p.payloadOffset);
  if (udpQueue_.push({p.src, p.dst, std::move(payload)}) == DatagramQueue::Push::queuedFirst) {
    // A word already waiting covers this datagram too.
    (void)udpReady_.try_send(boost::system::error_code{});
  }
}

void TunStack::refuse(std::span<const std::uint8_t> packet, const packet::Packet& p) {
  // A client still sending on a connection the table does not hold (the
  // instance was replaced, the entry was swept, or no port was free for its
  // SYN) would otherwise retransmit into silence for minutes.
  std::string rst = packet::buildTcpReset(packet, p);
  if (!rst.empty()) writePacket(rst);
}

awaitable<void> TunStack::drainUdp() {
  for (;;) {
    boost::system::error_code ec;
    co_await udpReady_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    for (auto& d : udpQueue_.takeAll()) {
      if (!udp_) co_return;
      udp_->handle(d.src, d.dst, std::move(d.payload));
    }
  }
}

awaitable<void> TunStack::acceptLoop(int family) {
  auto& acceptor = family == AF_INET ? *acceptor4_ : *acceptor6_;
  auto nat = family == AF_INET ? nat4_ : nat6_;
  const IpAddress& peer = family == AF_INET ? tunAddresses().peer4 : tunAddresses().peer6;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket client =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto remote = client.remote_endpoint(ec);
    if (ec) continue;
    // Only translated connections are served; anyone else reaching the
    // listener directly is turned away.
    std::optional<TcpNat::Accepted> accepted;
    if (packet::sameIp(fromAsio(remote.address()), peer)) accepted = nat->accept(remote.port());
    if (!accepted) {
      resetClient(client);
      continue;
    }
    // Past the descriptor budget a new connection is refused, so that the
    // ones already carried and the host keep working.
    if (overDescriptorBudget(client.native_handle())) {
      resetClient(client);
      nat->release(remote.port(), accepted->id, Clock::now());
      continue;
    }
    tasks_.spawn(serveTcp(std::move(client), *accepted, remote.port(), nat));
  }
}

namespace {

// The tun client cannot be told why: a connection that is not carried is
// reset, as an unreachable server would.
class TunClient final : public TcpClient {
 public:
  explicit TunClient(tcp::socket& socket) : socket_(socket) {}
  awaitable<void> opened(const tcp::endpoint*) override { co_return; }
  awaitable<void> refused(Refusal, const Error*) override {
    resetClient(socket_);
    co_return;
  }

 private:
  tcp::socket& socket_;
};

}  // namespace

awaitable<void> TunStack::serveTcp(tcp::socket client, TcpNat::Accepted accepted, std::uint16_t natPort,
                                   std::shared_ptr<TcpNat> nat) {
  // The translation stays until the relay is over, whichever way it ends.
  ScopeExit release([&] { nat->release(natPort, accepted.id, Clock::now()); });
  const TcpFlow& flow = accepted.flow;
  TcpRequest request{Destination{formatIp(flow.dst.ip), flow.dst.port}, flow.src.ip, flow.src.port, {}};
  TunClient side(client);
  co_await dispatcher_.carryTcp(cfg_, client, std::move(request), side);
}

awaitable<void> TunStack::housekeeping() {
  asio::steady_timer timer(io_);
  for (;;) {
    timer.expires_after(kHousekeepingEvery);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto now = Clock::now();
    nat4_->sweep(now, kUnacceptedLinger, kReleasedLinger);
    nat6_->sweep(now, kUnacceptedLinger, kReleasedLinger);
    if (udp_) udp_->sweep(now);
  }
}

}  // namespace korvid::engine::inbound::tun
