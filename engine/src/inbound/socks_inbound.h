#pragma once

#include "config/config.h"
#include "dispatcher.h"
#include "net/asio_net.h"
#include "net/task_group.h"

namespace korvid::engine::inbound {

/// A SOCKS5 listener (no authentication) with CONNECT and, when enabled,
/// UDP ASSOCIATE. Each accepted connection is one coroutine.
class SocksInbound {
 public:
  SocksInbound(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io);

  /// Opens, binds and listens (through the socket factory).
  Result<void> listen();
  /// Starts accepting; connections are served until close().
  void startAccepting();
  /// Ends the accepting and every connection (while the io_context exists).
  void close();
  std::uint16_t port() const { return port_; }

 private:
  net::awaitable<void> acceptLoop();
  net::awaitable<void> serve(net::tcp::socket client);
  net::awaitable<void> connect(net::tcp::socket client, std::string host, std::uint16_t port, std::string first);
  net::awaitable<void> associate(net::tcp::socket client);

  const config::Inbound& cfg_;
  Dispatcher& dispatcher_;
  boost::asio::io_context& io_;
  net::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  net::TaskGroup tasks_;
};

}  // namespace korvid::engine::inbound
