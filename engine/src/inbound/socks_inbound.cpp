#include "inbound/socks_inbound.h"

#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "net/socket_factory.h"
#include "outbound/proxy_outbound.h"
#include "proto/socks.h"
#include "route/domain_set.h"
#include "sniff/sniff.h"

namespace korvid::engine::inbound {

using namespace net;

namespace {

// SOCKS5 reply codes.
constexpr char kSucceeded = 0, kGeneralFailure = 1, kNotAllowed = 2, kHostUnreachable = 4, kRefused = 5,
               kTtlExpired = 6, kCommandNotSupported = 7;

std::string reply(char code, const std::string& host = "0.0.0.0", std::uint16_t port = 0) {
  std::string r{5, code, 0};
  return r + proto::encodeSocksAddress(host, port);
}

char replyFor(const Error& e) {
  if (e.timeout) return kTtlExpired;
  if (e.message.find("refused") != std::string::npos) return kRefused;
  if (e.message.find("lookup") != std::string::npos || e.message.find("unreachable") != std::string::npos) {
    return kHostUnreachable;
  }
  return kGeneralFailure;
}

// Reads more bytes into `buf` until `need` of them are there.
awaitable<void> fill(tcp::socket& s, std::string& buf, std::size_t need, Deadline deadline) {
  std::array<char, 512> chunk;
  while (buf.size() < need) {
    std::size_t n = co_await withDeadline(s.async_read_some(asio::buffer(chunk), asio::use_awaitable), deadline);
    buf.append(chunk.data(), n);
  }
}

void fillContext(route::RouteContext& ctx, const std::string& host) {
  if (auto ip = parseIpLiteral(host)) {
    ctx.destIp = *ip;
    ctx.domain.clear();
  } else {
    ctx.destIp.reset();
    ctx.domain = route::toLower(host);
  }
}

// Carries one outbound session's replies back to the SOCKS client. The
// association's locals are reached only while `alive` says it still exists.
awaitable<void> pumpReplies(std::shared_ptr<bool> alive, std::shared_ptr<outbound::PacketConn> conn,
                            udp::socket* relay, const std::optional<udp::endpoint>* clientEp,
                            std::vector<stats::Counter*> down, Clock::time_point* lastActivity) {
  try {
    for (;;) {
      outbound::UdpPacket p = co_await conn->receive();
      if (!*alive) co_return;
      *lastActivity = Clock::now();
      if (!*clientEp) continue;
      std::string packet("\0\0\0", 3);
      packet += proto::encodeSocksAddress(p.host, p.port);
      packet += p.payload;
      udp::endpoint to = **clientEp;
      boost::system::error_code ec;
      co_await relay->async_send_to(asio::buffer(packet), to, asio::redirect_error(asio::use_awaitable, ec));
      if (!*alive) co_return;
      if (!ec) {
        for (auto* c : down) stats::bump(c, static_cast<std::int64_t>(p.payload.size()));
      }
    }
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace

SocksInbound::SocksInbound(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io)
    : cfg_(cfg), dispatcher_(dispatcher), io_(io), acceptor_(io) {}

Result<void> SocksInbound::listen() {
  auto ip = parseIpLiteral(cfg_.listen);
  if (!ip) return std::unexpected(Error{"socks inbound: bad listen address"});
  auto fd = openSocket(ip->family, SOCK_STREAM, Network::tcp);
  if (!fd) return std::unexpected(fd.error());
  int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa;
  socklen_t len = toSockaddr(*ip, cfg_.port, sa);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(*fd, 1024) != 0) {
    int err = errno;
    ::close(*fd);
    return std::unexpected(Error{"socks inbound: listen " + cfg_.listen + ":" + std::to_string(cfg_.port) + ": " +
                                 errnoText(err)});
  }
  boost::system::error_code ec;
  acceptor_.assign(ip->family == AF_INET ? tcp::v4() : tcp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(Error{"socks inbound: " + ec.message()});
  }
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

awaitable<void> SocksInbound::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket client = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Past the descriptor budget a new connection is refused, so that the
    // ones already carried and the host keep working.
    if (overDescriptorBudget(client.native_handle())) {
      client.set_option(asio::socket_base::linger(true, 0), ec);
      continue;
    }
    asio::co_spawn(io_, serve(std::move(client)), asio::detached);
  }
}

awaitable<void> SocksInbound::serve(tcp::socket client) {
  try {
    auto deadline = Clock::now() + dispatcher_.timeouts().handshake;
    std::string buf;
    co_await fill(client, buf, 2, deadline);
    if (buf[0] != 5) co_return;  // only SOCKS5
    std::size_t methods = static_cast<unsigned char>(buf[1]);
    co_await fill(client, buf, 2 + methods, deadline);
    if (buf.substr(2, methods).find('\0') == std::string::npos) {
      co_await async_write(client, asio::buffer("\x05\xff", 2), asio::use_awaitable);
      co_return;
    }
    co_await async_write(client, asio::buffer("\x05\x00", 2), asio::use_awaitable);
    buf.erase(0, 2 + methods);
    co_await fill(client, buf, 4, deadline);
    if (buf[0] != 5) co_return;
    char cmd = buf[1];
    proto::SocksAddress addr;
    for (;;) {
      auto r = proto::parseSocksAddress(std::string_view(buf).substr(3), addr);
      if (r == proto::Parse::ok) break;
      if (r == proto::Parse::bad) {
        co_await async_write(client, asio::buffer(reply(8)), asio::use_awaitable);  // address type not supported
        co_return;
      }
      co_await fill(client, buf, buf.size() + 1, deadline);
    }
    // Bytes after the request are early data of the connection itself.
    std::string early = buf.substr(3 + addr.length);
    if (cmd == 1) {
      co_await connect(std::move(client), addr.host, addr.port, std::move(early));
    } else if (cmd == 3 && cfg_.udp) {
      co_await associate(std::move(client));
    } else {
      co_await async_write(client, asio::buffer(reply(kCommandNotSupported)), asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    // Timeouts, resets and aborts end the connection.
  }
}

awaitable<void> SocksInbound::connect(tcp::socket client, std::string host, std::uint16_t port,
                                      std::string first) {
  Destination dest{host, port};
  route::RouteContext ctx;
  ctx.inboundTag = cfg_.tag;
  ctx.network = Network::tcp;
  ctx.port = port;
  fillContext(ctx, host);
  boost::system::error_code ec;
  auto peer = client.remote_endpoint(ec);
  if (!ec) {
    ctx.sourceIp = fromAsio(peer.address());
    ctx.sourcePort = peer.port();
  }
  bool replied = false;
  bool clientEnded = false;  // its end was read while sniffing
  const auto& sn = cfg_.sniffing;
  if (sn.enabled && (sn.http || sn.tls)) {
    // The client sends its first bytes only after our reply, so the reply
    // comes before the route is known.
    co_await async_write(client, asio::buffer(reply(kSucceeded)), asio::use_awaitable);
    replied = true;
    auto until = Clock::now() + dispatcher_.timeouts().sniff;
    std::array<char, 16384> chunk;
    for (bool read = first.empty();; read = true) {
      if (read) {
        // A failed read must end the race too, not leave it to the timer.
        boost::system::error_code rec;
        auto r = co_await (client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, rec)) ||
                           sleepUntil(until));
        if (r.index() == 1) break;
        if (rec == asio::error::eof) {
          clientEnded = true;
          break;
        }
        if (rec) co_return;
        first.append(chunk.data(), std::get<0>(r));
      }
      auto http = sniff::sniffHttp(first);
      auto tls = sniff::sniffTls(first);
      const sniff::Result* hit = http.status == sniff::Status::found  ? &http
                                 : tls.status == sniff::Status::found ? &tls
                                                                      : nullptr;
      if (hit) {
        ctx.protocol = hit->protocol;
        bool overrides = ((hit->protocol == "http" && sn.http) || (hit->protocol == "tls" && sn.tls)) &&
                         dispatcher_.mayOverride(cfg_, hit->domain);
        if (overrides) {
          if (sn.routeOnly) {
            ctx.domain = hit->domain;
          } else {
            dest.host = hit->domain;
            fillContext(ctx, hit->domain);
          }
        }
        break;
      }
      if (http.status != sniff::Status::needMore && tls.status != sniff::Status::needMore) break;
      if (first.size() >= 65536) break;
    }
  }
  auto connectDeadline = Clock::now() + dispatcher_.timeouts().connect;
  co_await dispatcher_.resolveProcess(ctx, Network::tcp);
  const config::Outbound* ob = co_await dispatcher_.decide(ctx, connectDeadline);
  if (!ob) {
    if (!replied) co_await async_write(client, asio::buffer(reply(kGeneralFailure)), asio::use_awaitable);
    co_return;
  }
  auto in = dispatcher_.inboundCounters(cfg_.tag);
  auto out = dispatcher_.outboundCounters(ob->tag);
  std::vector<stats::Counter*> up{in.uplink, out.uplink}, down{in.downlink, out.downlink};
  if (ob->protocol == "blackhole") {
    if (ob->blackholeHttp) {
      if (!replied) co_await async_write(client, asio::buffer(reply(kSucceeded)), asio::use_awaitable);
      co_await async_write(client, asio::buffer(kBlackholeHttpResponse), asio::use_awaitable);
    } else if (!replied) {
      co_await async_write(client, asio::buffer(reply(kNotAllowed)), asio::use_awaitable);
    }
    co_return;
  }
  if (ob->protocol == "dns") {
    if (!replied) co_await async_write(client, asio::buffer(reply(kSucceeded)), asio::use_awaitable);
    Destination upstream = Dispatcher::dnsUpstream(*ob, dest);
    co_await dispatcher_.serveDnsStream(client, std::move(first), upstream, up, down);
    co_return;
  }
  if (auto* proxy = dispatcher_.proxy(*ob)) {
    auto stream = co_await proxy->dialTcp(dest.host, dest.port, connectDeadline);
    if (!stream) {
      if (!replied) co_await async_write(client, asio::buffer(reply(replyFor(stream.error()))), asio::use_awaitable);
      co_return;
    }
    if (!replied) co_await async_write(client, asio::buffer(reply(kSucceeded)), asio::use_awaitable);
    co_await outbound::relayStream(client, **stream, std::move(first), up, down, dispatcher_.timeouts().idle,
                                   clientEnded);
    co_return;
  }
  auto server = co_await dispatcher_.dialFreedom(*ob, dest, connectDeadline);
  if (!server) {
    if (!replied) co_await async_write(client, asio::buffer(reply(replyFor(server.error()))), asio::use_awaitable);
    co_return;
  }
  if (!replied) {
    auto local = server->local_endpoint(ec);
    co_await async_write(client,
                         asio::buffer(ec ? reply(kSucceeded)
                                         : reply(kSucceeded, local.address().to_string(), local.port())),
                         asio::use_awaitable);
  }
  if (!first.empty()) {
    co_await async_write(*server, asio::buffer(first), asio::use_awaitable);
    for (auto* c : up) stats::bump(c, static_cast<std::int64_t>(first.size()));
  }
  co_await dispatcher_.relay(client, *server, up, down, clientEnded);
}

awaitable<void> SocksInbound::associate(tcp::socket client) {
  auto ex = co_await asio::this_coro::executor;
  auto listenIp = parseIpLiteral(cfg_.listen);
  auto relaySock = openUdp(ex, listenIp->family);
  if (!relaySock) {
    co_await async_write(client, asio::buffer(reply(kGeneralFailure)), asio::use_awaitable);
    co_return;
  }
  udp::socket& relayUdp = *relaySock;
  relayUdp.bind(udp::endpoint(toAsio(*listenIp), 0));
  auto bound = relayUdp.local_endpoint();
  co_await async_write(client, asio::buffer(reply(kSucceeded, bound.address().to_string(), bound.port())),
                       asio::use_awaitable);
  const auto clientIp = client.remote_endpoint().address();
  std::optional<udp::endpoint> clientEp;
  auto in = dispatcher_.inboundCounters(cfg_.tag);
  Clock::time_point lastActivity = Clock::now();

  // Replies come back on one outbound socket per family.
  std::optional<udp::socket> out4, out6;
  if (auto s = openUdp(ex, AF_INET)) out4.emplace(std::move(*s));
  if (auto s = openUdp(ex, AF_INET6)) out6.emplace(std::move(*s));
  std::map<std::string, std::pair<const config::Outbound*, std::optional<IpAddress>>> decisions;
  // Sessions through protocol outbounds, opened on first use.
  auto alive = std::make_shared<bool>(true);
  std::map<const config::Outbound*, std::shared_ptr<outbound::PacketConn>> proxyConns;

  auto sendToClient = [&](const std::string& host, std::uint16_t port, std::string_view payload) -> awaitable<void> {
    if (!clientEp) co_return;
    std::string packet("\0\0\0", 3);
    packet += proto::encodeSocksAddress(host, port);
    packet.append(payload);
    boost::system::error_code ec;
    co_await relayUdp.async_send_to(asio::buffer(packet), *clientEp, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) stats::bump(in.downlink, static_cast<std::int64_t>(payload.size()));
  };

  auto fromServers = [&](udp::socket& s) -> awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      std::size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      lastActivity = Clock::now();
      auto addr = fromAsio(from.address());
      std::string host = toAsio(addr).to_string();
      // Counted per outbound as well, when the decision for this peer is known.
      for (const auto& [key, d] : decisions) {
        if (d.second && d.second->family == addr.family && d.second->bytes == addr.bytes) {
          stats::bump(dispatcher_.outboundCounters(d.first->tag).downlink, static_cast<std::int64_t>(n));
          break;
        }
      }
      co_await sendToClient(host, from.port(), std::string_view(buf.data(), n));
    }
  };

