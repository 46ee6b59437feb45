#include "korvid/daemon/http_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "korvid/common/text.h"
#include "korvid/engine/engine.h"

namespace korvid::daemon {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
constexpr int kMaxRedirects = 10;
// Bytes of a redirect's body read so its connection can serve the next hop.
constexpr std::int64_t kRedirectDrain = 2048;

// Leaves the status at 0, which marks an error that did not come from an HTTP answer.
FetchError failure(std::string message, bool timeout = false) { return FetchError{std::move(message), timeout, 0}; }

// Once parsed, host has no brackets or user part, port is filled in even when the URL had none,
// and target starts with "/" and holds no fragment.
struct Url {
  std::string scheme, host, target;
  std::uint16_t port = 0;
  std::string authority;  // as written, for resolving relative locations
  // The scheme is part of the key, so a plain and a TLS connection to the same host and port are
  // not mixed up.
  std::string key() const { return scheme + "://" + host + ":" + std::to_string(port); }
  std::string hostHeader() const {
    bool defaultPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    // A colon in the host means IPv6, whose brackets have to be put back: "::1" on port 8080 gives
    // "[::1]:8080".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return defaultPort ? h : h + ":" + std::to_string(port);
  }
};

std::expected<Url, FetchError> parseUrl(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return std::unexpected(failure("unsupported protocol scheme \"\""));
  Url u;
  u.scheme = common::asciiLower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https") {
    return std::unexpected(failure("unsupported protocol scheme \"" + u.scheme + "\""));
  }
  std::string rest = text.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  u.authority = rest.substr(0, end);
  std::string target = end == std::string::npos ? "" : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] == '?') target = "/" + target;
  u.target = target;
  std::string hostport = u.authority;
  if (auto at = hostport.rfind('@'); at != std::string::npos) hostport = hostport.substr(at + 1);
  std::string port;
  if (!hostport.empty() && hostport[0] == '[') {
    auto close = hostport.find(']');
    if (close == std::string::npos) return std::unexpected(failure("missing ']' in host"));
    u.host = hostport.substr(1, close - 1);
    std::string after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected(failure("invalid port after host"));
      port = after.substr(1);
    }
  } else {
    auto colon = hostport.find(':');
    u.host = hostport.substr(0, colon);
    if (colon != std::string::npos) port = hostport.substr(colon + 1);
  }
  if (u.host.empty()) return std::unexpected(failure("no Host in request URL"));
  if (u.host.find_first_of(" \t\r\n") != std::string::npos || u.target.find_first_of(" \t\r\n") != std::string::npos) {
    return std::unexpected(failure("invalid URL"));
  }
  if (port.empty()) {
    u.port = u.scheme == "https" ? 443 : 80;
  } else {
    unsigned p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      return std::unexpected(failure("invalid port \":" + port + "\""));
    }
    u.port = static_cast<std::uint16_t>(p);
  }
  return u;
}

std::string resolveLocation(const Url& base, const std::string& loc) {
  auto colon = loc.find(':');
  auto slash = loc.find('/');
  // A colon ahead of any slash marks a full URL. In "/a:b" the slash comes first, so it counts as
  // a path.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash) && colon > 0) return loc;
  if (loc.starts_with("//")) return base.scheme + ":" + loc;
  std::string origin = base.scheme + "://" + base.authority;
  if (loc.starts_with("/")) return origin + loc;
  std::string path = base.target.substr(0, base.target.find('?'));
  if (loc.empty()) return origin + base.target;
  if (loc[0] == '?') return origin + path + loc;
  return origin + path.substr(0, path.rfind('/') + 1) + loc;
}

// Built on first use and then shared by all connections for the life of the process. It checks the
// certificate chain; the name to match is set for each connection in startTls.
SSL_CTX* tlsContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    return c;
  }();
  return ctx;
}

}  // namespace

/// One connection, plain or TLS, with a read buffer.
class HttpConnection {
 public:
  HttpConnection(Stream stream, Deadline deadline) : stream_(std::move(stream)), deadline_(deadline) {}
  ~HttpConnection() {
    // Runs before stream_ is destroyed. SSL_set_fd does not hand over the descriptor, so it still
    // belongs to the stream.
    if (ssl_) SSL_free(ssl_);
  }

