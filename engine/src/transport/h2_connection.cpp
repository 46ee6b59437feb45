#include "transport/h2_connection.h"

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>

#include "net/signal.h"

namespace korvid::engine::transport {

using namespace net;

namespace {

// A writer waits while this much of its stream's body is still queued.
constexpr std::size_t kQueuedMax = 1u << 20;
// Bytes gathered from nghttp2 before one write to the transport.
constexpr std::size_t kWriteBatch = 64 * 1024;
// What one response may carry in headers, its 1xx heads and trailers
// included. HPACK lets a server repeat a large indexed header with one byte
// each, so the cap is on what is decoded, not on what came over the wire.
constexpr std::uint32_t kHeaderListMax = 64 * 1024;
constexpr std::size_t kHeaderCountMax = 256;

using SysError = boost::system::system_error;

// One request's state; the connection keeps it until nghttp2 closes the
// stream, the Stream object for as long as it lives.
struct StreamState {
  explicit StreamState(const asio::any_io_executor& ex) : changed(ex) {}
  std::int32_t id = -1;
  // The request body not yet taken by nghttp2, from `outAt`.
  std::string out;
  std::size_t outAt = 0;
  bool outEnd = false, deferred = false;
  H2Head head;
  bool headDone = false;
  HeaderList trailers;
  // Decoded header bytes (as RFC 7541 counts them) and fields so far.
  std::size_t headerBytes = 0, headerCount = 0;
  std::string in;
  std::size_t inAt = 0;
  bool ended = false;      // the server ended its side
  bool closed = false;     // nghttp2 is done with the stream
  bool reset = false;      // ended by RST_STREAM or the connection's end
  bool abandoned = false;  // nobody reads any more
  Signal changed;

  std::size_t queued() const { return out.size() - outAt; }
};

class Connection;

class RequestStream final : public H2Stream {
 public:
  RequestStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s);
  ~RequestStream() override;
  awaitable<std::size_t> read(std::span<char> buf) override;
  awaitable<void> write(std::span<const char> data) override;
  awaitable<void> shutdownWrite() override;
  // No TCP of its own: a socket never opened, harmless to close.
  tcp::socket& socket() override { return none_; }
  void close() override;
  awaitable<H2Head> response() override;
  const H2Head& head() const override { return s_->head; }
  const HeaderList& trailers() const override { return s_->trailers; }

 private:
  void check();
  std::shared_ptr<Connection> c_;
  std::shared_ptr<StreamState> s_;
  tcp::socket none_;
};

class Connection final : public H2Connection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(StreamPtr io, H2Options o)
      : io_(std::move(io)),
        options_(o),
        wake_(io_->socket().get_executor()),
        pingTimer_(io_->socket().get_executor()) {}

