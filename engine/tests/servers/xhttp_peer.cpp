#include "xhttp_peer.h"

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>

#include "h2_test_server.h"

namespace xhttp_peer {

std::string Request::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normalisePath(std::string path) {
  if (path.empty() || path[0] != '/') path.insert(0, "/");
  if (path.back() != '/') path.push_back('/');
  return path;
}

/// The value of `key` in a query string ("a=1&b=2"); nullopt when absent.
std::optional<std::string_view> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string_view queryOf(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  return url.substr(q + 1, url.find('#', q) - q - 1);
}

bool paddingOk(const Request& req) {
  const std::string referer = req.header("referer");
  // With a Referer the padding is read only from it: a client that moved
  // the padding there must not pass on a stale query of its own.
  const std::optional<std::string_view> pad =
      queryValue(queryOf(referer.empty() ? std::string_view(req.target) : std::string_view(referer)), "x_padding");
  return pad && pad->size() >= 100 && pad->size() <= 1000 &&
         std::all_of(pad->begin(), pad->end(), [](char c) { return c == 'X'; });
}

struct Route {
  enum Kind { download, packetPost, streamUpPost, streamOne };
  int status = 0;  // non-zero: answer with it and nothing else
  Kind kind = download;
  std::string id;
  std::uint64_t seq = 0;
};

Route refused(int status) {
  Route route;
  route.status = status;
  return route;
}

/// Where a tunnel's download goes: an h1 chunked response or an h2 stream.
class Downstream {
 public:
  virtual ~Downstream() = default;
  virtual void push(std::string_view bytes) = 0;
  virtual void end() = 0;
};

struct Shared;

/// One session's pipe: the upload in order, echoed or written to a backend
/// connection, and what comes back handed to the download once it exists.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(asio::io_context& io, std::optional<Tcp::endpoint> backend, Shared& shared)
      : backend_(backend), socket_(io), shared_(shared) {}

  void open();
  void up(std::string_view bytes);
  void upEnd();
  void attach(std::weak_ptr<Downstream> down);
  void close() {
    closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void deliver(std::string_view bytes);
  void finishDown();
  void writeNext();
  void readNext();

  std::optional<Tcp::endpoint> backend_;
  Tcp::socket socket_;
  Shared& shared_;
  std::weak_ptr<Downstream> down_;
  std::string early_;
  bool downEnded_ = false;
  bool connected_ = false;
  bool closed_ = false;
  std::string upQueue_, upInFlight_;
  bool writing_ = false;
  bool upEnded_ = false;
  bool upShut_ = false;
  std::array<char, 16384> readBuf_{};
};

/// What the server's connections share; lives on the io thread but for the
/// locked stats and last request.
struct Shared {
  explicit Shared(Options opts) : options(std::move(opts)) {}

  Options options;
  std::optional<Tcp::endpoint> backend;
  asio::io_context* io = nullptr;
  std::mt19937 rng{std::random_device{}()};

  mutable std::mutex lock;
  Stats stats;
  Request last;

  struct Session {
    explicit Session(asio::io_context& io) : reap(io) {}
    std::shared_ptr<Tunnel> tunnel;
    std::uint64_t nextSeq = 0;
    std::map<std::uint64_t, std::string> ahead;
    bool downloadOpen = false;
    bool uploadTaken = false;
    Downstream* download = nullptr;
    asio::steady_timer reap;
  };
  std::map<std::string, std::unique_ptr<Session>> sessions;

  std::string padding() { return std::string(std::uniform_int_distribution<int>(100, 1000)(rng), 'X'); }

  std::string keepAlivePadding() {
    {
      std::lock_guard guard(lock);
      ++stats.keepAlivesSent;
    }
    return padding();
  }

  std::chrono::milliseconds keepAliveDelay() {
    const auto lo = options.keepAliveMin.count();
    const auto hi = std::max(lo, options.keepAliveMax.count());
    return std::chrono::milliseconds(std::uniform_int_distribution<long long>(lo, hi)(rng));
  }

  int newConnection(bool h2) {
    std::lock_guard guard(lock);
    ++(h2 ? stats.h2Connections : stats.h1Connections);
    stats.requestsPerConnection.push_back(0);
    return static_cast<int>(stats.requestsPerConnection.size()) - 1;
  }

  void noteRequest(const Request& req, int connection) {
    std::lock_guard guard(lock);
    last = req;
    ++stats.requestsPerConnection[static_cast<std::size_t>(connection)];
  }

