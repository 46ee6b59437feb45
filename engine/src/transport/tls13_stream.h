#pragma once

// Our own TLS 1.3 client (proto/tls13_client.h) over a TCP socket.

#include <memory>

#include "proto/tls13_client.h"
#include "transport/stream.h"

namespace korvid::engine::transport {

class Tls13Stream final : public Stream, public TlsExit {
 public:
  Tls13Stream(net::tcp::socket s, std::unique_ptr<proto::tls::Client> client, std::string early);

  net::awaitable<std::size_t> read(std::span<char> buf) override;
  net::awaitable<void> write(std::span<const char> data) override;
  net::awaitable<void> shutdownWrite() override;
  net::tcp::socket& socket() override { return s_; }

  proto::tls::Client& client() { return *client_; }

  // It opens one record at a time, so nothing past the record being read
  // was ever decrypted when a flow leaves.
  std::string drainOpened() override;
  std::string drainUnopened() override { return client_->takeUnprocessed(); }
  net::awaitable<void> writeRaw(std::span<const char> data) override;

 private:
  net::tcp::socket s_;
  std::unique_ptr<proto::tls::Client> client_;
  std::string app_;  // opened, not yet read
  std::size_t appAt_ = 0;
  WriteGate gate_;
  bool leftTls_ = false;  // our direction writes raw bytes now
};

/// Runs the handshake on a connected socket. The error says why the server
/// was refused (the certificate judge's own message included).
net::awaitable<Result<std::unique_ptr<Tls13Stream>>> tls13Handshake(net::tcp::socket sock,
                                                                    proto::tls::ClientOptions options,
                                                                    Deadline deadline);

}  // namespace korvid::engine::transport
