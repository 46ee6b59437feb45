#include "inbound/socks_udp.h"

#include <sys/socket.h>

#include <map>

#include "net/socket_factory.h"
#include "net/task_group.h"
#include "outbound/proxy_outbound.h"
#include "proto/socks.h"

namespace korvid::engine::inbound {

using namespace net;

namespace {

// A client spraying destinations must not grow the table of routes without
// bound; forgetting only costs a fresh routing decision.
constexpr std::size_t kMaxRoutes = 4096;
constexpr std::size_t kMaxDatagram = 65536;

// One association: the relay socket the client talks to, a socket per
// family for direct destinations, and a session per protocol outbound. Its
// reply pumps belong to its task group and share ownership of it, so none
// outlives what it touches and close() ends them all.
class Association : public std::enable_shared_from_this<Association> {
 public:
  Association(const config::Inbound& cfg, Dispatcher& dispatcher, udp::socket relay, asio::ip::address clientIp)
      : cfg_(cfg),
        dispatcher_(dispatcher),
        relay_(std::move(relay)),
        clientIp_(std::move(clientIp)),
        in_(dispatcher.inboundCounters(cfg.tag)),
        tasks_(relay_.get_executor()) {
    auto ex = relay_.get_executor();
    if (auto s = openUdp(ex, AF_INET)) out4_.emplace(std::move(*s));
    if (auto s = openUdp(ex, AF_INET6)) out6_.emplace(std::move(*s));
  }

  /// Relays until the control connection ends or nothing moves for the idle time.
  awaitable<void> run(tcp::socket& control) {
    // Named awaits (docs/ARCHITECTURE.md).
    awaitable<void> replies4 = out4_ ? fromServers(*out4_) : never();
    awaitable<void> replies6 = out6_ ? fromServers(*out6_) : never();
    try {
      co_await (watchControl(control) || fromClient() || idle() || std::move(replies4) || std::move(replies6));
    } catch (const boost::system::system_error&) {
    }
    close();
  }

 private:
  // The association lives as long as its TCP connection.
  static awaitable<void> watchControl(tcp::socket& control) {
    std::array<char, 256> buf;
    for (;;) co_await control.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }

  awaitable<void> never() {
    asio::steady_timer timer(relay_.get_executor(), Deadline::max());
    co_await timer.async_wait(asio::use_awaitable);
  }

