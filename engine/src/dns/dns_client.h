#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dns/dns_settings.h"
#include "korvid/common/dns_message.h"
#include "net/asio_net.h"
#include "transport/stream.h"

namespace korvid::engine::dns {

// The message codec is shared with the daemon.
using namespace ::korvid::dns;

/// Carries one DNS message to a server and brings back its answer: the
/// first datagram for UDP, the length-prefixed reply for TCP.
using Exchange = std::function<net::awaitable<Result<std::string>>(IpAddress server, std::uint16_t port, bool tcp,
                                                                   std::string query, Deadline deadline)>;

/// Exchanges a message over a stream, each way with its 2-byte length in front.
net::awaitable<Result<std::string>> exchangeOverStream(transport::Stream& stream, std::string query, Deadline deadline);

/// Exchanges a message straight with the server over a socket of the socket
/// factory, bypassing the routing.
net::awaitable<Result<std::string>> exchangeDirect(IpAddress server, std::uint16_t port, bool tcp, std::string query,
                                                   Deadline deadline);

/// The engine's own DNS client: UDP with a TCP retry for truncated answers,
/// A and AAAA asked side by side, a cache bounded in entries and by the
/// answers' TTL. Queries to the configured servers travel through `Exchange`
/// (the instance routes them like any other connection); names no server is
/// configured for go to the system resolver, on a pool of its own so that a
/// slow lookup never holds up the engine's other blocking work.
class DnsClient {
 public:
  DnsClient(const Dns& cfg, boost::asio::thread_pool& lookupPool) : cfg_(cfg), lookupPool_(lookupPool) {}

  /// Where queries to configured servers go; straight to them until set.
  void setExchange(Exchange exchange) { exchange_ = std::move(exchange); }

  /// Addresses of `name` of the families `strategy` allows.
  net::awaitable<Result<std::vector<IpAddress>>> lookup(std::string name, QueryStrategy strategy, Deadline deadline);
  /// Addresses of `name` from the system resolver (never through the routing).
  net::awaitable<Result<std::vector<IpAddress>>> systemLookup(std::string name, Deadline deadline);
  /// The configuration's own strategy.
  QueryStrategy strategy() const { return cfg_.queryStrategy; }
  /// Carries a raw query the way the client's own queries go.
  net::awaitable<Result<std::string>> exchange(IpAddress server, std::uint16_t port, bool tcp, std::string query,
                                               Deadline deadline);

  /// Forgets every cached answer: after a change of network, names may
  /// resolve differently (a captive portal's answers, another resolver).
  void flush() {
    std::lock_guard lock(mutex_);
    cache_.clear();
  }

  /// Most answers kept at once.
  static constexpr std::size_t kMaxCached = 1024;

 private:
  net::awaitable<Result<std::vector<IpAddress>>> ask(const DnsServer& server, const std::string& name,
                                                     std::uint16_t type, Deadline deadline);
  net::awaitable<Result<std::vector<IpAddress>>> askServer(const DnsServer& server, const std::string& name,
                                                           QueryStrategy strategy, Deadline deadline);
  void remember(const std::string& name, std::uint16_t type, std::vector<IpAddress> addrs, std::uint32_t ttl);

  struct Cached {
    std::vector<IpAddress> addrs;
    Clock::time_point expires;
  };
  const Dns& cfg_;
  boost::asio::thread_pool& lookupPool_;
  Exchange exchange_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, Cached> cache_;
};

}  // namespace korvid::engine::dns