  ~Connection() override {
    if (session_) nghttp2_session_del(session_);
  }

  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // The window opens as the reader takes bytes, so a slow reader slows the
    // server instead of filling our memory.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.streamWindow},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHeaderListMax}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<std::int32_t>(options_.connectionWindow));
    auto self = shared_from_this();
    asio::co_spawn(wake_.executor(), readLoop(self), asio::detached);
    asio::co_spawn(wake_.executor(), writeLoop(self), asio::detached);
    if (options_.pingInterval.count() > 0) asio::co_spawn(wake_.executor(), pingLoop(self), asio::detached);
    return true;
  }

  Result<std::unique_ptr<H2Stream>> open(const HeaderList& headers, bool body) override {
    if (!usable()) return std::unexpected(Error{"http/2: " + failure()});
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size());
    for (const auto& [name, value] : headers) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                               value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    auto state = std::make_shared<StreamState>(wake_.executor());
    nghttp2_data_provider provider{};
    provider.source.ptr = state.get();
    provider.read_callback = onReadBody;
    std::int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, state.get());
    if (id < 0) {
      // Stream ids run out after about a billion requests: time for another.
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) exhausted_ = true;
      return std::unexpected(Error{std::string("http/2: ") + nghttp2_strerror(id)});
    }
    state->id = id;
    state->outEnd = !body;
    streams_[id] = state;
    wake();
    return std::make_unique<RequestStream>(shared_from_this(), std::move(state));
  }

  bool usable() const override { return !failed_ && !goaway_ && !exhausted_; }
  std::size_t activeStreams() const override { return streams_.size(); }
  std::string failure() const override {
    if (!why_.empty()) return why_;
    return goaway_ ? "the server is closing the connection (GOAWAY)" : "the connection is closed";
  }
  void close() override { fail("the connection was closed"); }

  // For the streams.
  void wake() { wake_.notify(); }
  void consumed(const StreamState& s, std::size_t n) {
    if (!failed_ && n > 0) {
      nghttp2_session_consume(session_, s.id, n);
      wake();
    }
  }
  void resume(StreamState& s) {
    if (failed_ || !s.deferred || s.closed) return;
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
    wake();
  }
  void reset(StreamState& s, std::uint32_t code) {
    if (failed_ || s.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
    wake();
  }
  void abandon(StreamState& s) {
    s.abandoned = true;
    if (!failed_) {
      // What the reader never took still counts against the connection's window.
      std::size_t unread = s.in.size() - s.inAt;
      if (unread > 0) nghttp2_session_consume_connection(session_, unread);
      wake();
    }
    s.in.clear();
    s.inAt = 0;
  }
  bool failed() const { return failed_; }

 private:
  // `self` keeps the connection alive while the loop runs.
  awaitable<void> readLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
    std::vector<char> buf(64 * 1024);
    try {
      for (;;) {
        std::size_t n = co_await io_->read(buf);
        if (n == 0) {
          fail(goaway_ ? "the server closed the connection after GOAWAY" : "the server closed the connection");
          break;
        }
        lastHeard_ = Clock::now();
        auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), n);
        if (used < 0) {
          fail(std::string("the server broke the protocol: ") + nghttp2_strerror(static_cast<int>(used)));
          break;
        }
        wake();
        if (finished()) break;
      }
    } catch (const SysError& e) {
      fail(e.code().message());
    }
  }

  awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
    std::string batch;
    try {
      while (!failed_) {
        batch.clear();
        for (;;) {
          const std::uint8_t* data = nullptr;
          auto n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            fail(std::string("http/2: ") + nghttp2_strerror(static_cast<int>(n)));
            co_return;
          }
          if (n == 0) break;
          batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
          if (batch.size() >= kWriteBatch) break;
        }
        if (!batch.empty()) {
          co_await io_->write(batch);
          continue;
        }
        if (finished()) {
          fail("");
          co_return;
        }
        co_await wake_.wait();
      }
    } catch (const SysError& e) {
      fail(e.code().message());
    }
  }

  awaitable<void> pingLoop([[maybe_unused]] std::shared_ptr<Connection> self) {
    boost::system::error_code ec;
    while (!failed_) {
      pingTimer_.expires_after(options_.pingInterval);
      co_await pingTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (failed_) co_return;
      if (Clock::now() - lastHeard_ < options_.pingInterval) continue;
      auto asked = Clock::now();
      nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
      wake();
      pingTimer_.expires_after(options_.pingTimeout);
      co_await pingTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (failed_) co_return;
      if (lastHeard_ < asked) fail("the server did not answer a keep-alive ping");
    }
  }

  // Both sides are done: after GOAWAY once the last stream closed.
  bool finished() const { return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_); }

  void fail(std::string why) {
    if (failed_) return;
    failed_ = true;
    if (why_.empty()) why_ = why.empty() ? "the connection is closed" : std::move(why);
    for (auto& [id, s] : streams_) {
      if (!s->ended) s->reset = true;
      s->closed = true;
      s->changed.notify();
    }
    streams_.clear();
    io_->close();
    pingTimer_.cancel();
    wake_.notify();
  }

  static Connection& of(void* ud) { return *static_cast<Connection*>(ud); }

  static StreamState* stateOf(nghttp2_session* session, std::int32_t id) {
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamState* s = stateOf(session, frame->hd.stream_id);
    if (!s) return 0;
    s->headerBytes += namelen + valuelen + 32;
    if (s->headerBytes > kHeaderListMax || ++s->headerCount > kHeaderCountMax) {
      // nghttp2 resets this stream alone; the connection's others go on.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      if (n == ":status") {
        s->head.status = std::atoi(v.c_str());
        s->head.headers.clear();  // a 1xx head goes before the real one
      } else {
        s->head.headers.emplace_back(std::move(n), std::move(v));
      }
    } else if (frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      s->trailers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }

  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
    auto& c = of(ud);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      c.goaway_ = true;
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    StreamState* s = stateOf(session, frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE && s->head.status >= 200) {
      s->headDone = true;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->ended = true;
    s->changed.notify();
    return 0;
  }

  static int onData(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void*) {
    StreamState* s = stateOf(session, id);
    if (!s || s->abandoned) {
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    if (s->inAt > 0 && s->inAt == s->in.size()) {
      s->in.clear();
      s->inAt = 0;
    }
    s->in.append(reinterpret_cast<const char*>(data), len);
    s->changed.notify();
    return 0;
  }

  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
    auto& c = of(ud);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    s.closed = true;
    s.reset = !s.ended;
    s.changed.notify();
    c.streams_.erase(it);
    return 0;
  }

  static ssize_t onReadBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto& s = *static_cast<StreamState*>(source->ptr);
    std::size_t n = std::min(length, s.queued());
    if (n == 0 && !s.outEnd) {
      s.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    std::memcpy(buf, s.out.data() + s.outAt, n);
    s.outAt += n;
    if (s.outAt == s.out.size()) {
      s.out.clear();
      s.outAt = 0;
      if (s.outEnd) *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (s.outAt >= kQueuedMax) {
      s.out.erase(0, s.outAt);
      s.outAt = 0;
    }
    s.changed.notify();
    return static_cast<ssize_t>(n);
  }

  StreamPtr io_;
  H2Options options_;
  nghttp2_session* session_ = nullptr;
  Signal wake_;
  asio::steady_timer pingTimer_;
  Clock::time_point lastHeard_ = Clock::now();
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  bool failed_ = false, goaway_ = false, exhausted_ = false;
  std::string why_;
};

