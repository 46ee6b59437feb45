#pragma once

// An XHTTP server of the tests' own, on loopback: HTTP/1.1 (Beast) and
// HTTP/2 (nghttp2) on one port, h2c told apart by its connection preface
// and TLS by ALPN (h2, http/1.1). It serves all three modes:
//
//   packet-up   GET <path><id> is the download; POST <path><id>/<seq> bodies
//               are the upload, put back in seq order
//   stream-up   GET <path><id> is the download; one streaming
//               POST <path><id> is the upload
//   stream-one  POST <path> streams the upload up and the download down
//
// Each session echoes its upload or bridges it to a TCP backend (one
// backend connection per session). Requests are checked the way a real
// server checks them: Host (404), path prefix (404), method (405), the
// padding (400: 100 to 1000 'X' in the Referer's x_padding, or in the
// request's own x_padding query when there is no Referer), a pinned mode
// (400), a second stream-up upload (409), a POST over the limit (413), a bad
// or too far ahead seq (500). One thread of its own runs everything.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace xhttp_peer {

enum class Mode { any, packetUp, streamUp, streamOne };

struct Options {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;  // 0: the kernel picks
  /// PEM text; TLS (ALPN h2, http/1.1) when both are set, else cleartext
  /// HTTP/1.1 and h2c.
  std::string certPem, keyPem;
  /// Normalised to start and end with '/'.
  std::string path = "/";
  /// When set, requests for another host (port aside) get 404.
  std::string host;
  /// Other modes get 400.
  Mode pinnedMode = Mode::any;
  /// "HOST:PORT" (numeric) to bridge each session to; empty: echo.
  std::string backend;
  std::size_t maxPostBytes = 1000000;
  /// POSTs a packet-up session keeps ahead of the next seq it needs.
  std::size_t maxBufferedPosts = 30;
  /// A session whose GET does not come within this is dropped.
  std::chrono::milliseconds sessionTimeout{30000};
  /// The stream-up POST's keep-alive padding interval (with a Referer).
  std::chrono::milliseconds keepAliveMin{20000}, keepAliveMax{80000};
  /// Largest download piece per h1 chunk or h2 DATA frame; 0: as it comes.
  std::size_t downloadChunk = 0;
};

/// The request line and headers as received; names lowercased. For h2 the
/// pseudo-headers are kept too (":authority" …), and "host" is filled from
/// :authority when the request has none.
struct Request {
  std::string method;
  std::string target;
  bool h2 = false;
  std::vector<std::pair<std::string, std::string>> headers;
  /// The first value of `name` (lowercase); empty when absent.
  std::string header(const std::string& name) const;
};

struct Stats {
  /// Sessions created (packet-up and stream-up by id, each stream-one POST).
  int sessions = 0;
  /// Packet-up POSTs accepted per session id.
  std::map<std::string, int> postsPerSession;
  /// The most POSTs one session held waiting for an earlier seq.
  std::size_t maxOutOfOrder = 0;
  int h1Connections = 0;
  int h2Connections = 0;
  /// Requests per connection, in the order connections were accepted.
  std::vector<int> requestsPerConnection;
  /// Tunnel payload taken from clients and sent to them.
  std::uint64_t bytesUp = 0, bytesDown = 0;
  /// Sessions dropped because their GET never came.
  int sessionsReaped = 0;
  /// Keep-alive paddings sent down stream-up POST answers.
  int keepAlivesSent = 0;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds and starts; the port, or 0 when it cannot listen, the
  /// certificate is unusable or the backend is not HOST:PORT.
  std::uint16_t start();
  void stop();

  Stats stats() const;
  Request lastRequest() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace xhttp_peer
