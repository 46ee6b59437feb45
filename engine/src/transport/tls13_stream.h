#pragma once

// Our own TLS 1.3 client (proto/tls13_client.h) over a TCP socket.

#include <memory>

#include "proto/tls13_client.h"
#include "transport/stream.h"

namespace korvid::engine::transport {

class Tls13Stream final : public Stream {
 public:
  Tls13Stream(net::tcp::socket s, std::unique_ptr<proto::tls::Client> client, std::string early);

  net::awaitable<std::size_t> read(std::span<char> buf) override;
  net::awaitable<void> write(std::span<const char> data) override;
  net::awaitable<void> shutdownWrite() override;
  net::tcp::socket& socket() override { return s_; }

  proto::tls::Client& client() { return *client_; }

  /// For a flow that leaves the TLS layer mid-stream (XTLS Vision's direct
  /// copy): the application bytes opened but not yet read, then the bytes
  /// received but not yet opened, which are no longer records. After this
  /// call the socket is read directly and this stream must not read again.
  std::string drainOpened();
  std::string drainUnopened() { return client_->takeUnprocessed(); }
  /// Writes bytes straight onto the socket, after every record written
  /// before it and before any written after.
  net::awaitable<void> writeRaw(std::span<const char> data);

 private:
  net::tcp::socket s_;
  std::unique_ptr<proto::tls::Client> client_;
  std::string app_;  // opened, not yet read
  std::size_t appAt_ = 0;
  WriteGate gate_;
};

/// Runs the handshake on a connected socket. The error says why the server
/// was refused (the certificate judge's own message included).
net::awaitable<Result<std::unique_ptr<Tls13Stream>>> tls13Handshake(net::tcp::socket sock,
                                                                    proto::tls::ClientOptions options,
                                                                    Deadline deadline);

}  // namespace korvid::engine::transport