RequestStream::RequestStream(std::shared_ptr<Connection> c, std::shared_ptr<StreamState> s)
    : c_(std::move(c)), s_(std::move(s)), none_(s_->changed.executor()) {}

RequestStream::~RequestStream() {
  // A stream dropped before both sides ended is cancelled, not left open.
  if (!s_->closed) c_->reset(*s_, NGHTTP2_CANCEL);
  c_->abandon(*s_);
}

void RequestStream::close() {
  if (!s_->closed) c_->reset(*s_, NGHTTP2_CANCEL);
  s_->reset = true;
  s_->abandoned = true;
  s_->changed.notify();
}

void RequestStream::check() {
  if (s_->abandoned) throw SysError(asio::error::operation_aborted);
  if (s_->reset) throw SysError(asio::error::connection_reset);
}

awaitable<H2Head> RequestStream::response() {
  while (!s_->headDone) {
    check();
    if (s_->closed) throw SysError(asio::error::connection_reset);
    co_await s_->changed.wait();
  }
  co_return s_->head;
}

awaitable<std::size_t> RequestStream::read(std::span<char> buf) {
  for (;;) {
    auto& s = *s_;
    if (s.inAt < s.in.size()) {
      std::size_t n = std::min(buf.size(), s.in.size() - s.inAt);
      std::memcpy(buf.data(), s.in.data() + s.inAt, n);
      s.inAt += n;
      if (s.inAt == s.in.size()) {
        s.in.clear();
        s.inAt = 0;
      }
      c_->consumed(s, n);
      co_return n;
    }
    if (s.ended) co_return 0;
    check();
    if (s.closed) co_return 0;
    co_await s.changed.wait();
  }
}

awaitable<void> RequestStream::write(std::span<const char> data) {
  auto& s = *s_;
  while (s.queued() >= kQueuedMax) {
    check();
    if (s.closed) throw SysError(asio::error::broken_pipe);
    co_await s.changed.wait();
  }
  check();
  if (s.closed || s.outEnd) throw SysError(asio::error::broken_pipe);
  if (data.empty()) co_return;
  s.out.append(data.data(), data.size());
  c_->resume(s);
  c_->wake();
}

awaitable<void> RequestStream::shutdownWrite() {
  auto& s = *s_;
  if (s.outEnd || s.closed) co_return;
  s.outEnd = true;
  c_->resume(s);
  c_->wake();
  co_return;
}

}  // namespace

std::string H2Head::get(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

std::shared_ptr<H2Connection> h2Connect(StreamPtr io, H2Options options) {
  auto c = std::make_shared<Connection>(std::move(io), options);
  if (!c->start()) return nullptr;
  return c;
}

}  // namespace korvid::engine::transport
