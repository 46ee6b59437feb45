// XHTTP: a tunnel as plain HTTP requests, so that CDNs and reverse proxies
// carry it. The download is one long response; the upload goes as numbered
// POSTs ("packet-up"), one long streaming POST ("stream-up"), or the body of
// the very request whose response is the download ("stream-one").

#include <cstring>

#include "proto/xhttp.h"
#include "transport/h2_pool.h"

namespace korvid::engine::transport {

using namespace net;
namespace xh = proto::xhttp;

namespace {

using SysError = boost::system::system_error;

// POSTs whose answer has not come yet; the server keeps at most 30 ahead.
constexpr std::size_t kPostsInFlight = 24;

struct Setup {
  xh::BasePath base;
  std::string host, scheme, mode;
  bool h2 = false;
  std::string referer;  // without the padding's length
  HeaderList common;    // every request's own headers, lower case
  Range padding, maxPost, postInterval;
  bool grpcHeader = true;
};

std::string resolveMode(const StreamSettings& ss) {
  if (ss.mode != "auto") return ss.mode;
  // Reality servers take one request each way best; elsewhere separate
  // uploads pass every CDN.
  return ss.reality ? "stream-one" : "packet-up";
}

Setup makeSetup(const StreamSettings& ss, const std::string& serverHost, std::uint16_t port) {
  Setup s;
  s.base = xh::basePath(ss.path);
  s.host = ss.host;
  if (s.host.empty() && ss.tls) s.host = ss.tlsSettings.serverName;
  if (s.host.empty() && ss.reality) s.host = ss.realitySettings.serverName;
  if (s.host.empty()) s.host = serverHost;
  bool secure = ss.tls || ss.reality;
  s.scheme = secure ? "https" : "http";
  // An address with a port that is not the scheme's own keeps it in Host.
  if (ss.host.empty() && port != (secure ? 443 : 80)) {
    s.host = (s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host) + ":" + std::to_string(port);
  }
  s.h2 = ss.reality || (ss.tls && !(ss.tlsSettings.alpn.size() == 1 && ss.tlsSettings.alpn[0] == "http/1.1"));
  s.mode = resolveMode(ss);
  s.referer = s.scheme + "://" + s.host + s.base.path + "?x_padding=";
  s.common = {{"user-agent", ss.userAgent.empty() ? kBrowserUserAgent : ss.userAgent},
              {"accept", "*/*"},
              {"accept-language", "en-US,en;q=0.9"},
              {"cache-control", "no-cache"},
              {"pragma", "no-cache"},
              {"sec-fetch-dest", "empty"},
              {"sec-fetch-mode", "cors"},
              {"sec-fetch-site", "same-origin"}};
  for (const auto& h : ss.headers) {
    std::erase_if(s.common, [&](const auto& c) { return c.first == h.first; });
    s.common.push_back(h);
  }
  s.padding = ss.padding;
  s.maxPost = ss.maxPost;
  s.postInterval = ss.postInterval;
  s.grpcHeader = !ss.noGrpcHeader;
  return s;
}

std::string sessionPath(const Setup& s, const std::string& session, const std::string& tail = {}) {
  return s.base.path + session + tail + s.base.query;
}

// The headers of one request; `streaming` marks a long upload body.
HeaderList h2Request(const Setup& s, const char* method, const std::string& path, bool streaming) {
  HeaderList h{{":method", method}, {":scheme", s.scheme}, {":authority", s.host}, {":path", path}};
  h.insert(h.end(), s.common.begin(), s.common.end());
  h.emplace_back("referer", s.referer + xPadding(s.padding));
  if (streaming && s.grpcHeader) h.emplace_back("content-type", "application/grpc");
  return h;
}

std::string h1Request(const Setup& s, const char* method, const std::string& path, const char* body) {
  std::string head = std::string(method) + " " + path + " HTTP/1.1\r\nHost: " + s.host + "\r\n";
  for (const auto& [n, v] : s.common) head += n + ": " + v + "\r\n";
  head += "Referer: " + s.referer + xPadding(s.padding) + "\r\n";
  if (body) head += body;
  return head + "\r\n";
}

// One HTTP/2 request of a tunnel (the download, a long upload, or both in
// stream-one): writes are the request's body, reads the response's, which
// must come with status 200, checked before the first byte is returned.
class H2Exchange final : public Stream {
 public:
  H2Exchange(std::unique_ptr<H2Stream> s, std::shared_ptr<void> hold) : h2_(std::move(s)), hold_(std::move(hold)) {}
  awaitable<std::size_t> read(std::span<char> buf) override {
    if (!answered_) {
      H2Head head = co_await h2_->response();
      if (head.status != 200) throw SysError(asio::error::connection_refused);
      answered_ = true;
    }
    co_return co_await h2_->read(buf);
  }
  awaitable<void> write(std::span<const char> data) override { return h2_->write(data); }
  awaitable<void> shutdownWrite() override { return h2_->shutdownWrite(); }
  tcp::socket& socket() override { return h2_->socket(); }
  void close() override { h2_->close(); }