  std::expected<void, FetchError> startTls(const std::string& host) {
    ssl_ = SSL_new(tlsContext());
    SSL_set_fd(ssl_, stream_.fd());
    // An IP address is matched against the addresses in the certificate and sent without SNI,
    // which carries only DNS names.
    if (auto ip = parseIpLiteral(host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    // The descriptor must be non-blocking: on a blocking one SSL_connect would wait by itself,
    // outside the deadline.
    for (;;) {
      int rc = SSL_connect(ssl_);
      if (rc == 1) return {};
      if (auto wait = waitFor(SSL_get_error(ssl_, rc)); !wait) return wait;
    }
  }

  // Waits for what OpenSSL asked for; errors out on anything else.
  std::expected<void, FetchError> waitFor(int sslError) {
    short events;
    if (sslError == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (sslError == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      unsigned long e = ERR_get_error();
      char buf[256] = "tls: connection failed";
      if (e) ERR_error_string_n(e, buf, sizeof buf);
      // The error queue belongs to the thread, so entries left behind would confuse the next
      // SSL_get_error on any connection.
      ERR_clear_error();
      return std::unexpected(failure(std::string("tls: ") + buf));
    }
    return poll(events);
  }

  std::expected<void, FetchError> poll(short events) {
    for (;;) {
      pollfd p{stream_.fd(), events, 0};
      // The timeout is worked out anew on each turn, so signals cannot stretch the deadline. A
      // hang-up also counts as ready, and the following read or write then reports it.
      int n = ::poll(&p, 1, pollTimeout(deadline_));
      if (n == 0) return std::unexpected(failure("context deadline exceeded", true));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(failure("poll: " + errnoText(errno)));
      return {};
    }
  }

  std::expected<void, FetchError> writeAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        // After a wait, data is unchanged, so the call is repeated with the same arguments, as
        // OpenSSL requires by default.
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(static_cast<std::size_t>(n));
        } else if (auto w = waitFor(SSL_get_error(ssl_, n)); !w) {
          return w;
        }
        continue;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and
      // MSG_DONTWAIT leaves the waiting to poll, which knows the deadline.
      ssize_t n = ::send(stream_.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (auto w = poll(POLLOUT); !w) return w;
      } else {
        return std::unexpected(failure("write: " + errnoText(errno)));
      }
    }
    return {};
  }

  // Reads more into the buffer: false at end of input.
  std::expected<bool, FetchError> fill() {
    char buf[16384];
    for (;;) {
      if (ssl_) {
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
          buffer_.append(buf, static_cast<std::size_t>(n));
          return true;
        }
        int err = SSL_get_error(ssl_, n);
        // An end of input is not an error here. The readers decide whether more had to follow.
        if (err == SSL_ERROR_ZERO_RETURN) return false;
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return false;  // closed without notify
        if (auto w = waitFor(err); !w) return std::unexpected(w.error());
        continue;
      }
      ssize_t n = ::recv(stream_.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EAGAIN || errno == EINTR) {
        if (auto w = poll(POLLIN); !w) return std::unexpected(w.error());
        continue;
      }
      return std::unexpected(failure("read: " + errnoText(errno)));
    }
  }

  std::string& buffer() { return buffer_; }
  bool receivedAny() const { return receivedAny_; }
  void markReceived() { receivedAny_ = true; }
  // Must run before each request, since fetch uses the flag to tell a stale connection from one
  // that began to answer.
  void resetForRequest() { receivedAny_ = false; }

 private:
  Stream stream_;
  Deadline deadline_;
  SSL* ssl_ = nullptr;
  std::string buffer_;
  bool receivedAny_ = false;
};

namespace {

struct Response {
  int status = 0;
  bool keepAlive = true;
  bool chunked = false;
  std::optional<std::int64_t> length;  // nullopt with !chunked: until close
  std::string location;
};

FetchError unexpectedEof() { return failure("unexpected EOF"); }

// Takes one line off the buffer without its LF or CRLF and charges it to budget: "Age: 5" costs 7.
// What follows the line stays buffered.
std::expected<std::string, FetchError> readLine(HttpConnection& c, std::size_t& budget) {
  for (;;) {
    auto& buf = c.buffer();
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() + 1 > budget) return std::unexpected(failure("response headers too long"));
      budget -= line.size() + 1;
      return line;
    }
    // Stops a line that never ends, which the check above would not see because it needs a
    // newline.
    if (buf.size() > budget) return std::unexpected(failure("response headers too long"));
    auto more = c.fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(unexpectedEof());
    c.markReceived();
  }
}

