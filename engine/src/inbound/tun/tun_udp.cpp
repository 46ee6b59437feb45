#include "inbound/tun/tun_udp.h"

#include <cstring>

#include "korvid/common/scope_exit.h"
#include "net/socket_factory.h"
#include "outbound/proxy_outbound.h"

namespace korvid::engine::inbound::tun {

using namespace net;

namespace {

// Datagrams that arrive while a new session is still being routed wait here;
// beyond this many the oldest are the ones kept (later ones are dropped).
constexpr std::size_t kMaxPending = 64;
// Datagrams of one session being sent at once. A proxy that writes slowly,
// or a DNS upstream that never answers, would otherwise gather a coroutine
// (and for DNS a socket) per datagram; past this many, datagrams are dropped.
constexpr std::size_t kMaxInFlight = 64;

}  // namespace

struct UdpSession {
  TunUdp::Key key;
  std::list<TunUdp::Key>::iterator lru;
  packet::Endpoint client, target;
  Clock::time_point last = Clock::now();
  bool ready = false;
  bool closed = false;
  // Waiting for the session to open, each with its bytes held in the
  // instance's datagram budget.
  std::vector<std::pair<std::string, UdpBudget::Charge>> pending;
  std::size_t inFlight = 0;                    // sends started by `handle` and not yet done
  const config::Outbound* outbound = nullptr;  // null once routed: drop
  Destination upstream;                        // where a "dns" outbound forwards
  std::optional<udp::socket> sock;             // freedom
  std::shared_ptr<outbound::PacketConn> conn;  // protocol outbounds
  std::optional<Dispatcher::RideGuard> ride;   // seen by networkChanged while open
  std::vector<stats::Counter*> up, down;

  void close() {
    closed = true;
    ride.reset();
    pending.clear();
    boost::system::error_code ec;
    if (sock) sock->close(ec);
    if (conn) conn->close();
  }
};

TunUdp::TunUdp(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io, PacketWriter write,
               std::size_t maxSessions)
    : cfg_(cfg),
      dispatcher_(dispatcher),
      io_(io),
      write_(std::move(write)),
      max_(std::max<std::size_t>(1, maxSessions)),
      tasks_(io.get_executor()) {}

TunUdp::~TunUdp() {
  closeAll();
}

TunUdp::Key TunUdp::keyOf(const packet::Endpoint& src, const packet::Endpoint& dst) {
  Key k(36, '\0');
  std::memcpy(k.data(), src.ip.bytes.data(), 16);
  std::memcpy(k.data() + 16, dst.ip.bytes.data(), 16);
  k[32] = static_cast<char>(src.port >> 8);
  k[33] = static_cast<char>(src.port);
  k[34] = static_cast<char>(dst.port >> 8);
  k[35] = static_cast<char>(dst.port);
  return k;
}

void TunUdp::handle(const packet::Endpoint& src, const packet::Endpoint& dst, std::string payload) {
  Key key = keyOf(src, dst);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    auto s = it->second;
    s->last = Clock::now();
    lru_.splice(lru_.begin(), lru_, s->lru);
    if (!s->ready) {
      if (s->pending.size() >= kMaxPending) return;
      if (auto charge = dispatcher_.udpBudget().take(payload.size()))
        s->pending.emplace_back(std::move(payload), std::move(*charge));
      return;
    }
    if (!s->outbound || s->inFlight >= kMaxInFlight) return;
    auto charge = dispatcher_.udpBudget().take(payload.size());
    if (!charge) return;
    ++s->inFlight;
    tasks_.spawn(sendCounted(s, std::move(payload), std::move(*charge)));
    return;
  }
  // A datagram that does not fit opens nothing either: the client's next
  // one tries again.
  auto charge = dispatcher_.udpBudget().take(payload.size());
  if (!charge) return;
  if (sessions_.size() >= max_) end(lru_.back());
  auto s = std::make_shared<UdpSession>();
  s->key = key;
  s->client = src;
  s->target = dst;
  lru_.push_front(key);
  s->lru = lru_.begin();
  sessions_.emplace(key, s);
  tasks_.spawn(open(s, std::move(payload), std::move(*charge)));
}

awaitable<void> TunUdp::open(std::shared_ptr<UdpSession> s, std::string first, UdpBudget::Charge charge) {
  Destination dest{formatIp(s->target.ip), s->target.port};
  DatagramRoute route = co_await dispatcher_.routeDatagram(cfg_, dest, s->client.ip, s->client.port, first);
  if (s->closed) co_return;
  std::vector<std::pair<std::string, UdpBudget::Charge>> queue;
  queue.emplace_back(std::move(first), std::move(charge));
  for (auto& p : s->pending) queue.push_back(std::move(p));
  s->pending.clear();
  if (route.outbound) {
    std::tie(s->up, s->down) = dispatcher_.countersFor(cfg_, *route.outbound);
    co_await connect(s, route);
  }
  s->ready = true;
  if (s->closed || !s->outbound) co_return;
  // Sent side by side like the later datagrams, in arrival order: one
  // unanswered DNS query must not hold up the ones queued behind it.
  for (auto& [payload, held] : queue) {
    if (s->inFlight >= kMaxInFlight) break;
    ++s->inFlight;
    tasks_.spawn(sendCounted(s, std::move(payload), std::move(held)));
  }
}

