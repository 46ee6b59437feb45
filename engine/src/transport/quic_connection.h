#pragma once

// A QUIC client connection (TLS 1.3 with GnuTLS underneath) that carries raw
// bidirectional streams, one-off HTTP/3 requests and DATAGRAM frames. It runs
// on the executor it was made on; every call must come from there.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/stream.h"
#include "transport/transport_settings.h"

namespace korvid::engine::transport {

struct QuicSettings {
  TlsSettings tls;           // server name, pins, ALPN
  std::string fallbackName;  // checked when tls names no one: the server's address
  /// Ports to hop across: every so often (random in [hopMin, hopMax]) a
  /// fresh local socket sends to another of them at random. One port: no
  /// hopping.
  std::vector<std::uint16_t> ports;
  std::chrono::milliseconds hopMin{30000}, hopMax{30000};
  std::chrono::seconds idleTimeout{30};
  std::chrono::seconds keepAlive{10};
  std::uint64_t streamWindow = 8u << 20;
  std::uint64_t connectionWindow = 20u << 20;
  std::uint64_t maxDatagramFrame = 65535;  // 0: no DATAGRAM frames
};

struct H3Response {
  HeaderList headers;  // names in lower case, ":status" among them
  std::string body;
};

class QuicConnection {
 public:
  virtual ~QuicConnection() = default;
  /// One HTTP/3 request without a body. With `maxBody` 0 the answer comes
  /// with the response's headers; otherwise with its end, the body cut at
  /// `maxBody` bytes.
  virtual net::awaitable<Result<H3Response>> request(HeaderList headers, std::size_t maxBody, Deadline deadline) = 0;
  /// A new bidirectional stream outside HTTP/3. Waits for the peer's stream
  /// credit.
  virtual net::awaitable<Result<StreamPtr>> openStream(Deadline deadline) = 0;
  /// The largest DATAGRAM payload that fits one packet now; 0 when the peer
  /// takes none.
  virtual std::size_t maxDatagram() = 0;
  /// Queues a datagram; dropped when it never fits or too many wait.
  virtual void sendDatagram(std::string payload) = 0;
  /// The next datagram from the peer; nothing once the connection is over.
  virtual net::awaitable<std::optional<std::string>> receiveDatagram() = 0;
  /// Closes with an application error code; streams and waits end.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  virtual bool closed() const = 0;
  /// Moves the connection to a fresh local socket, whose source address the
  /// host's routing picks anew; streams carry on. False when the server asked
  /// not to be followed to another address (disable_active_migration) or the
  /// connection is not up: the caller then dials again.
  virtual bool migrate() = 0;
  /// Packets taken from the peer so far: the mark for heardSince.
  virtual std::uint64_t packetsReceived() const = 0;
  /// Whether a packet arrives after `mark` within a short wait (three probe
  /// timeouts of the path before the last move, at least a second): the
  /// peer answers the path challenge of a move. False when it ends meanwhile.
  virtual net::awaitable<bool> heardSince(std::uint64_t mark) = 0;
  /// Why the connection ended, for messages; empty while it is up.
  virtual std::string closeReason() const = 0;
};

/// Connects and completes the handshake, trying `addrs` in turn.
net::awaitable<Result<std::shared_ptr<QuicConnection>>> quicConnect(QuicSettings settings, std::vector<IpAddress> addrs,
                                                                    Deadline deadline);

}  // namespace korvid::engine::transport
