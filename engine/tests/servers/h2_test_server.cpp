/*
 * Turns accepted sockets into HTTP/2 server sessions, all on the listener's one io thread. The
 * listener binds, accepts, runs the TLS handshake when it has a context, and hands the finished
 * link to the subclass. Input then travels from a read through `feed` into nghttp2, whose static
 * callbacks forward to the session's virtual hooks; output travels from nghttp2 through `flush`
 * into one buffer and one write at a time. Pending reads and writes hold a shared pointer to their
 * session, while the listener keeps weak pointers to the links, so closing the sockets is what
 * lets everything end.
 */
#include "h2_test_server.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>

namespace h2test {

// The current flags are read first so that adding FD_CLOEXEC leaves the others as they were.
void keepFromChildren(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

namespace {

// A plain link still carries an ssl::stream (one byte-stream type for both);
// this context is never used for a handshake.
asio::ssl::context& unusedContext() {
  // Built on first use and then shared by every plain link, since the stream's constructor needs
  // some context to refer to.
  static asio::ssl::context ctx(asio::ssl::context::tls_server);
  return ctx;
}

}  // namespace

// `tls_` is fixed here and decides on every later read and write whether bytes pass through the
// TLS layer or go straight to the socket.
Link::Link(Tcp::socket socket, asio::ssl::context* tls)
    : stream_(std::move(socket), tls ? *tls : unusedContext()), tls_(tls != nullptr) {}

std::string Link::alpn() const {
  if (!tls_) return {};
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  // The cast is needed because `native_handle` is not const. OpenSSL hands back a pointer into its
  // own memory, and a length of 0 when nothing was negotiated, so the name is copied out.
  SSL_get0_alpn_selected(const_cast<asio::ssl::stream<Tcp::socket>&>(stream_).native_handle(), &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Completes with whatever has arrived, not with a full buffer; the memory behind `into` has to
// outlive the call until `done` runs.
void Link::readSome(asio::mutable_buffer into, ReadHandler done) {
  if (tls_) {
    stream_.async_read_some(into, std::move(done));
  } else {
    stream_.next_layer().async_read_some(into, std::move(done));
  }
}

// Repeats partial writes until all of `from` is out or an error comes. A second call before `done`
// would interleave its bytes with the first, so callers keep one write in flight.
void Link::writeAll(asio::const_buffer from, ReadHandler done) {
  if (tls_) {
    asio::async_write(stream_, from, std::move(done));
  } else {
    asio::async_write(stream_.next_layer(), from, std::move(done));
  }
}

// Works on the TCP socket under the TLS layer, so no TLS closing alert is sent. Errors are dropped
// because the peer may have gone already or the socket may be closed twice.
void Link::close() {
  boost::system::error_code ignored;
  stream_.next_layer().shutdown(Tcp::socket::shutdown_both, ignored);
  stream_.next_layer().close(ignored);
}

namespace {

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void* arg) {
  const auto& wire = *static_cast<const std::string*>(arg);
  // SSL_select_next_proto takes the server's list first: its order wins.
  unsigned char* chosen = nullptr;
  // No protocol in common ends the handshake with a fatal alert. A client that sends no ALPN at
  // all never gets here: its handshake goes on and `alpn()` is empty.
  if (SSL_select_next_proto(&chosen, outLen, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()), in, inLen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// Gives null when the certificate chain or the private key cannot be loaded.
std::unique_ptr<asio::ssl::context> makeTlsContext(const std::string& certPem, const std::string& keyPem,
                                                   std::vector<std::string> alpn) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain(asio::buffer(certPem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem, ec);
  if (ec) return nullptr;
  // The wire form lives as long as the context: it is the callback's argument.
  auto* wire = new std::string;
  for (const auto& name : alpn) {
    // ALPN's wire form puts a one-byte length before each name: "h2" and "http/1.1" become 1 + 2 +
    // 1 + 8 = 12 bytes. A name therefore has to be 1 to 255 bytes long.
    wire->push_back(static_cast<char>(name.size()));
    *wire += name;
  }
  SSL_CTX* native = ctx->native_handle();
  // The slot is registered once per process, and each context stores its own string in it. OpenSSL
  // runs the lambda when a context is freed, which is what deletes `wire`.
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  SSL_CTX_set_ex_data(native, index, wire);
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, wire);
  return ctx;
}

// The subclass part is already destroyed here, so a subclass whose hooks may still run has to call
// `stopListening` in its own destructor; this call then returns at once.
Listener::~Listener() {
  stopListening();
}

std::uint16_t Listener::startListening(const std::string& ip, std::uint16_t port,
                                       std::unique_ptr<asio::ssl::context> tls) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(ip, ec);
  if (ec) return 0;
  auto acceptor = std::make_unique<Tcp::acceptor>(io_);
  const Tcp::endpoint at(address, port);
  acceptor->open(at.protocol(), ec);
  if (!ec) keepFromChildren(acceptor->native_handle());
  // Each step runs only if the one before it worked. The address-reuse option has to come before
  // `bind` to have an effect on it.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  const std::uint16_t bound = acceptor->local_endpoint().port();
  // Members are set only after every step has succeeded, so a failed start leaves no thread and
  // nothing for `stopListening` to undo.
  acceptor_ = std::move(acceptor);
  tls_ = std::move(tls);
  // The first accept is queued before the thread starts; without pending work `io_.run()` would
  // return immediately.
  acceptNext();
  thread_ = std::thread([this] {
    io_.run();
    // Lets `stopListening` wait with a time limit, which joining a thread cannot do. A promise is
    // fulfilled once, so a listener serves one start and one stop.
    ran_.set_value();
  });
  return bound;
}

void Listener::stopListening() {
  // Covers both a listener that never started and one already stopped.
  if (!thread_.joinable()) return;
  // Closing on the io thread: the handlers own the sessions, and they all
  // finish once their sockets are gone.
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    for (auto& weak : links_) {
      if (auto link = weak.lock()) link->close();
    }
    links_.clear();
    onStop();
  });
  // Every handler ends once its socket or timer is gone; a straggler must
  // not hang the test, and its handler is destroyed with the io_context.
  if (ran_.get_future().wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_.stop();
  thread_.join();
}

void Listener::acceptNext() {
  acceptor_->async_accept([this](boost::system::error_code ec, Tcp::socket socket) {
    if (ec) return;  // closed by stopListening
    keepFromChildren(socket.native_handle());
    auto link = std::make_shared<Link>(std::move(socket), tls_.get());
    // Links whose sessions have ended are swept on each accept, so the list does not grow with
    // every connection ever made.
    std::erase_if(links_, [](const std::weak_ptr<Link>& weak) { return weak.expired(); });
    // Recorded before the handshake, so that stopping also closes a connection stuck in the middle
    // of one.
    links_.push_back(link);
    // The next accept is armed before the handshake, so a slow client does not hold up the others.
    acceptNext();
    if (!link->tls()) {
      onAccept(std::move(link));
      return;
    }
    link->stream().async_handshake(asio::ssl::stream_base::server, [this, link](boost::system::error_code handshake) {
      if (handshake) {
        link->close();
        return;
      }
      onAccept(link);
    });
  });
}

H2Session::H2Session(std::shared_ptr<Link> link) : link_(std::move(link)), readBuf_(32 * 1024) {}

// nghttp2 ignores a null session, which is what is left if `start` was never called.
H2Session::~H2Session() {
  nghttp2_session_del(session_);
}

// The session must already be owned by a shared_ptr, because reading and writing take
// `shared_from_this`. The settings are queued before `already` is fed, so they precede any answer
// to those bytes.
void H2Session::start(const std::vector<nghttp2_settings_entry>& settings, std::string_view already) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeaderCb);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecvCb);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSendCb);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataCb);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamCloseCb);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  if (manualWindow()) nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  // The session has copied the options and callbacks, so both can go right away.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  if (!already.empty()) feed(already);
  if (closed_) return;
  flush();
  readNext();
}