awaitable<void> TunUdp::connect(std::shared_ptr<UdpSession> s, const DatagramRoute& route) {
  switch (route.outbound->kind) {
    case config::OutboundKind::blackhole:
      co_return;
    case config::OutboundKind::dns:
      s->upstream = route.dnsUpstream;
      s->outbound = route.outbound;
      co_return;
    case config::OutboundKind::proxy: {
      // Named awaits (docs/ARCHITECTURE.md).
      Deadline deadline = Clock::now() + dispatcher_.timeouts().connect;
      outbound::UdpSource source{formatIp(s->client.ip), s->client.port};
      auto opened = co_await route.proxy->openUdp(deadline, source);
      if (!opened) co_return;
      if (s->closed) {
        (*opened)->close();
        co_return;
      }
      s->conn = std::move(*opened);
      s->outbound = route.outbound;
      s->ride.emplace(dispatcher_.rideOn(Dispatcher::Riding{
          [conn = s->conn.get()](const outbound::HostHas& has) { return conn->stranded(has); }, forgetter(*s)}));
      tasks_.spawn(pumpProxy(s));
      co_return;
    }
    case config::OutboundKind::freedom: {
      auto sock = openUdp(io_.get_executor(), route.direct->protocol().family());
      if (!sock) co_return;
      boost::system::error_code ec;
      sock->connect(*route.direct, ec);
      if (ec) co_return;
      sock->non_blocking(true);
      s->sock.emplace(std::move(*sock));
      s->outbound = route.outbound;
      // Connected, the socket keeps the source address the uplink had then.
      s->ride.emplace(dispatcher_.rideOn(Dispatcher::Riding{
          [sock = &*s->sock](const outbound::HostHas& has) { return outbound::leftFromGone(*sock, has); },
          forgetter(*s)}));
      tasks_.spawn(pumpSocket(s));
      co_return;
    }
  }
}

// `charge` is held in the frame until the datagram is through.
awaitable<void> TunUdp::sendCounted(std::shared_ptr<UdpSession> s, std::string payload,
                                    [[maybe_unused]] UdpBudget::Charge charge) {
  ScopeExit done([&s = *s] { --s.inFlight; });
  co_await send(s, std::move(payload));
}

awaitable<void> TunUdp::send(std::shared_ptr<UdpSession> s, std::string payload) {
  if (s->closed) co_return;
  auto n = static_cast<std::int64_t>(payload.size());
  if (s->outbound->kind == config::OutboundKind::dns) {
    co_await answerDns(s, std::move(payload));
    co_return;
  }
  if (s->conn) {
    try {
      co_await s->conn->send(formatIp(s->target.ip), s->target.port, payload);
      for (auto* c : s->up) stats::bump(c, n);
    } catch (const boost::system::system_error&) {
      // The session over the proxy broke: forget the flow, the next datagram
      // opens a new one.
      if (!s->closed) end(s->key);
    }
    co_return;
  }
  if (!s->sock) co_return;
  // A datagram socket does not block for long; when its buffer is full the
  // datagram is dropped, as the network would.
  boost::system::error_code ec;
  s->sock->send(asio::buffer(payload), 0, ec);
  if (!ec)
    for (auto* c : s->up) stats::bump(c, n);
}

awaitable<void> TunUdp::answerDns(std::shared_ptr<UdpSession> s, std::string query) {
  for (auto* c : s->up) stats::bump(c, static_cast<std::int64_t>(query.size()));
  std::string answer;
  try {
    answer = co_await dispatcher_.answerDns(query, s->upstream, Clock::now() + dispatcher_.timeouts().connect);
  } catch (const boost::system::system_error&) {
  }
  if (s->closed || answer.empty()) co_return;
  reply(*s, s->target, answer);
}

awaitable<void> TunUdp::pumpSocket(std::shared_ptr<UdpSession> s) {
  std::vector<char> buf(65536);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await s->sock->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (s->closed) co_return;
    // A port unreachable from the peer surfaces as a refused receive; the
    // flow itself goes on until it idles.
    if (ec == asio::error::connection_refused) continue;
    if (ec) co_return;
    reply(*s, s->target, std::string_view(buf.data(), n));
  }
}

awaitable<void> TunUdp::pumpProxy(std::shared_ptr<UdpSession> s) {
  try {
    for (;;) {
      outbound::UdpPacket p = co_await s->conn->receive();
      if (s->closed) co_return;
      packet::Endpoint from = s->target;
      if (auto ip = parseIpLiteral(p.host); ip && ip->family == s->client.ip.family)
        from = packet::Endpoint{*ip, p.port};
      reply(*s, from, p.payload);
    }
  } catch (const boost::system::system_error&) {
  }
}

void TunUdp::reply(UdpSession& s, const packet::Endpoint& from, std::string_view payload) {
  std::string pkt = packet::buildUdp(from, s.client, payload);
  if (pkt.empty()) return;
  write_(pkt);
  s.last = Clock::now();
  if (!s.closed) lru_.splice(lru_.begin(), lru_, s.lru);
  for (auto* c : s.down) stats::bump(c, static_cast<std::int64_t>(payload.size()));
}

void TunUdp::end(const Key& key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return;
  auto s = it->second;
  s->close();
  lru_.erase(s->lru);
  sessions_.erase(it);
}

std::function<void()> TunUdp::forgetter(const UdpSession& s) {
  return [this, key = s.key, session = &s] {
    if (auto it = sessions_.find(key); it != sessions_.end() && it->second.get() == session) end(key);
  };
}

void TunUdp::sweep(Clock::time_point now) {
  auto idle = dispatcher_.timeouts().udpIdle;
  while (!lru_.empty()) {
    auto it = sessions_.find(lru_.back());
    if (it == sessions_.end() || now - it->second->last < idle) break;
    end(lru_.back());
  }
}

void TunUdp::closeAll() {
  tasks_.cancel();
  for (auto& [key, s] : sessions_) s->close();
  sessions_.clear();
  lru_.clear();
}

}  // namespace korvid::engine::inbound::tun