  void countBytes(std::uint64_t up, std::uint64_t down) {
    std::lock_guard guard(lock);
    stats.bytesUp += up;
    stats.bytesDown += down;
  }

  Route classify(const Request& req) {
    Route route;
    if (!options.host.empty()) {
      std::string host = req.header("host");
      // Drop a port, but not the colons of a bracketed IPv6 literal.
      const std::size_t colon = host.rfind(':');
      if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
      if (lower(host) != lower(options.host)) return refused(404);
    }
    const std::string_view target(req.target);
    const std::string_view path = target.substr(0, target.find('?'));
    if (path.substr(0, options.path.size()) != options.path) return refused(404);
    if (req.method != "GET" && req.method != "POST") return refused(405);
    if (!paddingOk(req)) return refused(400);
    std::string_view rest = path.substr(options.path.size());
    const std::size_t slash = rest.find('/');
    const std::string_view id = rest.substr(0, slash);
    const bool get = req.method == "GET";
    if (rest.empty()) {
      if (get) return refused(404);
      route.kind = Route::streamOne;
    } else if (slash == std::string_view::npos) {
      route.kind = get ? Route::download : Route::streamUpPost;
    } else {
      const std::string_view seq = rest.substr(slash + 1);
      if (get || seq.find('/') != std::string_view::npos) return refused(404);
      route.kind = Route::packetPost;
      const auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), route.seq);
      if (seq.empty() || ec != std::errc() || end != seq.data() + seq.size()) return refused(500);
    }
    route.id = id;
    const Mode pinned = options.pinnedMode;
    const bool allowed = pinned == Mode::any || (route.kind == Route::download && pinned != Mode::streamOne) ||
                         (route.kind == Route::packetPost && pinned == Mode::packetUp) ||
                         (route.kind == Route::streamUpPost && pinned == Mode::streamUp) ||
                         (route.kind == Route::streamOne && pinned == Mode::streamOne);
    if (!allowed) return refused(400);
    return route;
  }

  std::shared_ptr<Tunnel> newTunnel() {
    auto tunnel = std::make_shared<Tunnel>(*io, backend, *this);
    tunnel->open();
    std::lock_guard guard(lock);
    ++stats.sessions;
    return tunnel;
  }

  Session& session(const std::string& id) {
    auto& slot = sessions[id];
    if (slot) return *slot;
    slot = std::make_unique<Session>(*io);
    slot->tunnel = newTunnel();
    // Uploads may come first; without their download within the timeout
    // the session is dropped.
    slot->reap.expires_after(options.sessionTimeout);
    slot->reap.async_wait([this, id, tunnel = std::weak_ptr<Tunnel>(slot->tunnel)](boost::system::error_code ec) {
      if (ec) return;
      const auto it = sessions.find(id);
      if (it == sessions.end() || it->second->downloadOpen || it->second->tunnel != tunnel.lock()) return;
      it->second->tunnel->close();
      sessions.erase(it);
      std::lock_guard guard(lock);
      ++stats.sessionsReaped;
    });
    return *slot;
  }

  /// 0 when `down` may take the session's download (the caller attaches it
  /// once its response headers are out).
  int openDownload(const std::string& id, const std::shared_ptr<Downstream>& down) {
    Session& s = session(id);
    if (s.downloadOpen) return 409;
    s.downloadOpen = true;
    s.download = down.get();
    s.reap.cancel();
    return 0;
  }

  /// The download's response is gone: so is its session.
  void downloadGone(const std::string& id, Downstream* down) {
    const auto it = sessions.find(id);
    if (it == sessions.end() || it->second->download != down) return;
    it->second->tunnel->close();
    sessions.erase(it);
  }

  int packetPost(const Route& route, std::string body) {
    Session& s = session(route.id);
    if (route.seq < s.nextSeq || s.ahead.count(route.seq)) return 500;
    if (route.seq != s.nextSeq && s.ahead.size() >= options.maxBufferedPosts) return 500;
    s.ahead.emplace(route.seq, std::move(body));
    {
      std::lock_guard guard(lock);
      ++stats.postsPerSession[route.id];
      if (route.seq != s.nextSeq) stats.maxOutOfOrder = std::max(stats.maxOutOfOrder, s.ahead.size());
    }
    for (auto it = s.ahead.begin(); it != s.ahead.end() && it->first == s.nextSeq; it = s.ahead.erase(it)) {
      s.tunnel->up(it->second);
      ++s.nextSeq;
    }
    return 200;
  }

  /// The session's tunnel for its one stream-up upload; null: 409.
  std::shared_ptr<Tunnel> takeUpload(const std::string& id) {
    Session& s = session(id);
    if (s.uploadTaken) return nullptr;
    s.uploadTaken = true;
    return s.tunnel;
  }

  void closeAll() {
    for (auto& [id, s] : sessions) {
      s->tunnel->close();
      s->reap.cancel();
    }
    sessions.clear();
  }
};

