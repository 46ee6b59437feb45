#pragma once

#include <unordered_set>

#include "outbound/proxy_outbound.h"

namespace korvid::engine::outbound {

std::unique_ptr<ProxyOutbound> makeShadowsocks(const ProxySettings& s, boost::asio::thread_pool& pool);
std::unique_ptr<ProxyOutbound> makeTrojan(const ProxySettings& s, boost::asio::thread_pool& pool);
std::unique_ptr<ProxyOutbound> makeVless(const ProxySettings& s, boost::asio::thread_pool& pool);
std::unique_ptr<ProxyOutbound> makeVmess(const ProxySettings& s, boost::asio::thread_pool& pool);

/// Remembers recently seen salts so that a replayed server stream is refused.
/// Two generations: the older is dropped when the newer fills up.
class SaltFilter {
 public:
  explicit SaltFilter(std::size_t generation = 100000) : limit_(generation) {}
  /// False when `salt` was seen before; otherwise remembers it.
  bool add(const std::string& salt);

 private:
  std::size_t limit_;
  std::unordered_set<std::string> current_, previous_;
};

std::uint64_t unixNow();

}  // namespace korvid::engine::outbound
