#pragma once

#include <functional>
#include <unordered_set>

#include "outbound/proxy_outbound.h"

namespace korvid::engine::outbound {

std::unique_ptr<ProxyOutbound> makeHysteria(const ProxySettings& s, boost::asio::thread_pool& pool);
/// The same on a clock of the caller's, which times the pause after a failed
/// connection (tests step it instead of waiting).
std::unique_ptr<ProxyOutbound> makeHysteria(const ProxySettings& s, boost::asio::thread_pool& pool,
                                            std::function<Clock::time_point()> now);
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

/// 2022 UDP replies: each server session numbers its packets; a packet id
/// seen before, or too far behind the newest, is a replay. A few recent
/// sessions are remembered (the server starts a new one now and then).
class PacketReplayFilter {
 public:
  /// False for a replayed (session, packet id); otherwise remembers it.
  bool accept(std::uint64_t session, std::uint64_t packetId);

 private:
  static constexpr std::uint64_t kWindow = 1024;
  static constexpr std::size_t kSessions = 4;
  struct Window {
    std::uint64_t session = 0;
    std::uint64_t newest = 0;  // highest id seen + 1; 0 before the first
    std::uint64_t bits[kWindow / 64] = {};
    std::uint64_t lastUse = 0;
  };
  Window windows_[kSessions];
  std::uint64_t uses_ = 0;
};

std::uint64_t unixNow();

}  // namespace korvid::engine::outbound
