#pragma once

// Transports that carry every tunnel of an outbound as requests over a few
// shared HTTP connections: gRPC ("grpc") and XHTTP ("xhttp"). The outbound
// keeps one mux between dials.

#include <functional>
#include <memory>

#include "transport/stream.h"
#include "transport/transport_settings.h"

namespace korvid::engine::transport {

class StreamMux {
 public:
  /// A connected stream to the server as configured, without the HTTP layer
  /// (TCP, TLS or Reality).
  using Dial = std::function<net::awaitable<Result<StreamPtr>>(Deadline)>;
  virtual ~StreamMux() = default;
  /// A new tunnel. Nothing waits for the server's answer: the first write
  /// goes out with the request where the mode allows it.
  virtual net::awaitable<Result<StreamPtr>> open(Deadline deadline) = 0;
  /// Closes every kept connection while the mux stays in use: their tunnels
  /// end, and the next one dials again (the network under them changed).
  virtual void drop() = 0;
  /// Drops every kept connection; called while the io_context still exists.
  virtual void shutdown() = 0;
};

/// True for the networks a StreamMux carries.
bool isMuxNetwork(const std::string& network);

/// The settings of the connection under the HTTP layer: the same security
/// with the ALPN the HTTP version needs.
StreamSettings muxBaseSettings(const StreamSettings& ss);

/// `serverHost`: the server's configured address, the :authority / Host when
/// nothing else names one.
std::unique_ptr<StreamMux> makeStreamMux(const StreamSettings& ss, std::string serverHost, std::uint16_t port,
                                         StreamMux::Dial dial);

/// What browsers send as their User-Agent; XHTTP and gRPC look like them.
extern const char* const kBrowserUserAgent;

}  // namespace korvid::engine::transport