 private:
  std::unique_ptr<H2Stream> h2_;
  std::shared_ptr<void> hold_;  // a lease on the pooled connection
  bool answered_ = false;
};

// One HTTP/1.1 request on a connection of its own, with a streaming chunked
// body or none; the response body is what reads return. The head goes out
// with the first write, or alone on shutdownWrite.
class H1Exchange final : public LayeredStream {
 public:
  H1Exchange(StreamPtr conn, std::string head, bool body)
      : LayeredStream(std::move(conn)), head_(std::move(head)), body_(body) {}

  awaitable<std::size_t> read(std::span<char> buf) override {
    if (!headSent_) {
      // Read before any write: the request goes now, its body (if any) later.
      headSent_ = true;
      co_await inner_->write(head_);
    }
    if (!headRead_) co_await readHead();
    std::array<char, 16384> chunk;
    for (;;) {
      if (!body_out_.empty()) co_return takeFront(body_out_, buf);
      if (framing_.kind == xh::BodyFraming::sized && left_ == 0) co_return 0;
      if (framing_.kind == xh::BodyFraming::chunked && chunked_.done()) co_return 0;
      if (framing_.kind == xh::BodyFraming::chunked) {
        if (!in_.empty()) {
          if (chunked_.feed(in_, body_out_) == proto::Parse::bad) throw SysError(asio::error::invalid_argument);
          if (!body_out_.empty() || chunked_.done()) continue;
        }
      } else if (!in_.empty()) {
        std::size_t n = framing_.kind == xh::BodyFraming::sized
                            ? static_cast<std::size_t>(std::min<std::uint64_t>(left_, in_.size()))
                            : in_.size();
        body_out_.append(in_, 0, n);
        in_.erase(0, n);
        left_ -= std::min<std::uint64_t>(left_, n);
        continue;
      }
      std::size_t n = co_await inner_->read(chunk);
      if (n == 0) {
        if (framing_.kind == xh::BodyFraming::untilClose) co_return 0;
        throw SysError(asio::error::connection_reset);
      }
      in_.append(chunk.data(), n);
    }
  }

  awaitable<void> write(std::span<const char> data) override {
    std::string out;
    if (!headSent_) {
      headSent_ = true;
      out = std::move(head_);
    }
    if (body_) out += xh::chunk(std::string_view(data.data(), data.size()));
    if (!out.empty()) co_await inner_->write(out);
  }

  awaitable<void> shutdownWrite() override {
    std::string out;
    if (!headSent_) {
      headSent_ = true;
      out = std::move(head_);
    }
    if (body_ && !ended_) {
      ended_ = true;
      out += xh::chunk({}, true);
    }
    if (!out.empty()) co_await inner_->write(out);
  }

  /// The connection, for the next request, once the answer was read to its
  /// end and the server keeps the connection open; null otherwise.
  StreamPtr release() {
    bool ended = framing_.kind == xh::BodyFraming::sized ? left_ == 0 : chunked_.done();
    bool clean = framing_.kind != xh::BodyFraming::untilClose && ended && in_.empty() && body_out_.empty();
    if (!headRead_ || !clean || closes_) return nullptr;
    return std::move(inner_);
  }

 private:
  awaitable<void> readHead() {
    std::array<char, 4096> chunk;
    for (;;) {
      xh::ResponseHead head;
      std::size_t used = 0;
      auto r = xh::parseResponseHead(in_, head, used);
      if (r == proto::Parse::bad) throw SysError(asio::error::invalid_argument);
      if (r == proto::Parse::ok) {
        in_.erase(0, used);
        if (head.status >= 100 && head.status < 200) continue;
        if (head.status != 200) throw SysError(asio::error::connection_refused);
        if (!xh::bodyFraming(head, "GET", framing_)) throw SysError(asio::error::invalid_argument);
        closes_ = head.get("connection") == "close";
        left_ = framing_.length;
        headRead_ = true;
        co_return;
      }
      std::size_t n = co_await inner_->read(chunk);
      if (n == 0) throw SysError(asio::error::connection_reset);
      in_.append(chunk.data(), n);
    }
  }