  auto fromClient = [&]() -> awaitable<void> {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      std::size_t n = co_await relayUdp.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      // Only the client that asked may use the relay.
      if (from.address() != clientIp) continue;
      clientEp = from;
      lastActivity = Clock::now();
      proto::SocksAddress dest;
      std::string_view payload;
      if (proto::parseSocksUdp(std::string_view(buf.data(), n), dest, payload) != proto::Parse::ok) continue;
      std::string key = dest.host + "|" + std::to_string(dest.port);
      auto it = decisions.find(key);
      if (it == decisions.end()) {
        // A client spraying destinations must not grow the table without
        // bound; forgetting only costs a fresh routing decision.
        if (decisions.size() >= 4096) decisions.clear();
        route::RouteContext ctx;
        ctx.inboundTag = cfg_.tag;
        ctx.network = Network::udp;
        ctx.port = dest.port;
        ctx.sourceIp = fromAsio(from.address());
        ctx.sourcePort = from.port();
        fillContext(ctx, dest.host);
        co_await dispatcher_.resolveProcess(ctx, Network::udp);
        const auto& sn = cfg_.sniffing;
        if (sn.enabled && sn.quic) {
          auto q = sniff::sniffQuic(payload);
          if (q.status == sniff::Status::found) {
            ctx.protocol = "quic";
            // The datagram still goes to the address the client chose: a
            // QUIC server is reached at one address for the connection's life.
            ctx.domain = q.domain;
          }
        }
        auto deadline = Clock::now() + dispatcher_.timeouts().connect;
        const config::Outbound* ob = co_await dispatcher_.decide(ctx, deadline);
        std::optional<IpAddress> addr;
        if (ob && ob->protocol == "freedom") {
          const std::string& host = ob->redirectHost.empty() ? dest.host : ob->redirectHost;
          auto found = co_await dispatcher_.resolveFor(*ob, host, deadline);
          if (found && !found->empty()) addr = found->front();
        }
        it = decisions.emplace(key, std::pair{ob, addr}).first;
      }
      const auto* ob = it->second.first;
      if (!ob || ob->protocol == "blackhole") continue;
      // Held until this datagram is through; no room means it is dropped.
      auto charge = dispatcher_.udpBudget().take(payload.size());
      if (!charge) continue;
      stats::bump(in.uplink, static_cast<std::int64_t>(payload.size()));
      auto obc = dispatcher_.outboundCounters(ob->tag);
      if (ob->protocol == "dns") {
        stats::bump(obc.uplink, static_cast<std::int64_t>(payload.size()));
        Destination upstream = Dispatcher::dnsUpstream(*ob, Destination{dest.host, dest.port});
        auto answer = co_await dispatcher_.answerDns(payload, upstream,
                                                     Clock::now() + dispatcher_.timeouts().connect);
        if (!answer.empty()) {
          stats::bump(obc.downlink, static_cast<std::int64_t>(answer.size()));
          co_await sendToClient(dest.host, dest.port, answer);
        }
        continue;
      }
      if (auto* proxy = dispatcher_.proxy(*ob)) {
        auto& conn = proxyConns[ob];
        if (!conn) {
          auto opened = co_await proxy->openUdp(Clock::now() + dispatcher_.timeouts().connect);
          if (!opened) {
            proxyConns.erase(ob);
            continue;
          }
          conn = std::move(*opened);
          std::vector<stats::Counter*> down{in.downlink, obc.downlink};
          asio::co_spawn(ex, pumpReplies(alive, conn, &relayUdp, &clientEp, down, &lastActivity), asio::detached);
        }
        try {
          co_await conn->send(dest.host, dest.port, payload);
          stats::bump(obc.uplink, static_cast<std::int64_t>(payload.size()));
        } catch (const boost::system::system_error&) {
          // A broken session is opened afresh for the next datagram.
          conn->close();
          proxyConns.erase(ob);
        }
        continue;
      }
      const auto& addr = it->second.second;
      if (!addr) continue;
      auto& sock = addr->family == AF_INET ? out4 : out6;
      if (!sock) continue;
      std::uint16_t port = ob->redirectPort ? ob->redirectPort : dest.port;
      boost::system::error_code ec;
      co_await sock->async_send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(toAsio(*addr), port),
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) stats::bump(obc.uplink, static_cast<std::int64_t>(payload.size()));
    }
  };

  // The association lives as long as its TCP connection.
  auto control = [&]() -> awaitable<void> {
    std::array<char, 256> buf;
    for (;;) co_await client.async_read_some(asio::buffer(buf), asio::use_awaitable);
  };
  auto idle = [&]() -> awaitable<void> {
    asio::steady_timer timer(ex);
    for (;;) {
      auto due = lastActivity + dispatcher_.timeouts().udpIdle;
      if (Clock::now() >= due) co_return;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto never = [&]() -> awaitable<void> {
    asio::steady_timer timer(ex, Deadline::max());
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Named first: g++ 12 mishandles temporaries of a conditional inside co_await.
  awaitable<void> replies4 = out4 ? fromServers(*out4) : never();
  awaitable<void> replies6 = out6 ? fromServers(*out6) : never();
  try {
    co_await (control() || fromClient() || idle() || std::move(replies4) || std::move(replies6));
  } catch (const boost::system::system_error&) {
  }
  *alive = false;
  for (auto& [ob, conn] : proxyConns) conn->close();
}

}  // namespace korvid::engine::inbound
