#pragma once

// Our own TLS 1.3 client (proto/tls13_client.h) over a TCP socket.

#include <memory>

#include "proto/tls13_client.h"
#include "transport/stream.h"

namespace korvid::engine::transport {

class Tls13Stream final : public Stream, public TlsExit {
 public:
  /// `recordAtATime`: open one record per step and read no further than it
  /// needs, for a flow that leaves TLS mid-stream. Otherwise every read
  /// takes in many records and opens them straight into the caller's buffer.
  Tls13Stream(net::tcp::socket s, std::unique_ptr<proto::tls::Client> client, std::string early, bool recordAtATime);

  net::awaitable<std::size_t> read(std::span<char> buf) override;
  net::awaitable<void> write(std::span<const char> data) override;
  net::awaitable<void> shutdownWrite() override;
  net::tcp::socket& socket() override { return s_; }

  proto::tls::Client& client() { return *client_; }

  // Record at a time, nothing past the record being read was ever
  // decrypted when a flow leaves.
  std::string drainOpened() override;
  std::string drainUnopened() override;
  net::awaitable<void> writeRaw(std::span<const char> data) override;

 private:
  net::tcp::socket s_;
  std::unique_ptr<proto::tls::Client> client_;
  net::awaitable<std::size_t> readOneByOne(std::span<char> buf);
  net::awaitable<std::size_t> readBulk(std::span<char> buf);
  net::awaitable<void> answerKeyUpdate();
  net::awaitable<void> awaitBatch();

  std::string app_;  // opened, not yet read
  std::size_t appAt_ = 0;
  bool recordAtATime_;
  // The bulk reader's received bytes not yet opened: [rawAt_, rawEnd_).
  std::unique_ptr<char[]> raw_;
  std::size_t rawAt_ = 0, rawEnd_ = 0;
  std::string pendingRaw_;  // what the handshake read past its last record
  std::string sealed_;      // the writer's buffer, kept between writes
  int streak_ = 0;          // full receives in a row
  bool batched_ = false;    // SO_RCVLOWAT asks for a batch
  int lowat_ = 1;           // of this many bytes
  net::asio::steady_timer batchTimer_;
  WriteGate gate_;
  bool leftTls_ = false;  // our direction writes raw bytes now
};

/// Runs the handshake on a connected socket. The error says why the server
/// was refused (the certificate judge's own message included).
/// `olderVersion` (when given) is set when the server answered with TLS 1.2
/// or older, for a caller that will try another client.
net::awaitable<Result<std::unique_ptr<Tls13Stream>>> tls13Handshake(net::tcp::socket sock,
                                                                    proto::tls::ClientOptions options,
                                                                    bool recordAtATime, Deadline deadline,
                                                                    bool* olderVersion = nullptr);

}  // namespace korvid::engine::transport