  std::string head_;
  bool body_, headSent_ = false, ended_ = false, headRead_ = false, closes_ = false;
  std::string in_, body_out_;
  xh::BodyFraming framing_;
  std::uint64_t left_ = 0;
  xh::ChunkedReader chunked_;
};

// HTTP/1.1 connections kept for the next upload POST.
struct H1Idle {
  std::vector<StreamPtr> conns;
};

// Sends one POST on a kept HTTP/1.1 connection (or a new one) and reads its
// whole answer; the connection goes back when the server keeps it open.
awaitable<bool> h1Post(std::shared_ptr<H1Idle> idle, StreamMux::Dial dial, std::string request, Deadline deadline) {
  StreamPtr conn;
  if (!idle->conns.empty()) {
    conn = std::move(idle->conns.back());
    idle->conns.pop_back();
  } else {
    auto made = co_await dial(deadline);
    if (!made) co_return false;
    conn = std::move(*made);
  }
  // The whole request is the exchange's head; its answer's body says nothing.
  H1Exchange post(std::move(conn), std::move(request), false);
  try {
    co_await post.shutdownWrite();
    std::array<char, 4096> sink;
    for (;;) {
      std::size_t n = co_await post.read(sink);
      if (n == 0) break;
    }
  } catch (const SysError&) {
    co_return false;
  }
  if (auto kept = post.release()) idle->conns.push_back(std::move(kept));
  co_return true;
}

// The upload of a packet-up tunnel: what is written gathers here and goes
// out as POSTs numbered from 0, at most one every `postInterval` ms.
struct Uploads {
  explicit Uploads(const asio::any_io_executor& ex) : changed(ex), timer(ex) {}
  std::string pending;
  bool closed = false, failed = false;
  std::size_t maxPost = 0;
  std::size_t inFlight = 0;
  Signal changed;
  asio::steady_timer timer;
  std::weak_ptr<Stream> download;

  // A refused or lost POST ends the tunnel: the download with it.
  void fail() {
    if (failed || closed) return;
    failed = true;
    changed.notify();
    if (auto d = download.lock()) d->close();
  }
};

class XhttpMux;

// A tunnel of two requests or more: the download, and uploads beside it.
class SplitTunnel final : public Stream {
 public:
  SplitTunnel(StreamPtr download, StreamPtr upload, std::shared_ptr<Uploads> packets, std::shared_ptr<void> hold)
      : down_(std::move(download)),
        up_(std::move(upload)),
        packets_(std::move(packets)),
        hold_(std::move(hold)),
        closing_(std::make_shared<bool>(false)) {
    if (packets_) packets_->download = down_;
  }
  ~SplitTunnel() override {
    *closing_ = true;
    // The upload's watcher holds it; this wakes it up to let go.
    if (up_ && started_) up_->close();
    if (packets_) {
      packets_->closed = true;
      packets_->changed.notify();
      packets_->timer.cancel();
    }
  }

  awaitable<std::size_t> read(std::span<char> buf) override {
    if (packets_ && packets_->failed) throw SysError(asio::error::connection_reset);
    co_return co_await down_->read(buf);
  }

  awaitable<void> write(std::span<const char> data) override {
    if (!started_) {
      started_ = true;
      // A download request still unsent (HTTP/1.1) goes before any upload.
      co_await down_->shutdownWrite();
      if (up_) asio::co_spawn(down_->socket().get_executor(), watchUpload(up_, down_, closing_), asio::detached);
    }
    if (up_) {
      co_await up_->write(data);
      co_return;
    }
    auto& u = *packets_;
    while (u.pending.size() >= u.maxPost && !u.failed && !u.closed) co_await u.changed.wait();
    if (u.failed || u.closed) throw SysError(asio::error::connection_reset);
    u.pending.append(data.data(), data.size());
    u.changed.notify();
  }

  awaitable<void> shutdownWrite() override {
    // Packet uploads have no end of their own: the session ends with the
    // download.
    if (up_) co_await up_->shutdownWrite();
  }
  tcp::socket& socket() override { return down_->socket(); }
  void close() override {
    *closing_ = true;
    down_->close();
    if (up_) up_->close();
    if (packets_) {
      packets_->closed = true;
      packets_->changed.notify();
    }
  }

 private:
  // The long upload's answer says nothing until it refuses (409, 400, ...)
  // or fails; then the download ends too. Its keep-alive padding is dropped.
  static awaitable<void> watchUpload(std::shared_ptr<Stream> up, std::weak_ptr<Stream> down,
                                     std::shared_ptr<bool> closing) {
    std::array<char, 2048> sink;
    try {
      for (;;) {
        std::size_t n = co_await up->read(sink);
        if (n == 0) co_return;
      }
    } catch (const SysError&) {
      if (*closing) co_return;
      if (auto d = down.lock()) d->close();
    }
  }

