#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvid/daemon/dialer.h"

namespace korvid::daemon {

/// Why a fetch failed. `status` is set for an HTTP answer other than 200/204;
/// `timeout` for a deadline or a timed-out network operation.
struct FetchError {
  std::string message;
  bool timeout = false;
  int status = 0;
};

struct FetchResult {
  std::chrono::steady_clock::duration ttfb{};
  std::int64_t bytes = 0;
  std::optional<FetchError> error;
};

/// Opens a TCP stream to host:port (for probes: through an engine instance).
using DialFunc = std::function<Result<Stream>(const std::string& host, std::uint16_t port, Deadline)>;

class HttpConnection;

/// A small HTTP/1.1 client for probes: GET only, no compression asked for,
/// redirects followed (at most 10), one idle connection kept per host so that
/// a second request reuses the first one's connection. http and https.
class HttpClient {
 public:
  HttpClient(DialFunc dial, Deadline deadline);
  ~HttpClient();

  /// GETs `url`; for a 200 or 204 answer reads at most `limit` body bytes and
  /// discards them. `ttfb` runs from just before sending to the headers.
  FetchResult fetch(const std::string& url, std::int64_t limit);

 private:
  DialFunc dial_;
  Deadline deadline_;
  std::map<std::string, std::unique_ptr<HttpConnection>> idle_;
};

}  // namespace korvid::daemon
