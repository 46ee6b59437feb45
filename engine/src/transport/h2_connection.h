#pragma once

// An HTTP/2 client connection over a transport stream (TLS that agreed on
// "h2", or cleartext by prior knowledge) carrying many requests at once, each
// a Stream of its own: the request body is what is written, the response
// body what is read. Runs on the executor it was made on.

#include <chrono>
#include <cstdint>
#include <memory>

#include "transport/stream.h"

namespace korvid::engine::transport {

struct H2Head {
  int status = 0;
  HeaderList headers;  // without ":status"
  /// The first value of `name` (lower case), empty when absent.
  std::string get(std::string_view name) const;
};

class H2Stream : public Stream {
 public:
  /// Waits for the response head. Throws when the stream ends before it.
  virtual net::awaitable<H2Head> response() = 0;
  /// The head when it has come (status 0 until then).
  virtual const H2Head& head() const = 0;
  /// The trailers, once a read returned the end; empty when none came.
  virtual const HeaderList& trailers() const = 0;
};

struct H2Options {
  std::uint32_t streamWindow = 4u << 20;
  std::uint32_t connectionWindow = 16u << 20;
  /// A PING after this long without a frame from the server, and the
  /// connection given up when its answer takes longer than `pingTimeout`.
  /// Zero: no pings (servers may answer frequent ones with GOAWAY).
  std::chrono::seconds pingInterval{0};
  std::chrono::seconds pingTimeout{20};
};

class H2Connection {
 public:
  virtual ~H2Connection() = default;
  /// Sends a request head at once. With `body` the request stays open for
  /// the stream's writes until its shutdownWrite; without, the head ends it.
  /// Requests beyond the server's concurrency limit wait inside.
  virtual Result<std::unique_ptr<H2Stream>> open(const HeaderList& headers, bool body) = 0;
  /// False once the connection failed or the server said GOAWAY; its open
  /// streams go on, new requests belong on another connection.
  virtual bool usable() const = 0;
  /// Streams opened and not yet closed.
  virtual std::size_t activeStreams() const = 0;
  /// Why it ended, when it did.
  virtual std::string failure() const = 0;
  /// Ends the connection and every stream on it.
  virtual void close() = 0;
};

/// Starts HTTP/2 on `io` (the connection preface and our settings go out
/// with the first request).
std::shared_ptr<H2Connection> h2Connect(StreamPtr io, H2Options options = {});

}  // namespace korvid::engine::transport
