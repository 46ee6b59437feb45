// The one path of a TCP connection through the engine, whichever inbound
// accepted it: sniff → route → outbound → dial → relay.
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "dispatcher.h"
#include "net/relay.h"
#include "outbound/relay.h"
#include "sniff/sniff.h"

namespace korvid::engine {

using namespace net;

namespace {

// A client that sends this much without a name in it is not going to show one.
constexpr std::size_t kMaxSniffed = 65536;

}  // namespace

bool Dispatcher::sniffsStreams(const config::Inbound& inbound) {
  const auto& sn = inbound.sniffing;
  return sn.enabled && (sn.http || sn.tls);
}

std::pair<std::vector<stats::Counter*>, std::vector<stats::Counter*>> Dispatcher::countersFor(
    const config::Inbound& inbound, const config::Outbound& ob) const {
  auto in = inboundCounters(inbound.tag);
  auto out = outboundCounters(ob.tag);
  return {{in.uplink, out.uplink}, {in.downlink, out.downlink}};
}

awaitable<bool> Dispatcher::sniffStream(const config::Inbound& inbound, tcp::socket& client, TcpRequest& request,
                                        route::RouteContext& ctx, bool& clientEnded) {
  const auto& sn = inbound.sniffing;
  auto until = Clock::now() + timeouts_.sniff;
  std::array<char, 16384> chunk;
  std::string& first = request.first;
  // Early data that came with the inbound's own request is looked at first.
  for (bool read = first.empty();; read = true) {
    if (read) {
      // A failed read must end the race too, not leave it to the timer.
      boost::system::error_code ec;
      auto r = co_await (client.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec)) ||
                         sleepUntil(until));
      if (r.index() == 1) co_return true;
      if (ec == asio::error::eof) {
        clientEnded = true;
        co_return true;
      }
      if (ec) co_return false;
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
                       mayOverride(inbound, hit->domain);
      if (!overrides) co_return true;
      if (sn.routeOnly) {
        // Routing sees the name; the connection still goes to the address.
        ctx.domain = hit->domain;
      } else {
        request.dest.host = hit->domain;
        ctx.setDestination(hit->domain);
      }
      co_return true;
    }
    if (http.status != sniff::Status::needMore && tls.status != sniff::Status::needMore) co_return true;
    if (first.size() >= kMaxSniffed) co_return true;
  }
}

awaitable<void> Dispatcher::carryTcp(const config::Inbound& inbound, tcp::socket& client, TcpRequest request,
                                     TcpClient& side) {
  bool clientEnded = false;  // its end was read while sniffing
  try {
    route::RouteContext ctx;
    ctx.inboundTag = inbound.tag;
    ctx.network = Network::tcp;
    ctx.port = request.dest.port;
    ctx.setDestination(request.dest.host);
    ctx.sourceIp = request.sourceIp;
    ctx.sourcePort = request.sourcePort;
    if (sniffsStreams(inbound)) {
      bool alive = co_await sniffStream(inbound, client, request, ctx, clientEnded);
      if (!alive) co_return;
    }
    auto deadline = Clock::now() + timeouts_.connect;
    co_await resolveProcess(ctx, Network::tcp);
    const config::Outbound* ob = co_await decide(ctx, deadline);
    if (!ob) {
      co_await side.refused(Refusal::noRoute, nullptr);
      co_return;
    }
    auto counters = countersFor(inbound, *ob);
    std::vector<stats::Counter*>& up = counters.first;
    std::vector<stats::Counter*>& down = counters.second;
    switch (ob->kind) {
      case config::OutboundKind::blackhole:
        if (!ob->blackholeHttp) {
          co_await side.refused(Refusal::blocked, nullptr);
          co_return;
        }
        co_await side.opened(nullptr);
        co_await asio::async_write(client, asio::buffer(kBlackholeHttpResponse), asio::use_awaitable);
        {
          boost::system::error_code ec;
          client.shutdown(tcp::socket::shutdown_send, ec);
        }
        co_return;
      case config::OutboundKind::dns: {
        co_await side.opened(nullptr);
        Destination upstream = dnsUpstream(*ob, request.dest);
        co_await serveDnsStream(client, std::move(request.first), upstream, up, down);
        co_return;
      }
      case config::OutboundKind::freedom:
      case config::OutboundKind::proxy:
        break;
    }
    auto server = co_await connectTcp(*ob, request.dest, deadline);
    if (!server) {
      co_await side.refused(Refusal::unreachable, &server.error());
      co_return;
    }
    auto rides = rideOn(*server);
    if (auto* stream = std::get_if<transport::StreamPtr>(&*server)) {
      co_await side.opened(nullptr);
      co_await outbound::relayStream(client, **stream, std::move(request.first), up, down, timeouts_.idle, clientEnded);
      co_return;
    }
    auto& socket = std::get<tcp::socket>(*server);
    boost::system::error_code ec;
    auto local = socket.local_endpoint(ec);
    const tcp::endpoint* bound = ec ? nullptr : &local;
    co_await side.opened(bound);
    if (!request.first.empty()) {
      co_await asio::async_write(socket, asio::buffer(request.first), asio::use_awaitable);
      addTo(up, static_cast<std::int64_t>(request.first.size()));
    }
    co_await outbound::relaySockets(client, socket, up, down, timeouts_.idle, clientEnded);
  } catch (const boost::system::system_error&) {
    // Timeouts, resets and aborts end the connection.
  }
}

