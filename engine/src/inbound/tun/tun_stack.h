#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include "config/config.h"
#include "dispatcher.h"
#include "inbound/tun/datagram_queue.h"
#include "inbound/tun/tcp_nat.h"
#include "inbound/tun/tun_udp.h"

#include "net/asio_net.h"
#include "net/task_group.h"
#include "packet/ip_fragments.h"

namespace korvid::engine::inbound::tun {

/// The addresses the daemon gives the device: ours, where the listeners
/// sit, and the other host address of the same /30 (/126), which stands in
/// as the source of every translated connection.
struct TunAddresses {
  IpAddress local4, peer4, local6, peer6;
};
const TunAddresses& tunAddresses();

/// Traffic of one TUN device. A packet thread reads the device: TCP packets
/// are translated so that the host kernel's own TCP terminates them on our
/// listeners, and translated back on their way out (a client segment of a
/// connection the translation does not hold is answered with a reset); UDP
/// datagrams go to the io thread, which relays them in sessions, reassembled
/// first if they came in fragments. Everything else (ICMP, other protocols,
/// TCP fragments, malformed packets) is dropped.
class TunStack {
 public:
  TunStack(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io,
           int tunFd);
  ~TunStack();
  TunStack(const TunStack&) = delete;
  TunStack& operator=(const TunStack&) = delete;

  /// Opens the listeners, starts the packet thread and queues the accepting
  /// and housekeeping coroutines on the io_context.
  Result<void> start();
  /// Stops the packet thread and closes listeners and sessions. The
  /// io_context must no longer be running.
  void stop();

 private:
  void packetLoop();
  void onFrame(std::uint8_t* frame, std::size_t size);
  /// Writes a frame (virtio header and packet) as read from the device.
  void writeFrame(const void* data, std::size_t size);
  /// Writes a complete packet of our own (checksums done, no offload).
  void writePacket(std::string_view packet);
  /// Queues a datagram from the device for the io thread.
  void onUdp(std::span<const std::uint8_t> packet, const packet::Packet& p);
  /// Answers a client segment of a flow we do not know with a reset.
  void refuse(std::span<const std::uint8_t> packet, const packet::Packet& p);
  /// Hands queued datagrams to the UDP sessions whenever the packet thread
  /// says there are some (io thread).
  net::awaitable<void> drainUdp();
  Result<void> listen(int family);
  net::awaitable<void> acceptLoop(int family);
  net::awaitable<void> serveTcp(net::tcp::socket client, TcpNat::Accepted accepted,
                                std::uint16_t natPort, std::shared_ptr<TcpNat> nat);
  net::awaitable<void> housekeeping();

  const config::Inbound& cfg_;
  Dispatcher& dispatcher_;
  boost::asio::io_context& io_;
  int tunFd_;
  int wakeFd_ = -1;
  std::thread reader_;
  std::shared_ptr<TcpNat> nat4_, nat6_;
  std::atomic<std::uint16_t> port4_{0}, port6_{0};
  std::optional<net::tcp::acceptor> acceptor4_, acceptor6_;
  std::unique_ptr<TunUdp> udp_;
  DatagramQueue udpQueue_;
  packet::FragmentReassembler fragments_;  // packet thread only
  // The packet thread's word that datagrams wait in udpQueue_.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> udpReady_;
  net::TaskGroup tasks_;  // every coroutine of the stack: ended by stop()
};

}  // namespace korvid::engine::inbound::tun