// The captured pointer keeps the session alive while the read is pending. The next read starts
// only after the bytes of this one were consumed, so `readBuf_` is never overwritten in use.
void H2Session::readNext() {
  auto self = shared_from_this();
  link_->readSome(asio::buffer(readBuf_), [self](boost::system::error_code ec, std::size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->shut();
      return;
    }
    self->feed(std::string_view(reinterpret_cast<const char*>(self->readBuf_.data()), n));
    if (self->closed_) return;
    self->flush();
    self->readNext();
  });
}

void H2Session::feed(std::string_view bytes) {
  // While this is set, a `flush` called from a hook returns without doing anything; the caller of
  // `feed` flushes afterwards.
  inSession_ = true;
  const ssize_t used =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  inSession_ = false;
  if (used < 0) {
    // nghttp2 has queued its GOAWAY; write it and go.
    closeAfterFlush_ = true;
    flush();
  }
}

void H2Session::flush() {
  // nghttp2 must not be re-entered from its own callbacks; whoever called
  // into it flushes when it returns.
  if (closed_ || writing_ || inSession_) return;
  for (;;) {
    const std::uint8_t* data = nullptr;
    inSession_ = true;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    inSession_ = false;
    if (n < 0) {
      shut();
      return;
    }
    if (n == 0) break;
    // nghttp2's pointer is valid only until the next call into the session, so the bytes are
    // copied. The limit is checked after appending and may be passed by one piece; the rest
    // follows when this write completes.
    writeBuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    if (writeBuf_.size() >= 256 * 1024) break;
  }
  if (writeBuf_.empty()) {
    if (closeAfterFlush_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) shut();
    return;
  }
  // From here until completion the buffer belongs to the write. Other calls to `flush` return
  // early, and the completion handler calls it again to pick up what they left queued.
  writing_ = true;
  auto self = shared_from_this();
  link_->writeAll(asio::buffer(writeBuf_), [self](boost::system::error_code ec, std::size_t) {
    self->writing_ = false;
    self->writeBuf_.clear();
    if (ec) {
      self->shut();
      return;
    }
    self->flush();
  });
}

