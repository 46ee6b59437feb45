#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>

#include "config/config.h"
#include "dispatcher.h"
#include "net/asio_net.h"
#include "net/task_group.h"
#include "packet/ip_packet.h"

namespace korvid::engine::inbound::tun {

/// Writes one IP packet to the device.
using PacketWriter = std::function<void(std::string_view packet)>;

struct UdpSession;

/// UDP from the device, in user space: one session per (source, destination)
/// pair, routed once when it starts, replies written back as packets from
/// the original destination. The table is bounded; when it is full the
/// session quiet for longest makes room. Runs on the instance's io thread only.
class TunUdp {
 public:
  static constexpr std::size_t kDefaultMaxSessions = 4096;

  TunUdp(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io, PacketWriter write,
         std::size_t maxSessions = kDefaultMaxSessions);
  ~TunUdp();

  /// One datagram read from the device.
  void handle(const packet::Endpoint& src, const packet::Endpoint& dst, std::string payload);
  /// Ends sessions idle for longer than the idle timeout.
  void sweep(Clock::time_point now);
  /// Ends every session and its coroutines (while the io_context exists).
  void closeAll();
  std::size_t size() const { return sessions_.size(); }
  bool contains(const packet::Endpoint& src, const packet::Endpoint& dst) const {
    return sessions_.contains(keyOf(src, dst));
  }

  using Key = std::string;

 private:
  static Key keyOf(const packet::Endpoint& src, const packet::Endpoint& dst);
  net::awaitable<void> open(std::shared_ptr<UdpSession> s, std::string first, net::UdpBudget::Charge charge);
  /// Opens what the session's route needs: a socket, a proxy session.
  net::awaitable<void> connect(std::shared_ptr<UdpSession> s, const DatagramRoute& route);
  net::awaitable<void> send(std::shared_ptr<UdpSession> s, std::string payload);
  net::awaitable<void> sendCounted(std::shared_ptr<UdpSession> s, std::string payload, net::UdpBudget::Charge charge);
  net::awaitable<void> answerDns(std::shared_ptr<UdpSession> s, std::string query);
  net::awaitable<void> pumpSocket(std::shared_ptr<UdpSession> s);
  net::awaitable<void> pumpProxy(std::shared_ptr<UdpSession> s);
  void reply(UdpSession& s, const packet::Endpoint& from, std::string_view payload);
  void end(const Key& key);
  // How networkChanged ends `s`: only while it is still the session of its key.
  std::function<void()> forgetter(const UdpSession& s);

  const config::Inbound& cfg_;
  Dispatcher& dispatcher_;
  boost::asio::io_context& io_;
  PacketWriter write_;
  std::size_t max_;
  std::list<Key> lru_;  // most recently active first
  std::map<Key, std::shared_ptr<UdpSession>> sessions_;
  net::TaskGroup tasks_;  // sessions' coroutines: ended by closeAll()
};

}  // namespace korvid::engine::inbound::tun