void Tunnel::open() {
  if (!backend_) return;
  boost::system::error_code ec;
  socket_.open(backend_->protocol(), ec);
  if (ec) {
    finishDown();
    return;
  }
  h2test::keepFromChildren(socket_.native_handle());
  auto self = shared_from_this();
  socket_.async_connect(*backend_, [self](boost::system::error_code ec) {
    if (self->closed_) return;
    if (ec) {
      self->finishDown();
      return;
    }
    self->connected_ = true;
    self->writeNext();
    self->readNext();
  });
}

void Tunnel::up(std::string_view bytes) {
  shared_.countBytes(bytes.size(), 0);
  if (!backend_) {
    deliver(bytes);
    return;
  }
  upQueue_.append(bytes);
  writeNext();
}

void Tunnel::upEnd() {
  upEnded_ = true;
  if (!backend_) {
    finishDown();
    return;
  }
  writeNext();
}

void Tunnel::attach(std::weak_ptr<Downstream> down) {
  down_ = std::move(down);
  const auto d = down_.lock();
  if (!d) return;
  if (!early_.empty()) d->push(std::exchange(early_, {}));
  if (downEnded_) d->end();
}

void Tunnel::deliver(std::string_view bytes) {
  shared_.countBytes(0, bytes.size());
  if (const auto d = down_.lock()) {
    d->push(bytes);
  } else {
    early_.append(bytes);
  }
}

void Tunnel::finishDown() {
  if (downEnded_) return;
  downEnded_ = true;
  if (const auto d = down_.lock()) d->end();
}

