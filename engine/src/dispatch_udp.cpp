// The one way a datagram flow is routed, whichever inbound it came from.
#include "dispatcher.h"
#include "sniff/sniff.h"

namespace korvid::engine {

using namespace net;

awaitable<DatagramRoute> Dispatcher::routeDatagram(const config::Inbound& inbound, Destination dest,
                                                   std::optional<IpAddress> sourceIp, std::uint16_t sourcePort,
                                                   std::string_view first) {
  DatagramRoute route;
  route::RouteContext ctx;
  ctx.inboundTag = inbound.tag;
  ctx.network = Network::udp;
  ctx.port = dest.port;
  ctx.setDestination(dest.host);
  ctx.sourceIp = sourceIp;
  ctx.sourcePort = sourcePort;
  const auto& sn = inbound.sniffing;
  if (sn.enabled && sn.quic) {
    auto q = sniff::sniffQuic(first);
    if (q.status == sniff::Status::found) {
      ctx.protocol = "quic";
      // Routing sees the name; the datagrams still go to the address the
      // client chose, as a QUIC connection stays on one server address.
      if (mayOverride(inbound, q.domain)) ctx.domain = q.domain;
    }
  }
  auto deadline = Clock::now() + timeouts_.connect;
  try {
    co_await resolveProcess(ctx, Network::udp);
    const config::Outbound* ob = co_await decide(ctx, deadline);
    if (!ob) co_return route;
    switch (ob->kind) {
      case config::OutboundKind::blackhole:
        co_return route;
      case config::OutboundKind::dns:
        route.dnsUpstream = dnsUpstream(*ob, dest);
        break;
      case config::OutboundKind::proxy:
        route.proxy = proxy(*ob);
        break;
      case config::OutboundKind::freedom: {
        const std::string& host = ob->redirectHost.empty() ? dest.host : ob->redirectHost;
        std::uint16_t port = ob->redirectPort ? ob->redirectPort : dest.port;
        auto found = co_await resolveFor(*ob, host, deadline);
        if (!found || found->empty()) co_return route;
        route.direct = udp::endpoint(toAsio(found->front()), port);
        break;
      }
    }
    route.outbound = ob;
  } catch (const boost::system::system_error&) {
    // A flow that cannot be routed drops its datagrams.
  }
  co_return route;
}

}  // namespace korvid::engine
