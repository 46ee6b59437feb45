#include "dispatcher.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvid/common/dns_message.h"
#include "net/global.h"
#include "net/relay.h"
#include "net/socket_factory.h"
#include "route/process_lookup.h"
#include "transport/stream.h"

namespace korvid::engine {

using namespace net;

namespace {
// How long a lookup through a proxy waits for its answer before asking
// whether the server is there at all: well past a usual answer.
constexpr auto kDnsHeadStart = std::chrono::milliseconds(500);
}  // namespace

// The extern declaration in dispatcher.h gives this constant external linkage; a const at
// namespace scope would otherwise be local to this file.
const std::string_view kBlackholeHttpResponse =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\n"
    "Content-Length: 0\r\n\r\n";

Dispatcher::Dispatcher(const config::Config& cfg, route::Router& router, dns::DnsClient& dns, stats::Stats& stats,
                       boost::asio::thread_pool& pool, boost::asio::thread_pool& lookupPool)
    : cfg_(cfg), router_(router), dns_(dns), stats_(stats), pool_(pool) {
  dns_.setExchange([this](IpAddress server, std::uint16_t port, bool tcp, std::string query, Deadline deadline) {
    return exchangeDns(server, port, tcp, std::move(query), deadline);
  });
  for (const auto& in : cfg.inbounds) {
    auto& set = excluded_[&in];
    for (const auto& d : in.sniffing.domainsExcluded) {
      if (d.starts_with("full:")) (void)set.add(route::DomainKind::full, std::string_view(d).substr(5));
      else if (d.starts_with("domain:")) (void)set.add(route::DomainKind::domain, std::string_view(d).substr(7));
      else if (d.starts_with("keyword:")) (void)set.add(route::DomainKind::keyword, std::string_view(d).substr(8));
      else (void)set.add(route::DomainKind::full, d);
    }
  }
  for (const auto& ob : cfg.outbounds) {
    // Their blocking work is resolving server names.
    if (!ob.proxy) continue;
    auto made = outbound::ProxyOutbound::create(*ob.proxy, lookupPool);
    // Counted whether or not traffic is: it is how a watcher tells a dead
    // server from a quiet one, and costs nothing until a dial fails.
    if (made && !ob.tag.empty()) made->countDialErrorsIn(stats.add(dialErrorsCounter(ob.tag)));
    proxies_[&ob] = std::move(made);
  }
  if (!cfg.statsEnabled) return;
  for (const auto& in : cfg.inbounds) {
    if (in.tag.empty()) continue;
    auto& c = inbound_[in.tag];
    std::string prefix = "inbound>>>" + in.tag + ">>>traffic>>>";
    if (cfg.statsInboundUplink) c.uplink = stats.add(prefix + "uplink");
    if (cfg.statsInboundDownlink) c.downlink = stats.add(prefix + "downlink");
  }
  for (const auto& ob : cfg.outbounds) {
    if (ob.tag.empty()) continue;
    auto& c = outbound_[ob.tag];
    std::string prefix = "outbound>>>" + ob.tag + ">>>traffic>>>";
    if (cfg.statsOutboundUplink) c.uplink = stats.add(prefix + "uplink");
    if (cfg.statsOutboundDownlink) c.downlink = stats.add(prefix + "downlink");
  }
}

std::string dialErrorsCounter(const std::string& tag) {
  return "outbound>>>" + tag + ">>>dial>>>errors";
}

Destination Dispatcher::dnsUpstream(const config::Outbound& ob, const Destination& dest) {
  Destination out = dest;
  if (!ob.dnsAddress.empty()) out.host = ob.dnsAddress;
  if (ob.dnsPort != 0) out.port = ob.dnsPort;
  return out;
}

bool Dispatcher::mayOverride(const config::Inbound& inbound, const std::string& domain) const {
  auto it = excluded_.find(&inbound);
  return it == excluded_.end() || !it->second.matches(domain);
}

// The pointer stays owned by proxies_. A null result is also how exchangeDns recognises an
// outbound it must bypass.
outbound::ProxyOutbound* Dispatcher::proxy(const config::Outbound& ob) const {
  auto it = proxies_.find(&ob);
  return it == proxies_.end() ? nullptr : it->second.get();
}

// Uses find, not operator[], so an unknown tag yields default counters without adding an entry.
stats::TrafficCounters Dispatcher::outboundCounters(const std::string& tag) const {
  auto it = outbound_.find(tag);
  return it == outbound_.end() ? stats::TrafficCounters{} : it->second;
}

stats::TrafficCounters Dispatcher::inboundCounters(const std::string& tag) const {
  auto it = inbound_.find(tag);
  return it == inbound_.end() ? stats::TrafficCounters{} : it->second;
}

awaitable<void> Dispatcher::resolveProcess(route::RouteContext& ctx, Network network) {
  if (!router_.needsProcess() || !ctx.sourceIp) co_return;
  // Scanning /proc takes a while on a busy machine: not on the io thread.
  auto lookup = [network, src = *ctx.sourceIp, port = ctx.sourcePort] {
    // The lambda works on copies of the address and port, so the pool thread never touches the
    // routing context.
    return route::processOwning(network, src, port);
  };
  std::string exe = co_await offload(pool_, std::move(lookup));
  // The name is captured by value because exe itself ends with this coroutine, while ctx lives on
  // in the caller.
  ctx.process = [exe] { return exe; };
}

// Routes in at most two passes. The first may report that a rule needs addresses; the name is then
// looked up once and the second pass returns whatever the router picks, since ctx.resolved is set
// by then. A caller that already filled ctx.resolved gets its answer on the first pass.
awaitable<const config::Outbound*> Dispatcher::decide(route::RouteContext& ctx, Deadline deadline) {
  std::vector<IpAddress> resolved;
  for (int pass = 0; pass < 2; ++pass) {
    auto d = router_.route(ctx);
    if (!d.needIps || ctx.resolved) co_return d.outbound;
    // A failed look-up leaves the list empty: IP rules then simply do not match.
    auto found = co_await dns_.lookup(ctx.domain, dns_.strategy(), deadline);
    if (found) resolved = std::move(*found);
    // It is the non-null pointer, not the list's content, that marks the look-up as done. It
    // points into this coroutine's frame, so it is meant for the second pass only.
    ctx.resolved = &resolved;
  }
  co_return nullptr;
}

// Success carries at least one address: an empty list from either resolver is turned into an
// error.
awaitable<Result<std::vector<IpAddress>>> Dispatcher::resolveFor(const config::Outbound& ob, const std::string& host,
                                                                 Deadline deadline) {
  // A literal is returned whatever the domain strategy, so an IPv6 literal passes even under
  // useIpv4.
  if (auto literal = parseIpLiteral(host)) co_return std::vector<IpAddress>{*literal};
  if (host.empty()) co_return std::unexpected(Error{"dial: empty host"});
  if (ob.domainStrategy == config::DomainStrategy::asIs) {
    auto found = co_await dns_.systemLookup(host, deadline);
    if (found && found->empty()) co_return std::unexpected(Error{"lookup " + host + ": no such host"});
    co_return found;
  }
  // Strategies other than the two single-family ones ask for both families.
  auto strategy = ob.domainStrategy == config::DomainStrategy::useIpv4   ? config::QueryStrategy::useIpv4
                  : ob.domainStrategy == config::DomainStrategy::useIpv6 ? config::QueryStrategy::useIpv6
                                                                         : config::QueryStrategy::useIp;
  auto found = co_await dns_.lookup(host, strategy, deadline);
  if (found && found->empty()) co_return std::unexpected(Error{"lookup " + host + ": no such host"});
  co_return found;
}

// The redirect is applied to a local copy before resolving, so the outbound's domain strategy
// governs the redirect host too. With only redirectPort 8443 set, example.com:443 is dialled as
// example.com:8443.
awaitable<Result<tcp::socket>> Dispatcher::dialFreedom(const config::Outbound& ob, Destination dest,
                                                       Deadline deadline) {
  if (!ob.redirectHost.empty()) dest.host = ob.redirectHost;
  if (ob.redirectPort != 0) dest.port = ob.redirectPort;
  auto addrs = co_await resolveFor(ob, dest.host, deadline);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await connectAny(std::move(*addrs), dest.port, deadline);
}

// A query that cannot be parsed gives an empty string, on which serveDnsStream closes the stream.
awaitable<std::string> Dispatcher::answerDns(std::string_view query, const Destination& upstream, Deadline deadline) {
  auto q = dns::parseQuery(query);
  if (!q) co_return std::string();
  if ((q->type == dns::kTypeA || q->type == dns::kTypeAAAA) && q->qclass == 1) {
    auto strategy = dns_.strategy();
    bool wanted = strategy == config::QueryStrategy::useIp ||
                  (strategy == config::QueryStrategy::useIpv4 && q->type == dns::kTypeA) ||
                  (strategy == config::QueryStrategy::useIpv6 && q->type == dns::kTypeAAAA);
    // A family the strategy rules out gets an empty answer, not an error.
    if (!wanted) co_return dns::buildResponse(*q, {}, 60);
    auto found = co_await dns_.lookup(q->name, q->type == dns::kTypeA ? config::QueryStrategy::useIpv4
                                                                       : config::QueryStrategy::useIpv6,
                                      deadline);
    if (!found) co_return dns::buildResponse(*q, {}, 0, 2);  // SERVFAIL
    co_return dns::buildResponse(*q, *found, 60);
  }
  // Anything else goes on to where it was sent, the way the client's own queries go.
  auto ip = parseIpLiteral(upstream.host);
  // Forwarding needs an address literal: an upstream given as a name is not resolved here.
  if (!ip) co_return dns::buildResponse(*q, {}, 0, 4);  // NOTIMP
  // Caps the wait at 4 seconds: a deadline 10 seconds away is cut to 4, one 2 seconds away stays
  // at 2.
  auto until = std::min(deadline, Clock::now() + std::chrono::seconds(4));
  // The message is forwarded unchanged, id included, so the reply can be returned to the client as
  // it is.
  auto reply = co_await dns_.exchange(*ip, upstream.port, false, std::string(query), until);
  if (!reply) co_return dns::buildResponse(*q, {}, 0, 2);  // SERVFAIL
  co_return std::move(*reply);
}

awaitable<Result<std::string>> Dispatcher::exchangeDns(IpAddress server, std::uint16_t port, bool tcp,
                                                       std::string query, Deadline deadline) {
  route::RouteContext ctx;
  ctx.inboundTag = cfg_.dns.tag;
  ctx.network = tcp ? Network::tcp : Network::udp;
  ctx.destIp = server;
  ctx.port = port;
  const config::Outbound* ob = co_await decide(ctx, deadline);
  if (!ob) co_return std::unexpected(Error{"no outbound"});
  if (ob->kind == config::OutboundKind::blackhole)
    co_return std::unexpected(Error{"blocked by outbound \"" + ob->tag + "\""});
  // The dns outbound answers from this client, so a query routed there would
  // come straight back: it goes to the server itself, as the outbound would send it.
  auto* via = proxy(*ob);
  if (!via) co_return co_await dns::exchangeDirect(server, port, tcp, std::move(query), deadline);

  const std::string host = toAsio(server).to_string();
  if (tcp) {
    auto stream = co_await via->dialTcp(host, port, deadline);
    if (!stream) co_return std::unexpected(stream.error());
    co_return co_await dns::exchangeOverStream(**stream, std::move(query), deadline);
  }
  auto session = co_await via->openUdp(deadline);
  if (!session) co_return std::unexpected(session.error());
  auto& conn = **session;
  // A failure of the session is an answer too: thrown, it would leave the
  // race to the timer, and a lookup through a server that refuses (a killed
  // process behind a closed port) would wait out its whole deadline.
  auto talk = [](outbound::PacketConn& c, std::string to, std::uint16_t p,
                 std::string out) -> awaitable<Result<std::string>> {
    try {
      co_await c.send(to, p, out);
      auto packet = co_await c.receive();
      co_return std::move(packet.payload);
    } catch (const boost::system::system_error& e) {
      co_return std::unexpected(Error{e.code().message()});
    }
  };
  // An answer slower than usual through a server whose datagrams can vanish
  // unanswered: is the server there at all? A refusal ends the lookup now
  // instead of at its deadline; otherwise the answer still counts until then.
  auto stillThere = [](outbound::ProxyOutbound& v, Deadline d) -> awaitable<Result<std::string>> {
    co_await sleepUntil(std::min(d, Clock::now() + kDnsHeadStart));
    auto up = co_await v.reachable(d);
    if (!up) co_return std::unexpected(up.error());
    co_await sleepUntil(d);
    co_return std::unexpected(Error{"i/o timeout", true});
  };
  auto r = co_await (talk(conn, host, port, std::move(query)) || stillThere(*via, deadline));
  conn.close();
  if (r.index() == 1) co_return std::get<1>(std::move(r));
  co_return std::get<0>(std::move(r));
}

// Messages carry a two-byte big-endian length. `pending` may already hold queries, so it is
// drained before the first read, and queries sent back to back are answered in order.
awaitable<void> Dispatcher::serveDnsStream(tcp::socket& client, std::string pending, const Destination& upstream,
                                           std::vector<stats::Counter*> up, std::vector<stats::Counter*> down) {
  std::array<char, 4096> buf;
  try {
    for (;;) {
      while (pending.size() >= 2) {
        // Bytes 0x01 0x2c mean 300, so 302 bytes must be present. The unsigned casts keep bytes
        // from 0x80 up from turning negative.
        std::size_t len = static_cast<unsigned char>(pending[0]) << 8 | static_cast<unsigned char>(pending[1]);
        if (pending.size() < 2 + len) break;
        std::string query = pending.substr(2, len);
        pending.erase(0, 2 + len);
        // The prefix is counted as well, matching the reply side, which counts the whole frame.
        addTo(up, static_cast<std::int64_t>(len + 2));
        auto reply = co_await answerDns(query, upstream, Clock::now() + timeouts_.connect);
        if (reply.empty()) co_return;
        std::string framed;
        framed.push_back(static_cast<char>(reply.size() >> 8));
        framed.push_back(static_cast<char>(reply.size()));
        framed += reply;
        co_await asio::async_write(client, asio::buffer(framed), asio::use_awaitable);
        addTo(down, static_cast<std::int64_t>(framed.size()));
      }
      auto r = co_await (client.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                         sleepUntil(Clock::now() + timeouts_.udpIdle));
      if (r.index() == 1) co_return;
      // What is left over is one incomplete message of at most 65536 bytes, so a read of up to
      // 4096 more keeps the buffer bounded.
      pending.append(buf.data(), std::get<0>(r));
    }
  } catch (const boost::system::system_error&) {
  }
}

}  // namespace korvid::engine