void Tunnel::writeNext() {
  if (!connected_ || writing_ || closed_) return;
  if (upQueue_.empty()) {
    if (upEnded_ && !upShut_) {
      upShut_ = true;
      boost::system::error_code ignored;
      socket_.shutdown(Tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  writing_ = true;
  upInFlight_ = std::exchange(upQueue_, {});
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(upInFlight_), [self](boost::system::error_code ec, std::size_t) {
    self->writing_ = false;
    if (ec) return;
    self->writeNext();
  });
}

void Tunnel::readNext() {
  auto self = shared_from_this();
  socket_.async_read_some(asio::buffer(readBuf_), [self](boost::system::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->finishDown();
      return;
    }
    self->deliver(std::string_view(self->readBuf_.data(), n));
    self->readNext();
  });
}

// The headers every answer carries, and those of a streamed download.
void commonHeaders(Shared& shared, std::vector<std::pair<std::string, std::string>>& out) {
  out.emplace_back("x-padding", shared.padding());
  out.emplace_back("access-control-allow-origin", "*");
}
void downloadHeaders(std::vector<std::pair<std::string, std::string>>& out) {
  out.emplace_back("x-accel-buffering", "no");
  out.emplace_back("cache-control", "no-store");
  out.emplace_back("content-type", "text/event-stream");
}

// ---------------------------------------------------------------- HTTP/1.1

class H1Conn : public std::enable_shared_from_this<H1Conn> {
 public:
  H1Conn(std::shared_ptr<h2test::Link> link, Shared& shared, int index)
      : link_(std::move(link)), shared_(shared), index_(index), keepAlive_(link_->get_executor()) {}

  void start(std::string_view already) {
    const auto room = buf_.prepare(already.size());
    asio::buffer_copy(room, asio::buffer(already));
    buf_.commit(already.size());
    readHeader();
  }

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  class Download : public Downstream {
   public:
    Download(H1Conn& conn, std::string id) : conn_(conn), id_(std::move(id)) {}
    ~Download() override {
      if (!id_.empty()) conn_.shared_.downloadGone(id_, this);
    }
    void push(std::string_view bytes) override {
      const std::size_t piece = conn_.shared_.options.downloadChunk;
      while (!bytes.empty()) {
        const std::size_t n = piece ? std::min(piece, bytes.size()) : bytes.size();
        conn_.writeChunk(bytes.substr(0, n));
        bytes.remove_prefix(n);
      }
    }
    void end() override {
      // The download was this connection's last use.
      conn_.write("0\r\n\r\n");
      conn_.closeAfterWrite_ = true;
    }

   private:
    H1Conn& conn_;
    std::string id_;
  };

  void readHeader() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    auto self = shared_from_this();
    http::async_read_header(*link_, buf_, *parser_, [self](boost::system::error_code ec, std::size_t) {
      if (ec) {
        self->close();
        return;
      }
      self->onRequest();
    });
  }

  void onRequest() {
    const auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg) req.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
    shared_.noteRequest(req, index_);
    const Route route = shared_.classify(req);
    const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
    if (route.status != 0) {
      // An unread body would be taken for the next request: close instead.
      respond(route.status, {}, !hasBody);
      if (!hasBody) readHeader();
      return;
    }
    switch (route.kind) {
      case Route::download: {
        auto down = std::make_shared<Download>(*this, route.id);
        if (const int status = shared_.openDownload(route.id, down)) {
          respond(status, {}, !hasBody);
          if (!hasBody) readHeader();
          return;
        }
        download_ = std::move(down);
        Headers extra;
        downloadHeaders(extra);
        startStream(extra);
        shared_.session(route.id).tunnel->attach(download_);
        watchClose();
        return;
      }
      case Route::packetPost: {
        if (parser_->content_length().value_or(0) > shared_.options.maxPostBytes) {
          respond(413, {}, false);
          return;
        }
        auto body = std::make_shared<std::string>();
        auto self = shared_from_this();
        readBody([self, body](std::string_view bytes) { body->append(bytes); },
                 [self, body, route] {
                   if (body->size() > self->shared_.options.maxPostBytes) {
                     self->respond(413, {}, false);
                     return;
                   }
                   self->respond(self->shared_.packetPost(route, std::move(*body)), {}, true);
                   self->readHeader();
                 });
        return;
      }
      case Route::streamUpPost: {
        auto tunnel = shared_.takeUpload(route.id);
        if (!tunnel) {
          respond(409, {}, !hasBody);
          if (!hasBody) readHeader();
          return;
        }
        startStream({{"x-accel-buffering", "no"}});
        if (!req.header("referer").empty()) armKeepAlive();
        auto self = shared_from_this();
        readBody([tunnel](std::string_view bytes) { tunnel->up(bytes); },
                 [self, tunnel] {
                   tunnel->upEnd();
                   self->keepAlive_.cancel();
                   self->write("0\r\n\r\n");
                   self->readHeader();
                 });
        return;
      }
      case Route::streamOne: {
        tunnel_ = shared_.newTunnel();
        download_ = std::make_shared<Download>(*this, std::string());
        Headers extra;
        downloadHeaders(extra);
        startStream(extra);
        tunnel_->attach(download_);
        auto tunnel = tunnel_;
        readBody([tunnel](std::string_view bytes) { tunnel->up(bytes); }, [tunnel] { tunnel->upEnd(); });
        return;
      }
    }
  }

  void readBody(std::function<void(std::string_view)> chunk, std::function<void()> done) {
    if (parser_->is_done()) {
      done();
      return;
    }
    parser_->get().body().data = body_.data();
    parser_->get().body().size = body_.size();
    auto self = shared_from_this();
    http::async_read_some(
        *link_, buf_, *parser_,
        [self, chunk = std::move(chunk), done = std::move(done)](boost::system::error_code ec, std::size_t) mutable {
          if (ec == http::error::need_buffer) ec = {};
          if (ec) {
            self->close();
            return;
          }
          const std::size_t got = self->body_.size() - self->parser_->get().body().size;
          if (got > 0) chunk(std::string_view(self->body_.data(), got));
          if (self->closed_) return;
          self->readBody(std::move(chunk), std::move(done));
        });
  }

  // After a GET nothing more may come on this connection but its close.
  void watchClose() {
    auto self = shared_from_this();
    link_->readSome(asio::buffer(body_), [self](boost::system::error_code, std::size_t) { self->close(); });
  }

  std::string head(int status, const Headers& extra, bool chunked, bool keepAlive) {
    http::response<http::empty_body> res(static_cast<http::status>(status), 11);
    Headers all;
    commonHeaders(shared_, all);
    all.insert(all.end(), extra.begin(), extra.end());
    for (const auto& [name, value] : all) res.set(name, value);
    if (chunked) {
      res.chunked(true);
    } else {
      res.content_length(0);
    }
    res.keep_alive(keepAlive);
    std::ostringstream out;
    out << res.base();
    return out.str();
  }

  void respond(int status, const Headers& extra, bool keepAlive) {
    write(head(status, extra, false, keepAlive));
    if (!keepAlive) closeAfterWrite_ = true;
  }

  void startStream(const Headers& extra) { write(head(200, extra, true, true)); }

  void armKeepAlive() {
    keepAlive_.expires_after(shared_.keepAliveDelay());
    auto self = shared_from_this();
    keepAlive_.async_wait([self](boost::system::error_code ec) {
      if (ec || self->closed_) return;
      self->writeChunk(self->shared_.keepAlivePadding());
      self->armKeepAlive();
    });
  }

  void writeChunk(std::string_view bytes) {
    char size[20];
    const auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
    std::string chunk(size, end);
    chunk += "\r\n";
    chunk += bytes;
    chunk += "\r\n";
    write(std::move(chunk));
  }

  void write(std::string bytes) {
    if (closed_) return;
    queue_ += bytes;
    writeNext();
  }

  void writeNext() {
    if (writing_ || closed_) return;
    if (queue_.empty()) {
      if (closeAfterWrite_) lingerClose();
      return;
    }
    writing_ = true;
    inFlight_ = std::exchange(queue_, {});
    auto self = shared_from_this();
    link_->writeAll(asio::buffer(inFlight_), [self](boost::system::error_code ec, std::size_t) {
      self->writing_ = false;
      if (ec) {
        self->close();
        return;
      }
      self->writeNext();
    });
  }

  // Closing with a request body still unread would reset the connection and
  // could take the answer with it: stop sending, drain, then close.
  void lingerClose() {
    if (lingering_) return;
    lingering_ = true;
    boost::system::error_code ignored;
    link_->stream().next_layer().shutdown(Tcp::socket::shutdown_send, ignored);
    drain();
  }

  void drain() {
    auto self = shared_from_this();
    link_->readSome(asio::buffer(body_), [self](boost::system::error_code ec, std::size_t) {
      if (ec || self->closed_) {
        self->close();
        return;
      }
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    keepAlive_.cancel();
    link_->close();
    if (tunnel_) tunnel_->close();
    download_.reset();
  }

  std::shared_ptr<h2test::Link> link_;
  Shared& shared_;
  int index_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, 16384> body_{};
  std::string queue_, inFlight_;
  bool writing_ = false;
  bool closeAfterWrite_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  std::shared_ptr<Downstream> download_;
  std::shared_ptr<Tunnel> tunnel_;  // stream-one's own
  asio::steady_timer keepAlive_;
};

// ---------------------------------------------------------------- HTTP/2

nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class H2Conn : public h2test::H2Session {
 public:
  H2Conn(std::shared_ptr<h2test::Link> link, Shared& shared, int index)
      : H2Session(std::move(link)), shared_(shared), index_(index) {}

 private:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  class Download : public Downstream {
   public:
    Download(H2Conn& conn, std::int32_t stream, std::string id) : conn_(conn), stream_(stream), id_(std::move(id)) {}
    ~Download() override {
      if (!id_.empty()) conn_.shared_.downloadGone(id_, this);
    }
    void push(std::string_view bytes) override { conn_.send(stream_, bytes, false); }
    void end() override { conn_.send(stream_, {}, true); }

   private:
    H2Conn& conn_;
    std::int32_t stream_;
    std::string id_;
  };

  struct Stream {
    Request req;
    Route route;
    bool answered = false;  // a final answer without a body went out
    std::string body;       // a packet-up POST's
    std::shared_ptr<Tunnel> upload;
    std::shared_ptr<Download> download;
    bool ownTunnel = false;  // stream-one's
    std::string out;
    bool outEnd = false;
    bool isDownload = false;
    std::unique_ptr<asio::steady_timer> keepAlive;
  };

  void onRequestHeader(std::int32_t id, std::string_view name, std::string_view value) override {
    Stream& st = streams_[id];
    if (name == ":method") st.req.method = value;
    if (name == ":path") st.req.target = value;
    st.req.headers.emplace_back(std::string(name), std::string(value));
  }

  void onRequest(std::int32_t id, bool endStream) override {
    Stream& st = streams_[id];
    st.req.h2 = true;
    if (st.req.header("host").empty()) st.req.headers.emplace_back("host", st.req.header(":authority"));
    shared_.noteRequest(st.req, index_);
    st.route = shared_.classify(st.req);
    if (st.route.status != 0) {
      answer(id, st, st.route.status);
      return;
    }
    switch (st.route.kind) {
      case Route::download: {
        auto down = std::make_shared<Download>(*this, id, st.route.id);
        if (const int status = shared_.openDownload(st.route.id, down)) {
          answer(id, st, status);
          return;
        }
        st.download = down;
        st.isDownload = true;
        Headers extra;
        downloadHeaders(extra);
        stream(id, extra);
        shared_.session(st.route.id).tunnel->attach(st.download);
        break;
      }
      case Route::packetPost: {
        const std::string length = st.req.header("content-length");
        if (!length.empty() && std::strtoull(length.c_str(), nullptr, 10) > shared_.options.maxPostBytes) {
          answer(id, st, 413);
          return;
        }
        break;
      }
      case Route::streamUpPost: {
        st.upload = shared_.takeUpload(st.route.id);
        if (!st.upload) {
          answer(id, st, 409);
          return;
        }
        stream(id, {{"x-accel-buffering", "no"}});
        if (!st.req.header("referer").empty()) {
          st.keepAlive = std::make_unique<asio::steady_timer>(link().get_executor());
          armKeepAlive(id, *st.keepAlive);
        }
        break;
      }
      case Route::streamOne: {
        st.upload = shared_.newTunnel();
        st.ownTunnel = true;
        st.download = std::make_shared<Download>(*this, id, std::string());
        st.isDownload = true;
        Headers extra;
        downloadHeaders(extra);
        stream(id, extra);
        st.upload->attach(st.download);
        break;
      }
    }
    if (endStream) onRequestEnd(id);
  }

  void onData(std::int32_t id, std::string_view data) override {
    const auto it = streams_.find(id);
    if (it == streams_.end() || it->second.answered) return;
    Stream& st = it->second;
    if (st.upload) {
      st.upload->up(data);
      return;
    }
    if (st.route.kind == Route::packetPost) {
      st.body.append(data);
      if (st.body.size() > shared_.options.maxPostBytes) answer(id, st, 413);
    }
  }

  void onRequestEnd(std::int32_t id) override {
    const auto it = streams_.find(id);
    if (it == streams_.end() || it->second.answered) return;
    Stream& st = it->second;
    if (st.route.kind == Route::packetPost) {
      answer(id, st, shared_.packetPost(st.route, std::move(st.body)));
    } else if (st.upload) {
      st.upload->upEnd();
      if (st.route.kind == Route::streamUpPost) {
        st.keepAlive.reset();
        send(id, {}, true);
      }
    }
  }

  void onStreamClose(std::int32_t id, std::uint32_t) override {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    if (it->second.ownTunnel) it->second.upload->close();
    streams_.erase(it);
  }

  void onClosed() override {
    for (auto& [id, st] : streams_) {
      if (st.ownTunnel) st.upload->close();
    }
    streams_.clear();
  }

  void answer(std::int32_t id, Stream& st, int status) {
    st.answered = true;
    Headers all;
    commonHeaders(shared_, all);
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva = {nv(kStatus, code)};
    for (const auto& [name, value] : all) nva.push_back(nv(name, value));
    nghttp2_submit_response(session(), id, nva.data(), nva.size(), nullptr);
    flush();
  }

  void stream(std::int32_t id, const Headers& extra) {
    Headers all;
    commonHeaders(shared_, all);
    all.insert(all.end(), extra.begin(), extra.end());
    const std::string code = "200";
    std::vector<nghttp2_nv> nva = {nv(kStatus, code)};
    for (const auto& [name, value] : all) nva.push_back(nv(name, value));
    const nghttp2_data_provider body = bodyProvider();
    nghttp2_submit_response(session(), id, nva.data(), nva.size(), &body);
    flush();
  }

  void send(std::int32_t id, std::string_view bytes, bool end) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    it->second.out.append(bytes);
    it->second.outEnd = it->second.outEnd || end;
    resume(id);
    flush();
  }

  void armKeepAlive(std::int32_t id, asio::steady_timer& timer) {
    timer.expires_after(shared_.keepAliveDelay());
    auto self = std::static_pointer_cast<H2Conn>(shared_from_this());
    timer.async_wait([self, id, &timer](boost::system::error_code ec) {
      if (ec) return;
      self->send(id, self->shared_.keepAlivePadding(), false);
      self->armKeepAlive(id, timer);
    });
  }

  ssize_t readBody(std::int32_t id, std::uint8_t* into, std::size_t length, std::uint32_t* flags) override {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& st = it->second;
    std::size_t n = std::min(length, st.out.size());
    if (st.isDownload && shared_.options.downloadChunk) n = std::min(n, shared_.options.downloadChunk);
    if (n > 0) {
      std::memcpy(into, st.out.data(), n);
      st.out.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (st.outEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  static inline const std::string kStatus = ":status";
  Shared& shared_;
  int index_;
  std::map<std::int32_t, Stream> streams_;
};

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads until the first bytes tell h2c's preface from an HTTP/1.1 request.
class Sniffer : public std::enable_shared_from_this<Sniffer> {
 public:
  Sniffer(std::shared_ptr<h2test::Link> link, std::function<void(std::shared_ptr<h2test::Link>, bool, std::string)> go)
      : link_(std::move(link)), go_(std::move(go)) {}

  void next() {
    auto self = shared_from_this();
    link_->readSome(asio::buffer(buf_), [self](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        self->link_->close();
        return;
      }
      self->seen_.append(self->buf_.data(), n);
      const std::size_t common = std::min(self->seen_.size(), kPreface.size());
      const bool h2 = self->seen_.compare(0, common, kPreface.substr(0, common)) == 0;
      if (h2 && self->seen_.size() < kPreface.size()) {
        self->next();
        return;
      }
      self->go_(self->link_, h2, std::move(self->seen_));
    });
  }

 private:
  std::shared_ptr<h2test::Link> link_;
  std::function<void(std::shared_ptr<h2test::Link>, bool, std::string)> go_;
  std::array<char, 4096> buf_{};
  std::string seen_;
};

bool parseBackend(const std::string& text, Tcp::endpoint& out) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  unsigned port = 0;
  const std::string digits = text.substr(colon + 1);
  const auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec || perr != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return false;
  out = Tcp::endpoint(address, static_cast<std::uint16_t>(port));
  return true;
}

}  // namespace

