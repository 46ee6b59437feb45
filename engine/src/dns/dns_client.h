#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "net/asio_net.h"

namespace korvid::engine::dns {

/// The engine's own DNS client: UDP with a TCP retry for truncated answers,
/// over sockets from the socket factory, with a small cache. Names no server
/// is configured for go to the system resolver.
class DnsClient {
 public:
  DnsClient(const config::Dns& cfg, boost::asio::thread_pool& pool) : cfg_(cfg), pool_(pool) {}

  /// Addresses of `name` of the families `strategy` allows.
  net::awaitable<Result<std::vector<IpAddress>>> lookup(std::string name, config::QueryStrategy strategy,
                                                        Deadline deadline);
  /// The configuration's own strategy.
  config::QueryStrategy strategy() const { return cfg_.queryStrategy; }

 private:
  net::awaitable<Result<std::vector<IpAddress>>> ask(const config::DnsServer& server, const std::string& name,
                                                     std::uint16_t type, Deadline deadline);
  net::awaitable<Result<std::vector<IpAddress>>> askServer(const config::DnsServer& server, const std::string& name,
                                                           config::QueryStrategy strategy, Deadline deadline);

  struct Cached {
    std::vector<IpAddress> addrs;
    Clock::time_point expires;
  };
  const config::Dns& cfg_;
  boost::asio::thread_pool& pool_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, Cached> cache_;
};

}  // namespace korvid::engine::dns