  awaitable<void> idle() {
    asio::steady_timer timer(relay_.get_executor());
    for (;;) {
      auto due = lastActivity_ + dispatcher_.timeouts().udpIdle;
      if (Clock::now() >= due) co_return;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  void close() {
    closed_ = true;
    tasks_.cancel();
    for (auto& [ob, session] : sessions_) session.conn->close();
    sessions_.clear();
  }

  // Ends the session through `ob` if it is still `conn`: the next datagram
  // for it opens a fresh one.
  void forget(const config::Outbound* ob, const outbound::PacketConn* conn) {
    auto it = sessions_.find(ob);
    if (it == sessions_.end() || it->second.conn.get() != conn) return;
    it->second.conn->close();
    sessions_.erase(it);
  }

  // Wraps a payload from `host`:`port` for the client, as RFC 1928 lays it out.
  awaitable<bool> sendToClient(const std::string& host, std::uint16_t port, std::string_view payload) {
    if (!clientEp_) co_return false;
    std::string packet("\0\0\0", 3);
    packet += proto::encodeSocksAddress(host, port);
    packet.append(payload);
    boost::system::error_code ec;
    co_await relay_.async_send_to(asio::buffer(packet), *clientEp_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    stats::bump(in_.downlink, static_cast<std::int64_t>(payload.size()));
    co_return true;
  }

  awaitable<void> fromClient() {
    std::vector<char> buf(kMaxDatagram);
    for (;;) {
      udp::endpoint from;
      std::size_t n = co_await relay_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      // Only the client that asked may use the relay.
      if (from.address() != clientIp_) continue;
      clientEp_ = from;
      lastActivity_ = Clock::now();
      proto::SocksAddress dest;
      std::string_view payload;
      if (proto::parseSocksUdp(std::string_view(buf.data(), n), dest, payload) != proto::Parse::ok) continue;
      DatagramRoute route = co_await routeFor(dest, from, payload);
      if (!route.outbound) continue;
      co_await forward(route, dest, payload);
    }
  }

  awaitable<DatagramRoute> routeFor(const proto::SocksAddress& dest, const udp::endpoint& from,
                                    std::string_view payload) {
    std::string key = dest.host + "|" + std::to_string(dest.port);
    auto it = routes_.find(key);
    if (it != routes_.end()) co_return it->second;
    if (routes_.size() >= kMaxRoutes) routes_.clear();
    Destination to{dest.host, dest.port};
    auto source = fromAsio(from.address());
    DatagramRoute route = co_await dispatcher_.routeDatagram(cfg_, to, source, from.port(), payload);
    co_return routes_.insert_or_assign(key, std::move(route)).first->second;
  }

  awaitable<void> forward(const DatagramRoute& route, const proto::SocksAddress& dest, std::string_view payload) {
    // Held until this datagram is through; no room means it is dropped.
    auto charge = dispatcher_.udpBudget().take(payload.size());
    if (!charge) co_return;
    stats::bump(in_.uplink, static_cast<std::int64_t>(payload.size()));
    auto out = dispatcher_.outboundCounters(route.outbound->tag);
    switch (route.outbound->kind) {
      case config::OutboundKind::blackhole:
        co_return;
      case config::OutboundKind::dns: {
        stats::bump(out.uplink, static_cast<std::int64_t>(payload.size()));
        auto answer =
            co_await dispatcher_.answerDns(payload, route.dnsUpstream, Clock::now() + dispatcher_.timeouts().connect);
        if (answer.empty()) co_return;
        stats::bump(out.downlink, static_cast<std::int64_t>(answer.size()));
        co_await sendToClient(dest.host, dest.port, answer);
        co_return;
      }
      case config::OutboundKind::proxy:
        co_await sendThroughProxy(route, dest, payload, out);
        co_return;
      case config::OutboundKind::freedom: {
        auto& sock = route.direct->address().is_v4() ? out4_ : out6_;
        if (!sock) co_return;
        boost::system::error_code ec;
        co_await sock->async_send_to(asio::buffer(payload.data(), payload.size()), *route.direct,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) stats::bump(out.uplink, static_cast<std::int64_t>(payload.size()));
        co_return;
      }
    }
  }

  awaitable<void> sendThroughProxy(const DatagramRoute& route, const proto::SocksAddress& dest,
                                   std::string_view payload, stats::TrafficCounters out) {
    const config::Outbound* ob = route.outbound;
    // Our own reference: the session may be forgotten while we send.
    std::shared_ptr<outbound::PacketConn> conn;
    if (auto it = sessions_.find(ob); it != sessions_.end()) conn = it->second.conn;
    if (!conn) {
      // Named awaits (docs/ARCHITECTURE.md).
      Deadline deadline = Clock::now() + dispatcher_.timeouts().connect;
      outbound::UdpSource source;
      if (clientEp_) source = {clientEp_->address().to_string(), clientEp_->port()};
      auto opened = co_await route.proxy->openUdp(deadline, source);
      if (!opened || closed_) {
        if (opened) (*opened)->close();
        co_return;
      }
      conn = std::move(*opened);
      std::weak_ptr<Association> self = weak_from_this();
      Dispatcher::RideGuard ride = dispatcher_.rideOn(
          Dispatcher::Riding{[c = conn.get()](const outbound::HostHas& has) { return c->stranded(has); },
                             [self, ob, c = conn.get()] {
                               if (auto a = self.lock()) a->forget(ob, c);
                             }});
      sessions_.erase(ob);
      sessions_.emplace(ob, Session{conn, std::move(ride)});
      tasks_.spawn(pumpReplies(shared_from_this(), conn, out.downlink));
    }
    try {
      co_await conn->send(dest.host, dest.port, payload);
      stats::bump(out.uplink, static_cast<std::int64_t>(payload.size()));
    } catch (const boost::system::system_error&) {
      // A broken session is opened afresh for the next datagram.
      forget(ob, conn.get());
    }
  }

  // Carries one proxy session's replies back to the client until the
  // session closes.
  static awaitable<void> pumpReplies(std::shared_ptr<Association> self, std::shared_ptr<outbound::PacketConn> conn,
                                     stats::Counter* outDownlink) {
    try {
      for (;;) {
        outbound::UdpPacket p = co_await conn->receive();
        if (self->closed_) co_return;
        self->lastActivity_ = Clock::now();
        bool sent = co_await self->sendToClient(p.host, p.port, p.payload);
        if (sent) stats::bump(outDownlink, static_cast<std::int64_t>(p.payload.size()));
      }
    } catch (const boost::system::system_error&) {
    }
  }

  awaitable<void> fromServers(udp::socket& s) {
    std::vector<char> buf(kMaxDatagram);
    for (;;) {
      udp::endpoint from;
      std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      lastActivity_ = Clock::now();
      // Counted per outbound as well, when the route to this peer is known.
      for (const auto& [key, route] : routes_) {
        if (route.direct && route.direct->address() == from.address()) {
          stats::bump(dispatcher_.outboundCounters(route.outbound->tag).downlink, static_cast<std::int64_t>(n));
          break;
        }
      }
      co_await sendToClient(from.address().to_string(), from.port(), std::string_view(buf.data(), n));
    }
  }

  const config::Inbound& cfg_;
  Dispatcher& dispatcher_;
  udp::socket relay_;
  const asio::ip::address clientIp_;
  const stats::TrafficCounters in_;
  std::optional<udp::endpoint> clientEp_;  // learnt from the client's first datagram
  Clock::time_point lastActivity_ = Clock::now();
  std::optional<udp::socket> out4_, out6_;  // replies of direct destinations come back here
  std::map<std::string, DatagramRoute> routes_;
  // A session per protocol outbound, each seen by networkChanged while open.
  struct Session {
    std::shared_ptr<outbound::PacketConn> conn;
    Dispatcher::RideGuard ride;
  };
  std::map<const config::Outbound*, Session> sessions_;
  bool closed_ = false;
  TaskGroup tasks_;  // the reply pumps
};

}  // namespace

awaitable<void> runUdpAssociation(const config::Inbound& cfg, Dispatcher& dispatcher, tcp::socket client) {
  auto ex = co_await asio::this_coro::executor;
  auto listenIp = parseIpLiteral(cfg.listen);
  auto relay = openUdp(ex, listenIp->family);
  if (!relay) {
    co_await asio::async_write(client, asio::buffer(proto::encodeSocksReply(proto::socks_reply::generalFailure)),
                               asio::use_awaitable);
    co_return;
  }
  relay->bind(udp::endpoint(toAsio(*listenIp), 0));
  auto bound = relay->local_endpoint();
  co_await asio::async_write(
      client,
      asio::buffer(proto::encodeSocksReply(proto::socks_reply::succeeded, bound.address().to_string(), bound.port())),
      asio::use_awaitable);
  auto association =
      std::make_shared<Association>(cfg, dispatcher, std::move(*relay), client.remote_endpoint().address());
  co_await association->run(client);
}

}  // namespace korvid::engine::inbound