  std::shared_ptr<Stream> down_, up_;
  std::shared_ptr<Uploads> packets_;
  std::shared_ptr<void> hold_;
  std::shared_ptr<bool> closing_;
  bool started_ = false;
};

class XhttpMux final : public StreamMux {
 public:
  XhttpMux(const StreamSettings& ss, std::string serverHost, std::uint16_t port, Dial dial)
      : setup_(makeSetup(ss, serverHost, port)),
        dial_(dial),
        pool_(std::make_shared<H2Pool>(limits(ss.xmux), std::move(dial), H2Options{}, "xhttp")),
        idle_(std::make_shared<H1Idle>()) {}

  awaitable<Result<StreamPtr>> open(Deadline deadline) override {
    try {
      if (setup_.h2) co_return co_await openH2(deadline);
      co_return co_await openH1(deadline);
    } catch (const SysError& e) {
      co_return std::unexpected(Error{"xhttp: " + e.code().message()});
    }
  }

  void drop() override {
    pool_->drop();
    idle_->conns.clear();
  }

  void shutdown() override {
    pool_->shutdown();
    idle_->conns.clear();
  }

 private:
  static XmuxSettings limits(XmuxSettings x) {
    bool empty = x.maxConcurrency.unset() && x.maxConnections.unset() && x.maxReuse.unset() && x.maxRequests.unset() &&
                 x.reusableSecs.unset();
    if (empty) {
      x.maxConnections = {3, 3};
      x.maxRequests = {600, 900};
      x.reusableSecs = {1800, 3000};
    }
    return x;
  }

  awaitable<Result<StreamPtr>> openH2(Deadline deadline) {
    auto pooled = co_await pool_->acquire(deadline);
    if (!pooled) co_return std::unexpected(pooled.error());
    auto p = *pooled;
    const Setup& s = setup_;
    if (s.mode == "stream-one") {
      auto one = p->conn->open(h2Request(s, "POST", s.base.path + s.base.query, true), true);
      if (!one) co_return std::unexpected(Error{"xhttp: " + one.error().message});
      p->take(1);
      co_return std::make_unique<H2Exchange>(std::move(*one), lease(p));
    }
    std::string session = xh::sessionId();
    std::string path = sessionPath(s, session);
    auto get = p->conn->open(h2Request(s, "GET", path, false), false);
    if (!get) co_return std::unexpected(Error{"xhttp: " + get.error().message});
    p->take(1);
    auto held = lease(p);
    StreamPtr down = std::make_unique<H2Exchange>(std::move(*get), held);
    if (s.mode == "stream-up") {
      auto post = p->conn->open(h2Request(s, "POST", path, true), true);
      if (!post) co_return std::unexpected(Error{"xhttp: " + post.error().message});
      p->take(1);
      StreamPtr up = std::make_unique<H2Exchange>(std::move(*post), held);
      co_return std::make_unique<SplitTunnel>(std::move(down), std::move(up), nullptr, held);
    }
    auto u = co_await packetUploads();
    asio::co_spawn(u->changed.executor(), h2Uploads(u, p, pool_, s, session), asio::detached);
    co_return std::make_unique<SplitTunnel>(std::move(down), nullptr, u, held);
  }

  awaitable<Result<StreamPtr>> openH1(Deadline deadline) {
    const Setup& s = setup_;
    auto conn = co_await dial_(deadline);
    if (!conn) co_return std::unexpected(conn.error());
    if (s.mode == "stream-one") {
      std::string head = h1Request(s, "POST", s.base.path + s.base.query, streamingBody());
      co_return std::make_unique<H1Exchange>(std::move(*conn), std::move(head), true);
    }
    std::string session = xh::sessionId();
    std::string path = sessionPath(s, session);
    std::string getHead = h1Request(s, "GET", path, nullptr);
    StreamPtr down = std::make_unique<H1Exchange>(std::move(*conn), std::move(getHead), false);
    if (s.mode == "stream-up") {
      auto upConn = co_await dial_(deadline);
      if (!upConn) co_return std::unexpected(upConn.error());
      std::string postHead = h1Request(s, "POST", path, streamingBody());
      StreamPtr up = std::make_unique<H1Exchange>(std::move(*upConn), std::move(postHead), true);
      co_return std::make_unique<SplitTunnel>(std::move(down), std::move(up), nullptr, nullptr);
    }
    auto u = co_await packetUploads();
    asio::co_spawn(u->changed.executor(), h1Uploads(u, idle_, dial_, s, session), asio::detached);
    co_return std::make_unique<SplitTunnel>(std::move(down), nullptr, u, nullptr);
  }

