#pragma once

#include <functional>
#include <list>

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "config/config.h"
#include "dns/dns_client.h"
#include "net/asio_net.h"
#include "net/udp_budget.h"
#include "outbound/proxy_outbound.h"
#include "route/router.h"
#include "stats/stats.h"

namespace korvid::engine {

/// Where one connection or datagram wants to go, as an inbound saw it.
struct Destination {
  std::string host;  // a name or an address literal
  std::uint16_t port = 0;
};

/// How long the engine waits at each step.
struct Timeouts {
  std::chrono::milliseconds handshake{4000};
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds sniff{300};
  std::chrono::seconds idle{300};
  std::chrono::seconds udpIdle{60};
};

/// One TCP connection an inbound accepted, before it is routed.
struct TcpRequest {
  Destination dest;
  std::optional<IpAddress> sourceIp;  // the client's address, for process and source rules
  std::uint16_t sourcePort = 0;
  std::string first;  // bytes the client sent past the inbound's own protocol
};

/// Why a connection is not carried.
enum class Refusal {
  noRoute,      // no rule and no default outbound
  blocked,      // a blackhole took it
  unreachable,  // the outbound could not reach the destination
};

/// How a client hears what became of its connection: the one part of
/// carrying a TCP connection that differs per inbound (a SOCKS reply, or a
/// reset from the tun stack).
class TcpClient {
 public:
  virtual ~TcpClient() = default;
  /// The way ahead is open; `bound` is our end of a direct connection when
  /// there is one. Also before a blackhole's HTTP answer and a DNS stream.
  virtual net::awaitable<void> opened(const net::tcp::endpoint* bound) = 0;
  /// The connection ends here; `error` says why a dial failed.
  virtual net::awaitable<void> refused(Refusal why, const Error* error) = 0;
};

/// A connection through an outbound: a socket of our own (freedom) or a
/// stream through a protocol outbound's server.
using Upstream = std::variant<net::tcp::socket, transport::StreamPtr>;

/// Where the datagrams of one flow go, decided once when the flow starts.
struct DatagramRoute {
  const config::Outbound* outbound = nullptr;  // null: the flow's datagrams are dropped
  std::optional<net::udp::endpoint> direct;    // freedom: resolved and redirected
  Destination dnsUpstream;                     // dns: where questions it does not answer go
  outbound::ProxyOutbound* proxy = nullptr;    // proxy: the caller opens its session
};

/// Everything connections of one instance share: routing, DNS, counters.
/// Owned by the instance; every coroutine runs on its io_context.
class Dispatcher {
 public:
  /// `pool` takes blocking work (program look-ups); host-name look-ups run on
  /// the DNS client's pool. Queries of the DNS client are routed from here on.
  Dispatcher(const config::Config& cfg, route::Router& router, dns::DnsClient& dns, stats::Stats& stats,
             boost::asio::thread_pool& pool, boost::asio::thread_pool& lookupPool);

  /// Carries one TCP connection of `inbound` to its end: sniffs its first
  /// bytes when the inbound asks for it, routes it, dials the outbound and
  /// relays. `client` hears the outcome. Never throws.
  net::awaitable<void> carryTcp(const config::Inbound& inbound, net::tcp::socket& client, TcpRequest request,
                                TcpClient& side);

  /// True when connections of `inbound` are sniffed before routing (a SOCKS
  /// client must then have its reply first: it speaks only after it).
  static bool sniffsStreams(const config::Inbound& inbound);

  /// Routes the flow of `inbound` from `source` to `dest` whose first
  /// datagram is `first`, and prepares what its outbound needs. Never throws.
  net::awaitable<DatagramRoute> routeDatagram(const config::Inbound& inbound, Destination dest,
                                              std::optional<IpAddress> sourceIp, std::uint16_t sourcePort,
                                              std::string_view first);

  /// Connects to `dest` through `ob`; a blackhole or a dns outbound cannot carry a stream.
  net::awaitable<Result<Upstream>> connectTcp(const config::Outbound& ob, Destination dest, Deadline deadline);

  /// Routes a context (resolving names when a rule needs addresses).
  net::awaitable<const config::Outbound*> decide(route::RouteContext& ctx, Deadline deadline);

  /// Connects a freedom outbound to `dest`, honouring redirect and domainStrategy.
  net::awaitable<Result<net::tcp::socket>> dialFreedom(const config::Outbound& ob, Destination dest, Deadline deadline);

  /// Resolves for a freedom outbound: the system resolver for AsIs, the
  /// engine's DNS otherwise.
  net::awaitable<Result<std::vector<IpAddress>>> resolveFor(const config::Outbound& ob, const std::string& host,
                                                            Deadline deadline);

  /// Where a "dns" outbound sends the queries it does not answer itself.
  static Destination dnsUpstream(const config::Outbound& ob, const Destination& dest);

  /// True when a sniffed name may replace the destination of `inbound`.
  bool mayOverride(const config::Inbound& inbound, const std::string& domain) const;

  /// Answers one DNS query message as the "dns" outbound does: address
  /// questions from the engine's DNS, the rest forwarded to `upstream`.
  net::awaitable<std::string> answerDns(std::string_view query, const Destination& upstream, Deadline deadline);