void H2Session::shut() {
  if (closed_) return;
  // Set before anything else so that a hook or handler that comes back here finds the session
  // already closed and `onClosed` runs once.
  closed_ = true;
  link_->close();
  onClosed();
}

nghttp2_data_provider H2Session::bodyProvider() {
  nghttp2_data_provider provider{};
  provider.read_callback = readCb;
  return provider;
}

void H2Session::resume(std::int32_t stream) {
  // The stream may have closed since its body was deferred, hence the lookup.
  if (nghttp2_session_find_stream(session_, stream)) nghttp2_session_resume_data(session_, stream);
}

int H2Session::onHeaderCb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                          const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) {
  // Trailers are filtered out, so the hook sees request headers only.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  static_cast<H2Session*>(ud)->onRequestHeader(frame->hd.stream_id,
                                               std::string_view(reinterpret_cast<const char*>(name), namelen),
                                               std::string_view(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int H2Session::onFrameRecvCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<H2Session*>(ud);
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // A request without a body is reported through `end` alone; `onRequestEnd` is kept for
        // streams that end later, by a DATA frame or by trailers.
        self->onRequest(frame->hd.stream_id, end);
      } else if (end) {
        self->onRequestEnd(frame->hd.stream_id);  // trailers
      }
      break;
    case NGHTTP2_DATA:
      if (end) self->onRequestEnd(frame->hd.stream_id);
      break;
    case NGHTTP2_PING:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) self->onPing();
      break;
    default:
      break;
  }
  return 0;
}

int H2Session::onFrameSendCb(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  static_cast<H2Session*>(ud)->onFrameSent(*frame);
  return 0;
}

int H2Session::onDataCb(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t len,
                        void* ud) {
  static_cast<H2Session*>(ud)->onData(stream, std::string_view(reinterpret_cast<const char*>(data), len));
  return 0;
}

int H2Session::onStreamCloseCb(nghttp2_session*, std::int32_t stream, std::uint32_t error, void* ud) {
  static_cast<H2Session*>(ud)->onStreamClose(stream, error);
  return 0;
}

ssize_t H2Session::readCb(nghttp2_session*, std::int32_t stream, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source*, void* ud) {
  return static_cast<H2Session*>(ud)->readBody(stream, buf, length, flags);
}

}  // namespace h2test