struct Server::Impl : h2test::Listener {
  explicit Impl(Options options) : shared(std::move(options)) { shared.io = &io(); }
  ~Impl() override { stopListening(); }

  void onAccept(std::shared_ptr<h2test::Link> link) override {
    if (link->tls()) {
      serve(std::move(link), link->alpn() == "h2", {});
      return;
    }
    auto sniffer =
        std::make_shared<Sniffer>(std::move(link), [this](std::shared_ptr<h2test::Link> l, bool h2, std::string seen) {
          serve(std::move(l), h2, std::move(seen));
        });
    sniffer->next();
  }

  void serve(std::shared_ptr<h2test::Link> link, bool h2, std::string seen) {
    const int index = shared.newConnection(h2);
    if (h2) {
      auto conn = std::make_shared<H2Conn>(std::move(link), shared, index);
      conn->start({{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 250}}, seen);
    } else {
      std::make_shared<H1Conn>(std::move(link), shared, index)->start(seen);
    }
  }

  void onStop() override { shared.closeAll(); }

  Shared shared;
};

Server::Server(Options options) {
  options.path = normalisePath(options.path);
  impl_ = std::make_unique<Impl>(std::move(options));
}

Server::~Server() {
  stop();
}

std::uint16_t Server::start() {
  const Options& o = impl_->shared.options;
  if (!o.backend.empty()) {
    Tcp::endpoint at;
    if (!parseBackend(o.backend, at)) return 0;
    impl_->shared.backend = at;
  }
  std::unique_ptr<asio::ssl::context> tls;
  if (!o.certPem.empty() || !o.keyPem.empty()) {
    tls = h2test::makeTlsContext(o.certPem, o.keyPem, {"h2", "http/1.1"});
    if (!tls) return 0;
  }
  return impl_->startListening(o.listen, o.port, std::move(tls));
}

void Server::stop() {
  impl_->stopListening();
}

Stats Server::stats() const {
  std::lock_guard guard(impl_->shared.lock);
  return impl_->shared.stats;
}

Request Server::lastRequest() const {
  std::lock_guard guard(impl_->shared.lock);
  return impl_->shared.last;
}

}  // namespace xhttp_peer
