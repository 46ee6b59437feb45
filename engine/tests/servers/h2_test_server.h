#pragma once

// What the tests' HTTP/2 servers share (the gun fault server and the XHTTP
// server): a loopback listener on a thread of its own, TLS with ALPN or
// plain TCP under one byte-stream type, and an nghttp2 server session pumped
// over it. Everything of one server runs on its one io thread, so the
// subclasses' handlers need no locks of their own; only what a test reads
// from its own thread (counters) is atomic or locked.

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace h2test {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

/// Marks `fd` close-on-exec: a test that starts client programs while the
/// server runs in its process must not hand them the server's sockets (a
/// copy in a child keeps a connection open after the server closes it).
void keepFromChildren(int fd);

/// An accepted connection: TCP, or TLS over it once the handshake is done.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(Tcp::socket socket, asio::ssl::context* tls);

  bool tls() const { return tls_; }
  /// The protocol ALPN chose; empty without TLS or without ALPN.
  std::string alpn() const;

  using ReadHandler = std::function<void(boost::system::error_code, std::size_t)>;
  void readSome(asio::mutable_buffer into, ReadHandler done);
  void writeAll(asio::const_buffer from, ReadHandler done);
  /// Closes the socket; handlers still in flight see an error.
  void close();

  asio::ssl::stream<Tcp::socket>& stream() { return stream_; }

  // Beast reads HTTP/1.1 through these, TLS or not.
  using executor_type = Tcp::socket::executor_type;
  executor_type get_executor() { return stream_.next_layer().get_executor(); }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      stream_.async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      stream_.next_layer().async_read_some(buffers, std::forward<Handler>(handler));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      stream_.async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      stream_.next_layer().async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

 private:
  asio::ssl::stream<Tcp::socket> stream_;
  bool tls_;
};

/// A server context that offers `alpn` (in its order of preference) and
/// picks the first of them the client also offers; PEM text in.
std::unique_ptr<asio::ssl::context> makeTlsContext(const std::string& certPem, const std::string& keyPem,
                                                   std::vector<std::string> alpn);

/// Accepts on a loopback address and runs its io_context on one thread.
class Listener {
 public:
  Listener() = default;
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Binds and starts the thread; the bound port, 0 on failure. With
  /// `tls` the handshake runs before `onAccept`.
  std::uint16_t startListening(const std::string& ip, std::uint16_t port, std::unique_ptr<asio::ssl::context> tls);
  /// Closes every connection and joins the thread; safe twice.
  void stopListening();

  asio::io_context& io() { return io_; }

 protected:
  /// A new connection, on the io thread.
  virtual void onAccept(std::shared_ptr<Link> link) = 0;
  /// On the io thread as the server stops, after every link is closed:
  /// cancel timers here so the thread can end.
  virtual void onStop() {}

 private:
  void acceptNext();

  asio::io_context io_;
  std::unique_ptr<Tcp::acceptor> acceptor_;
  std::unique_ptr<asio::ssl::context> tls_;
  std::vector<std::weak_ptr<Link>> links_;
  std::promise<void> ran_;
  std::thread thread_;
};

/// One nghttp2 server session over a Link. A subclass answers requests from
/// the hooks, on the io thread; `flush` after anything it submits.
class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Link> link);
  virtual ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  /// Sends `settings`, feeds `already` (bytes read before the session knew
  /// it was HTTP/2) and starts reading.
  void start(const std::vector<nghttp2_settings_entry>& settings, std::string_view already = {});
  /// Writes whatever the session has to send; reads go on meanwhile.
  void flush();
  /// Drops the connection once what is queued now has been written.
  void closeAfterFlush() { closeAfterFlush_ = true; }

  nghttp2_session* session() const { return session_; }

 protected:
  /// Leave window updates to the subclass (nghttp2_session_consume).
  virtual bool manualWindow() const { return false; }

  virtual void onRequestHeader(std::int32_t stream, std::string_view name, std::string_view value) = 0;
  /// The request's headers are complete; `endStream` when it has no body.
  virtual void onRequest(std::int32_t stream, bool endStream) = 0;
  virtual void onData(std::int32_t stream, std::string_view data) = 0;
  /// The client half-closed the stream.
  virtual void onRequestEnd(std::int32_t stream) = 0;
  virtual void onStreamClose(std::int32_t stream, std::uint32_t error) = 0;
  virtual void onPing() {}
  virtual void onFrameSent(const nghttp2_frame&) {}
  virtual void onClosed() {}

  /// A data provider that calls `readBody`.
  nghttp2_data_provider bodyProvider();
  /// Copies at most `length` bytes of `stream`'s body into `into`; returns
  /// the count, NGHTTP2_ERR_DEFERRED to wait for `resume`, or 0 with
  /// `*flags` |= NGHTTP2_DATA_FLAG_EOF at the end.
  virtual ssize_t readBody(std::int32_t stream, std::uint8_t* into, std::size_t length, std::uint32_t* flags) = 0;
  void resume(std::int32_t stream);

  Link& link() { return *link_; }

 private:
  static int onHeaderCb(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                        std::size_t, std::uint8_t, void*);
  static int onFrameRecvCb(nghttp2_session*, const nghttp2_frame*, void*);
  static int onFrameSendCb(nghttp2_session*, const nghttp2_frame*, void*);
  static int onDataCb(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int onStreamCloseCb(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t readCb(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                        nghttp2_data_source*, void*);

  void readNext();
  void feed(std::string_view bytes);
  void shut();

  std::shared_ptr<Link> link_;
  nghttp2_session* session_ = nullptr;
  std::vector<std::uint8_t> readBuf_;
  std::string writeBuf_;
  bool writing_ = false;
  bool inSession_ = false;
  bool closeAfterFlush_ = false;
  bool closed_ = false;
};

}  // namespace h2test