  const char* streamingBody() const {
    return setup_.grpcHeader ? "Transfer-Encoding: chunked\r\nContent-Type: application/grpc\r\n"
                             : "Transfer-Encoding: chunked\r\n";
  }

  awaitable<std::shared_ptr<Uploads>> packetUploads() {
    auto ex = co_await asio::this_coro::executor;
    auto u = std::make_shared<Uploads>(ex);
    u->maxPost = static_cast<std::size_t>(std::max<std::uint64_t>(1, pick(setup_.maxPost)));
    co_return u;
  }

  // Waits for bytes to send and takes up to one POST's worth; empty once
  // the tunnel ended.
  static awaitable<std::string> nextBody(Uploads& u) {
    while (u.pending.empty() && !u.closed && !u.failed) co_await u.changed.wait();
    if (u.closed || u.failed) co_return std::string();
    std::string body;
    if (u.pending.size() <= u.maxPost) {
      body.swap(u.pending);
    } else {
      body = u.pending.substr(0, u.maxPost);
      u.pending.erase(0, u.maxPost);
    }
    u.changed.notify();
    co_return body;
  }

  static awaitable<void> pause(Uploads& u, Clock::time_point started, Range interval) {
    u.timer.expires_at(started + std::chrono::milliseconds(pick(interval)));
    boost::system::error_code ec;
    co_await u.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // The POSTs go on the download's connection until it takes no more
  // requests, then on whichever the pool offers: the server finds the
  // session by its id on any connection.
  static awaitable<void> h2Uploads(std::shared_ptr<Uploads> u, std::shared_ptr<PooledH2> p,
                                   std::shared_ptr<H2Pool> pool, Setup s, std::string session) {
    try {
      for (std::uint64_t seq = 0;; ++seq) {
        std::string body = co_await nextBody(*u);
        if (body.empty()) break;
        auto started = Clock::now();
        while (u->inFlight >= kPostsInFlight && !u->closed) co_await u->changed.wait();
        if (p->retired()) {
          auto next = co_await pool->acquire(Clock::now() + std::chrono::seconds(30));
          if (!next) throw SysError(asio::error::connection_reset);
          p = *next;
        }
        std::string path = sessionPath(s, session, "/" + std::to_string(seq));
        auto post = p->conn->open(h2Request(s, "POST", path, false), true);
        if (!post) throw SysError(asio::error::connection_reset);
        p->take(1);
        co_await (*post)->write(body);
        co_await (*post)->shutdownWrite();
        ++u->inFlight;
        asio::co_spawn(u->changed.executor(), answer(u, std::move(*post)), asio::detached);
        co_await pause(*u, started, s.postInterval);
      }
    } catch (const SysError&) {
      u->fail();
    }
  }

  // Each POST must be answered 200; anything else ends the tunnel.
  static awaitable<void> answer(std::shared_ptr<Uploads> u, std::unique_ptr<H2Stream> post) {
    bool ok = false;
    try {
      H2Head head = co_await post->response();
      ok = head.status == 200;
    } catch (const SysError&) {
    }
    --u->inFlight;
    if (!ok) u->fail();
    u->changed.notify();
  }

  static awaitable<void> h1Uploads(std::shared_ptr<Uploads> u, std::shared_ptr<H1Idle> idle, Dial dial, Setup s,
                                   std::string session) {
    try {
      for (std::uint64_t seq = 0;; ++seq) {
        std::string body = co_await nextBody(*u);
        if (body.empty()) break;
        auto started = Clock::now();
        std::string path = sessionPath(s, session, "/" + std::to_string(seq));
        std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
        std::string request = h1Request(s, "POST", path, length.c_str()) + body;
        bool ok = co_await h1Post(idle, dial, std::move(request), Clock::now() + std::chrono::seconds(30));
        if (!ok) throw SysError(asio::error::connection_reset);
        co_await pause(*u, started, s.postInterval);
      }
    } catch (const SysError&) {
      u->fail();
    }
  }

  Setup setup_;
  Dial dial_;
  std::shared_ptr<H2Pool> pool_;
  std::shared_ptr<H1Idle> idle_;
};

}  // namespace

std::unique_ptr<StreamMux> makeXhttpMux(const StreamSettings& ss, std::string serverHost, std::uint16_t port,
                                        StreamMux::Dial dial) {
  return std::make_unique<XhttpMux>(ss, std::move(serverHost), port, std::move(dial));
}

}  // namespace korvid::engine::transport