std::expected<Response, FetchError> readHead(HttpConnection& c) {
  std::size_t budget = kMaxHeaderBytes;
  for (;;) {
    auto status = readLine(c, budget);
    if (!status) return std::unexpected(status.error());
    Response r;
    // "HTTP/1.1 200 OK"
    if (status->size() < 12 || !status->starts_with("HTTP/1.") || (*status)[8] != ' ') {
      return std::unexpected(failure("malformed HTTP response \"" + status->substr(0, 64) + "\""));
    }
    bool http10 = (*status)[7] == '0';
    auto code = std::string_view(*status).substr(9, 3);
    auto [p, ec] = std::from_chars(code.data(), code.data() + 3, r.status);
    if (ec != std::errc() || p != code.data() + 3 || r.status < 100) {
      return std::unexpected(failure("malformed HTTP status code"));
    }
    r.keepAlive = !http10;
    for (;;) {
      auto line = readLine(c, budget);
      if (!line) return std::unexpected(line.error());
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos) return std::unexpected(failure("malformed MIME header line"));
      std::string name = common::asciiLower(line->substr(0, colon));
      std::string value = line->substr(colon + 1);
      auto first = value.find_first_not_of(" \t");
      value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t") - first + 1);
      if (name == "content-length") {
        std::int64_t n = -1;
        auto [q, e] = std::from_chars(value.data(), value.data() + value.size(), n);
        if (e != std::errc() || q != value.data() + value.size() || n < 0) {
          return std::unexpected(failure("bad Content-Length"));
        }
        if (r.length && *r.length != n) return std::unexpected(failure("conflicting Content-Length"));
        r.length = n;
      } else if (name == "transfer-encoding") {
        r.chunked = common::asciiLower(value).find("chunked") != std::string::npos;
      } else if (name == "connection") {
        std::string v = common::asciiLower(value);
        if (v.find("close") != std::string::npos) r.keepAlive = false;
        if (v.find("keep-alive") != std::string::npos && http10) r.keepAlive = true;
      } else if (name == "location") {
        r.location = value;
      }
    }
    if (r.status >= 100 && r.status < 200 && r.status != 101) continue;  // interim answer
    if (r.chunked) r.length.reset();
    if (r.status == 204 || r.status == 304) r.length = 0, r.chunked = false;
    if (!r.chunked && !r.length) r.keepAlive = false;
    return r;
  }
}

/// Reads and discards body bytes up to `limit`. `done` tells whether the
/// body's end was reached, so the connection may serve another request.
struct BodyRead {
  std::int64_t bytes = 0;
  bool done = false;
  std::optional<FetchError> error;
};

BodyRead readBody(HttpConnection& c, Response& r, std::int64_t limit) {
  BodyRead out;
  auto& buf = c.buffer();
  auto take = [&](std::int64_t want) -> std::int64_t {
    auto n = std::min<std::int64_t>(want, static_cast<std::int64_t>(buf.size()));
    buf.erase(0, static_cast<std::size_t>(n));
    return n;
  };
  if (!r.chunked) {
    for (;;) {
      // Tested before the limit, so a 100-byte body read with a limit of 100 still counts as done
      // and its connection can be reused.
      if (r.length && *r.length == 0) {
        out.done = true;
        return out;
      }
      if (out.bytes >= limit) return out;
      if (buf.empty()) {
        auto more = c.fill();
        if (!more) {
          out.error = more.error();
          return out;
        }
        if (!*more) {
          // Closing early is an error when a length was announced; without one, it is how the body
          // ends.
          if (r.length) out.error = unexpectedEof();
          else out.done = true;
          return out;
        }
      }
      std::int64_t want = limit - out.bytes;
      if (r.length) want = std::min(want, *r.length);
      auto n = take(want);
      out.bytes += n;
      if (r.length) *r.length -= n;
    }
  }
  // Chunked: r.length holds what is left of the current chunk.
  std::int64_t left = r.length.value_or(0);
  std::size_t budget = kMaxHeaderBytes;
  for (;;) {
    if (left == 0) {
      // An empty length means this is the first chunk, with no earlier data whose line ending must
      // be consumed.
      if (r.length) {  // end of a chunk's data: its CRLF
        auto crlf = readLine(c, budget);
        if (!crlf) {
          out.error = crlf.error();
          return out;
        }
      }
      auto line = readLine(c, budget);
      if (!line) {
        out.error = line.error();
        return out;
      }
      std::int64_t size = 0;
      // Drops any chunk extension, so "1a;x=y" is read as 1a, which is 26.
      std::string hex = line->substr(0, line->find(';'));
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
      if (ec != std::errc() || hex.empty() || size < 0) {
        out.error = failure("malformed chunked encoding");
        return out;
      }
      if (size == 0) {
        for (;;) {  // trailers
          auto t = readLine(c, budget);
          if (!t) {
            out.error = t.error();
            return out;
          }
          if (t->empty()) break;
        }
        r.length = 0;
        r.chunked = false;
        out.done = true;
        return out;
      }
      left = size;
      r.length = size;
    }
    // Comes after the size line on purpose: with a limit of 5 and one 5-byte chunk, the closing 0
    // chunk is still read and done becomes true.
    if (out.bytes >= limit) {
      r.length = left;
      return out;
    }
    if (buf.empty()) {
      auto more = c.fill();
      if (!more) {
        out.error = more.error();
        return out;
      }
      if (!*more) {
        out.error = unexpectedEof();
        return out;
      }
    }
    auto n = take(std::min(limit - out.bytes, left));
    out.bytes += n;
    left -= n;
    r.length = left;
  }
}

}  // namespace

