#pragma once

// An HTTP/2 server that speaks just enough gRPC to carry a gun tunnel, and
// misbehaves on request, so the gun client's tests can meet each fault a real
// server or a middlebox may produce. h2c (prior knowledge) or TLS with ALPN
// h2, on loopback, one thread of its own (nghttp2 over Asio).
//
// The request path's service name picks the behaviour, so a client test only
// sets its serviceName ("/<service>/Tun" or "/<service>/TunMulti"):
//
//   echo                   every message back as it came, trailers grpc-status 0
//                          once the client half-closes
//   trailers-only          one HEADERS: :status 200, grpc-status 14,
//                          grpc-message "unavailable for test", END_STREAM
//   rst-after-first        the first message echoed, then RST_STREAM INTERNAL_ERROR
//   goaway-after-first     the first message echoed, then GOAWAY (last stream =
//                          this one) and the connection closed once it is out
//   split-header           echo in 1-byte DATA frames (message headers split)
//   compressed             echo with the compressed flag set
//   oversized              a header announcing 4 MiB + 1 bytes, then 1 KiB of it
//   tiny-window            the stream's window stays 16 bytes and grows only as
//                          bytes are echoed: the client must honour flow control
//   grpc-error-after-first the first message echoed, then trailers
//                          grpc-status 13, grpc-message "boom"
//   anything else          trailers-only with grpc-status 12 (UNIMPLEMENTED)
//
// Every connection announces an initial stream window of 16 bytes; a stream
// that is not tiny-window gets a 1 MiB window as soon as its headers arrive.
// (Settings are per connection while the fault is per request.) The
// connection window stays at the protocol's initial 64 KiB and is topped up
// as bytes are taken.

#include <cstdint>
#include <memory>
#include <string>

namespace h2_fault_peer {

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Listens on `ip`:`port` (0: the kernel picks); TLS when both PEM texts
  /// are given. The bound port, or 0 when it cannot listen or the
  /// certificate is unusable. Once only.
  std::uint16_t start(const std::string& ip, std::uint16_t port, const std::string& certPem = {},
                      const std::string& keyPem = {});
  /// Closes every connection and the listener; the destructor does it too.
  void stop();

  int connectionsAccepted() const;
  /// Requests (HEADERS that open a stream), whatever their path.
  int streamsOpened() const;
  /// PING frames from clients, acknowledgements not counted.
  int pingsReceived() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace h2_fault_peer
