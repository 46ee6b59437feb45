#pragma once

// The protocol outbounds: vless, vmess, trojan, shadowsocks, hysteria. Each turns a
// destination into a stream (or a datagram session) through its server.

#include <functional>
#include <memory>
#include <string>

#include "net/asio_net.h"
#include "outbound/proxy_settings.h"
#include "stats/stats.h"
#include "transport/http_mux.h"
#include "transport/stream.h"

namespace korvid::engine::outbound {

/// One datagram and the address it came from or goes to.
struct UdpPacket {
  std::string host;
  std::uint16_t port = 0;
  std::string payload;
};

/// Whether an address is still one of the host's.
using HostHas = std::function<bool(const boost::asio::ip::address&)>;

/// A UDP session through a server. `receive` throws once the session is over.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  virtual net::awaitable<void> send(const std::string& host, std::uint16_t port, std::string_view payload) = 0;
  virtual net::awaitable<UdpPacket> receive() = 0;
  /// Ends the session: a pending `receive` fails soon after.
  virtual void close() = 0;
  /// Whether a socket under the session left from an address the host no
  /// longer has. Such a session goes dark instead of failing: its datagrams
  /// keep that source (a connected UDP socket) or wait behind a TCP stream
  /// nobody answers. One over a connection that moves by itself (QUIC)
  /// never is.
  virtual bool stranded(const HostHas&) const { return false; }
};

/// Whether `socket`'s local address is one the host no longer has; an
/// unbound or closed socket is not.
template <typename Socket>
bool leftFromGone(const Socket& socket, const HostHas& has) {
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  return !ec && !local.address().is_unspecified() && !has(local.address());
}

/// The local end a datagram session serves. A protocol that names it to its
/// server (XUDP's GlobalID) lets the server keep one socket for it across
/// reconnects; empty when unknown.
struct UdpSource {
  std::string ip;
  std::uint16_t port = 0;
};

class ProxyOutbound {
 public:
  /// The outbound for a configuration entry with protocol settings.
  static std::unique_ptr<ProxyOutbound> create(const ProxySettings& settings, boost::asio::thread_pool& pool);
  virtual ~ProxyOutbound();

  /// A stream to host:port through the server. The protocol's request goes
  /// out with the first write (an empty write sends it alone), so early data
  /// shares its packet.
  virtual net::awaitable<Result<transport::StreamPtr>> dialTcp(std::string host, std::uint16_t port,
                                                               Deadline deadline) = 0;
  /// A datagram session through the server.
  virtual net::awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Deadline deadline, UdpSource source) = 0;
  /// Without a source. Not a default argument: g++ 12 mishandles a
  /// temporary of the awaited call's arguments (docs/ARCHITECTURE.md).
  net::awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Deadline deadline) {
    return openUdp(deadline, UdpSource());
  }
  /// Whether the server takes a connection now, for an outbound whose
  /// datagrams to a server that is gone are lost without a word (no
  /// handshake or stream under them): a lookup waiting on such a session
  /// asks this instead of waiting out its deadline. The others have nothing
  /// to add and say yes.
  virtual net::awaitable<Result<void>> reachable(Deadline deadline);
  /// Drops any connection kept between dials (one QUIC connection for all,
  /// the HTTP connections of gRPC and XHTTP). Called with the io loop
  /// stopped, before its io_context goes.
  virtual void shutdown();
  /// Where failed dials toward the server are counted (null: nowhere). A
  /// destination the server cannot reach is not one: only the server's own
  /// silence, refusal or failed handshake is.
  void countDialErrorsIn(stats::Counter* counter) { dialErrors_ = counter; }
  /// The host's network changed under the engine (another uplink, new
  /// addresses) or the process was paused long enough for the peer to give
  /// up on it (`paused`): kept connections ride a path that may be gone.
  /// Runs on the io loop; the next dial takes the new path.
  virtual void networkChanged(const boost::asio::any_io_executor& ex, bool paused);

 protected:
  ProxyOutbound(const ProxySettings& s, boost::asio::thread_pool& pool) : settings_(s), pool_(pool) {}
  /// The server's addresses, through the system resolver.
  net::awaitable<Result<std::vector<IpAddress>>> resolveServer(Deadline deadline);
  /// A connected transport stream (TLS, ws, ... as configured) to the server.
  net::awaitable<Result<transport::StreamPtr>> connectServer(Deadline deadline);
  /// The same with other stream settings than the configured ones.
  net::awaitable<Result<transport::StreamPtr>> connectServer(const StreamSettings& stream, Deadline deadline);

  void dialFailed() { stats::bump(dialErrors_, 1); }
  /// For sessions that learn of the server's refusal after their dial.
  stats::Counter* dialErrors() const { return dialErrors_; }

  const ProxySettings& settings_;
  boost::asio::thread_pool& pool_;

 private:
  stats::Counter* dialErrors_ = nullptr;
  // The connection under the HTTP layer of a mux network.
  net::awaitable<Result<transport::StreamPtr>> connectBase(Deadline deadline);
  net::awaitable<Result<transport::StreamPtr>> openToServer(const StreamSettings& stream, Deadline deadline);
  std::unique_ptr<transport::StreamMux> mux_;
  transport::StreamSettings base_;
};

}  // namespace korvid::engine::outbound