HttpClient::HttpClient(DialFunc dial, Deadline deadline) : dial_(std::move(dial)), deadline_(deadline) {}
// Defined here, where HttpConnection is complete, because destroying the idle map deletes
// connections.
HttpClient::~HttpClient() = default;

FetchResult HttpClient::fetch(const std::string& rawUrl, std::int64_t limit) {
  FetchResult result;
  auto start = Clock::now();
  std::string current = rawUrl;
  for (int hop = 0;; ++hop) {
    auto url = parseUrl(current);
    if (!url) {
      result.error = url.error();
      return result;
    }
    // Checked on each hop, so a deadline that has passed is reported as a timeout before dialling.
    if (deadline_ != Deadline::max() && Clock::now() >= deadline_) {
      result.error = failure("context deadline exceeded", true);
      return result;
    }
    std::string request = "GET " + url->target + " HTTP/1.1\r\nHost: " + url->hostHeader() +
                          "\r\nUser-Agent: korvidd\r\n\r\n";
    std::unique_ptr<HttpConnection> conn;
    std::expected<Response, FetchError> head = std::unexpected(failure("no connection"));
    // A kept connection the server has closed meanwhile is retried once on a new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool reused = false;
      // Taken out of the map while in use, so after a failure the second attempt finds no entry
      // and dials.
      if (auto it = idle_.find(url->key()); it != idle_.end()) {
        conn = std::move(it->second);
        idle_.erase(it);
        reused = true;
      } else {
        auto stream = dial_(url->host, url->port, deadline_);
        if (!stream) {
          result.error = failure(stream.error().message, stream.error().timeout);
          return result;
        }
        conn = std::make_unique<HttpConnection>(std::move(*stream), deadline_);
        if (url->scheme == "https") {
          if (auto tls = conn->startTls(url->host); !tls) {
            result.error = tls.error();
            return result;
          }
        }
      }
      conn->resetForRequest();
      auto sent = conn->writeAll(request);
      head = sent ? readHead(*conn) : std::unexpected(sent.error());
      // Retries only a reused connection that failed without sending a byte and without timing
      // out. A new connection's failure is final.
      if (head || !reused || conn->receivedAny() || head.error().timeout) break;
    }
    if (!head) {
      result.error = head.error();
      return result;
    }
    // Counted from the start of the fetch to the end of the head, so earlier redirects are
    // included.
    result.ttfb = Clock::now() - start;
    Response& r = *head;
    bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
    if (redirect && !r.location.empty()) {
      auto drained = readBody(*conn, r, kRedirectDrain);
      // A redirect body longer than the drain limit is not read to its end, and its connection is
      // dropped.
      if (drained.done && r.keepAlive) idle_[url->key()] = std::move(conn);
      // The tenth request is the last: hop is then 9, and another redirect ends the fetch.
      if (hop + 1 >= kMaxRedirects) {
        result.error = failure("stopped after 10 redirects");
        return result;
      }
      current = resolveLocation(*url, r.location);
      continue;
    }
    if (r.status != 200 && r.status != 204) {
      result.error = FetchError{"http_" + std::to_string(r.status), false, r.status};
      // The body of an error answer is not read, so only an answer with no body leaves the
      // connection reusable.
      if (r.length && *r.length == 0 && r.keepAlive) idle_[url->key()] = std::move(conn);
      return result;
    }
    auto body = readBody(*conn, r, std::max<std::int64_t>(limit, 0));
    result.bytes = body.bytes;
    result.error = body.error;
    if (body.done && r.keepAlive && !body.error) idle_[url->key()] = std::move(conn);
    return result;
  }
}

}  // namespace korvid::daemon