awaitable<Result<Upstream>> Dispatcher::connectTcp(const config::Outbound& ob, Destination dest, Deadline deadline) {
  switch (ob.kind) {
    case config::OutboundKind::blackhole:
      co_return std::unexpected(Error{"blocked by outbound \"" + ob.tag + "\""});
    case config::OutboundKind::dns:
      co_return std::unexpected(Error{"outbound \"" + ob.tag + "\" cannot carry a stream"});
    case config::OutboundKind::proxy: {
      auto stream = co_await proxy(ob)->dialTcp(dest.host, dest.port, deadline);
      if (!stream) co_return std::unexpected(stream.error());
      co_return Upstream(std::move(*stream));
    }
    case config::OutboundKind::freedom:
      break;
  }
  auto socket = co_await dialFreedom(ob, dest, deadline);
  if (!socket) co_return std::unexpected(socket.error());
  co_return Upstream(std::move(*socket));
}

Dispatcher::RideGuard Dispatcher::rideOn(Upstream& server) {
  boost::system::error_code ec;
  Riding r;
  tcp::endpoint local;
  if (auto* stream = std::get_if<transport::StreamPtr>(&server)) {
    local = (*stream)->socket().local_endpoint(ec);
    r.end = [s = stream->get()] { s->close(); };
  } else {
    auto* socket = &std::get<tcp::socket>(server);
    local = socket->local_endpoint(ec);
    r.end = [socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    };
  }
  if (ec) return RideGuard(nullptr, riding_.end());
  r.stranded = [address = local.address()](const outbound::HostHas& has) { return !has(address); };
  return rideOn(std::move(r));
}

Dispatcher::RideGuard Dispatcher::rideOn(Riding riding) {
  return RideGuard(&riding_, riding_.insert(riding_.end(), std::move(riding)));
}

void Dispatcher::networkChanged(const boost::asio::any_io_executor& ex, bool paused) {
  for (auto& [ob, p] : proxies_) p->networkChanged(ex, paused);
  dns_.flush();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  std::vector<asio::ip::address> have;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      have.push_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in6->sin6_addr.s6_addr, b.size());
      have.push_back(asio::ip::address_v6(b, in6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  outbound::HostHas has = [&have](const asio::ip::address& addr) {
    return std::any_of(have.begin(), have.end(), [&](const auto& h) {
      return h == addr || (h.is_v6() && addr.is_v6() && h.to_v6().to_bytes() == addr.to_v6().to_bytes());
    });
  };
  // Gathered first: a datagram session's end drops its entry at once. A
  // relay's only aborts its pending operations; it ends, and drops its
  // entry, later on the loop.
  std::vector<std::function<void()>> ends;
  for (auto& r : riding_) {
    if (r.stranded(has)) ends.push_back(r.end);
  }
  for (auto& end : ends) end();
}

}  // namespace korvid::engine