  /// Carries one DNS message to a server the way a connection to it from the
  /// DNS module would go: through the routing, so by default through the
  /// proxy. A "freedom" or "dns" outbound sends it straight; a blackhole refuses.
  net::awaitable<Result<std::string>> exchangeDns(IpAddress server, std::uint16_t port, bool tcp, std::string query,
                                                  Deadline deadline);

  /// Serves length-prefixed DNS queries on a stream ("dns" outbound over TCP).
  net::awaitable<void> serveDnsStream(net::tcp::socket& client, std::string pending, const Destination& upstream,
                                      std::vector<stats::Counter*> up, std::vector<stats::Counter*> down);

  /// Looks up the program owning a client's socket, off the io thread, when
  /// a rule asks for it; the context then answers from the result.
  net::awaitable<void> resolveProcess(route::RouteContext& ctx, Network network);

  /// The protocol outbound (vless, vmess, trojan, shadowsocks, hysteria)
  /// behind `ob`; null for the built-in kinds.
  outbound::ProxyOutbound* proxy(const config::Outbound& ob) const;
  /// Lets the outbounds drop the connections they keep, while the io_context
  /// their sockets belong to still exists.
  void shutdown() {
    for (auto& [ob, p] : proxies_) p->shutdown();
  }
  /// The host's network changed or the process was paused: the outbounds
  /// move or drop what they keep, and answers learnt over the old path go.
  /// Runs on the io loop.
  /// Relays and datagram sessions whose server side left from an address
  /// the host no longer has end now, so their applications reconnect (or
  /// their next datagram opens a session on the new path) instead of
  /// waiting out a dead socket.
  void networkChanged(const boost::asio::any_io_executor& ex, bool paused);

  // What networkChanged looks at: whether a server side rides a vanished
  // address, and how to end it. Touched on the io loop only.
  struct Riding {
    std::function<bool(const outbound::HostHas&)> stranded;
    std::function<void()> end;
  };
  /// Keeps one server side registered with networkChanged until it goes.
  class RideGuard {
   public:
    RideGuard(std::list<Riding>* list, std::list<Riding>::iterator it) : list_(list), it_(it) {}
    RideGuard(RideGuard&& o) noexcept : list_(std::exchange(o.list_, nullptr)), it_(o.it_) {}
    RideGuard& operator=(RideGuard&&) = delete;
    ~RideGuard() {
      if (list_) list_->erase(it_);
    }

   private:
    std::list<Riding>* list_;
    std::list<Riding>::iterator it_;
  };
  /// Registers a datagram session of an inbound (through a proxy, or a
  /// connected direct socket) until the guard goes. `end` must forget the
  /// session, so that the flow's next datagram opens a fresh one; it may
  /// drop the guard.
  RideGuard rideOn(Riding riding);

  /// The uplink and downlink counters of a connection from `inbound` through `ob`.
  std::pair<std::vector<stats::Counter*>, std::vector<stats::Counter*>> countersFor(const config::Inbound& inbound,
                                                                                    const config::Outbound& ob) const;

  stats::TrafficCounters outboundCounters(const std::string& tag) const;
  stats::TrafficCounters inboundCounters(const std::string& tag) const;
  const Timeouts& timeouts() const { return timeouts_; }
  const config::Config& config() const { return cfg_; }
  dns::DnsClient& dns() { return dns_; }
  boost::asio::thread_pool& pool() { return pool_; }
  /// Datagram bytes on their way out, shared by every UDP inbound.
  net::UdpBudget& udpBudget() { return udpBudget_; }

 private:
  /// Reads the client's first bytes until a name shows (or the sniffing
  /// time is up) and lets it refine the request's route. Returns false when
  /// the client failed; `clientEnded` when it closed meanwhile.
  net::awaitable<bool> sniffStream(const config::Inbound& inbound, net::tcp::socket& client, TcpRequest& request,
                                   route::RouteContext& ctx, bool& clientEnded);
  net::awaitable<void> carryRouted(const config::Inbound& inbound, net::tcp::socket& client, TcpRequest request,
                                   TcpClient& side, bool clientEnded);

  const config::Config& cfg_;
  route::Router& router_;
  dns::DnsClient& dns_;
  stats::Stats& stats_;
  boost::asio::thread_pool& pool_;
  Timeouts timeouts_;
  std::map<std::string, stats::TrafficCounters> inbound_, outbound_;
  std::map<const config::Inbound*, route::DomainSet> excluded_;
  std::map<const config::Outbound*, std::unique_ptr<outbound::ProxyOutbound>> proxies_;
  net::UdpBudget udpBudget_;
  // The server side of each relay and datagram session under way.
  std::list<Riding> riding_;
  /// Registers the server side of a relay with networkChanged until the
  /// guard goes; one that shares its connection (QUIC, HTTP/2) is not
  /// registered: its connection moves or is dropped as a whole.
  RideGuard rideOn(Upstream& server);
};

/// The counter of failed dials toward the server of the proxy outbound `tag`.
std::string dialErrorsCounter(const std::string& tag);

/// The HTTP answer a blackhole with response "http" gives.
extern const std::string_view kBlackholeHttpResponse;

}  // namespace korvid::engine
