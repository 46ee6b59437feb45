#include "transport/transport.h"

#include <cstring>

#include "crypto/crypto.h"
#include "transport/browser_tls.h"
#include "transport/reality_client.h"
#include "transport/tls_stream.h"
#include "transport/ws_frame.h"

namespace korvid::engine::transport {

using namespace net;

namespace {

// Tested only after the search for the blank line: with exactly 16384 bytes one more read of up to
// 2048 follows, so a head ending within 18432 bytes can still pass.
constexpr std::size_t kMaxHead = 16384;

// Reads an HTTP response head; the bytes after the blank line are returned
// in `rest`.
awaitable<bool> readHead(Stream& s, std::string& head, std::string& rest) {
  std::string buf;
  std::array<char, 2048> chunk;
  for (;;) {
    // Searches the whole buffer again after every read, so a blank line split across two reads is
    // found.
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The head keeps the line break of its last header: for "A\r\n\r\nB" `end` is 1, the head is
      // "A\r\n" and the rest is "B".
      head = buf.substr(0, end + 2);
      rest = buf.substr(end + 4);
      co_return true;
    }
    if (buf.size() > kMaxHead) co_return false;
    std::size_t n = co_await s.read(chunk);
    if (n == 0) co_return false;
    buf.append(chunk.data(), n);
  }
}

// Carries bytes as WebSocket frames. The upgrade is put off until the first read or write, so that
// a first write can send its opening bytes inside the request. `state_` makes the two sides share
// that one handshake, and `gate_` keeps their frames whole.
class WsStream final : public LayeredStream {
 public:
  WsStream(StreamPtr inner, std::string host, std::string path, std::size_t ed)
      : LayeredStream(std::move(inner)),
        host_(std::move(host)),
        path_(std::move(path)),
        ed_(ed),
        opened_(inner_->socket().get_executor()) {}

  awaitable<std::size_t> read(std::span<char> buf) override {
    if (state_ != Open::done) {
      if (state_ == Open::none)
        co_await handshake({});
      else
        co_await waitOpen();
    }
    for (;;) {
      if (closed_) co_return 0;
      if (left_ > 0) {
        if (!in_.empty()) {
          // With 3000 bytes buffered of a 10000-byte payload and a 4096-byte `buf`, this read
          // returns 3000 and leaves `left_` at 7000; the next ones bypass `in_` and ask for at
          // most 4096.
          std::size_t n = std::min({buf.size(), in_.size(), static_cast<std::size_t>(left_)});
          std::memcpy(buf.data(), in_.data(), n);
          in_.erase(0, n);
          left_ -= n;
          co_return n;
        }
        // Payload straight into the caller's buffer: no copy.
        std::size_t want = std::min<std::uint64_t>(buf.size(), left_);
        std::size_t n = co_await inner_->read(buf.subspan(0, want));
        if (n == 0) co_return 0;
        left_ -= n;
        co_return n;
      }
      WsFrame f;
      auto r = wsParseHeader(in_, f);
      if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::invalid_argument);
      // A control frame must be buffered whole before it is handled, while a data frame needs only
      // its header because its payload is streamed.
      if (r == proto::Parse::needMore || (f.op >= WsOp::close && in_.size() < f.headerLen + f.payloadLen)) {
        if (!co_await more()) co_return 0;
        continue;
      }
      if (f.op >= WsOp::close) {
        std::string payload = in_.substr(f.headerLen, f.payloadLen);
        in_.erase(0, f.headerLen + f.payloadLen);
        if (f.op == WsOp::close) {
          closed_ = true;
          co_return 0;
        }
        if (f.op == WsOp::ping) co_await sendFrame(WsOp::pong, payload);
        continue;
      }
      in_.erase(0, f.headerLen);
      // An empty data frame leaves this at 0 and the loop goes on to the next header; returning 0
      // for it would look like the end of the stream.
      left_ = f.payloadLen;
    }
  }

  awaitable<void> write(std::span<const char> data) override {
    if (state_ == Open::none) {
      // With `ed_` at 2048 and 3000 bytes to write, 2048 travel in the request and 952 follow in a
      // frame. If everything fits in the request, no frame is sent.
      std::size_t early = std::min(ed_, data.size());
      co_await handshake(std::string_view(data.data(), early));
      data = data.subspan(early);
    } else if (state_ == Open::running) {
      // The reading side opened first (a packet connection waiting for
      // replies): no frame may go out before its request.
      co_await waitOpen();
    }
    if (data.empty()) co_return;
    co_await sendFrame(WsOp::binary, std::string_view(data.data(), data.size()));
  }

  awaitable<void> shutdownWrite() override {
    // Without a completed upgrade there is no WebSocket connection to close, so nothing is sent.
    if (state_ != Open::done || failed_) co_return;
    // A close frame ends our side; the server answers with its own.
    std::string payload("\x03\xe8", 2);
    co_await sendFrame(WsOp::close, payload);
  }

 private:
  awaitable<bool> more() {
    std::array<char, 16384> chunk;
    std::size_t n = co_await inner_->read(chunk);
    if (n == 0) co_return false;
    in_.append(chunk.data(), n);
    co_return true;
  }

  // Pongs go out from the reading side while the writing side may be in the
  // middle of a frame: each frame takes its turn.
  awaitable<void> sendFrame(WsOp op, std::string_view payload) {
    // Held until the inner write completes, because that write may suspend halfway through the
    // frame.
    auto turn = co_await gate_.enter();
    std::uint8_t mask[4];
    crypto::randomFill(mask, 4);
    std::string frame;
    // 14 is the largest header a masked frame can have: 2 fixed bytes, 8 of extended length and 4
    // of mask.
    frame.reserve(payload.size() + 14);
    wsEncodeFrame(op, payload, mask, frame);
    co_await inner_->write(frame);
  }

  awaitable<void> waitOpen() {
    while (state_ == Open::running) {
      // The timer serves as a signal and is not meant to expire: `cancel()` in the handshake ends
      // the wait, `ec` absorbs the resulting error, and the loop checks `state_` again.
      opened_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ec;
      co_await opened_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (failed_) throw boost::system::system_error(asio::error::connection_refused);
  }

  // One handshake per stream, whichever side needs it first; the other side
  // waits for it on `opened_`.
  awaitable<void> handshake(std::string_view early) {
    // Set before the first suspension, so the other side sees a handshake under way and does not
    // start a second.
    state_ = Open::running;
    try {
      co_await exchangeHeads(early);
    } catch (...) {
      // Failure also has to end in `done` and wake the waiter, which would otherwise wait forever;
      // `failed_` is set first so that it throws on waking.
      failed_ = true;
      state_ = Open::done;
      opened_.cancel();
      throw;
    }
    state_ = Open::done;
    opened_.cancel();
  }

  awaitable<void> exchangeHeads(std::string_view early) {
    std::string key = crypto::base64(crypto::randomBytes(16));
    std::string protocol = early.empty() ? std::string() : crypto::base64(early, true, false);
    // Named awaits (docs/ARCHITECTURE.md).
    std::string request = wsRequest(host_, path_, key, protocol);
    co_await inner_->write(request);
    std::string head, rest;
    bool read = co_await readHead(*inner_, head, rest);
    // The expected value is derived from this request's random key, so an answer made for another
    // key is refused.
    if (!read || !upgradeAccepted(head, wsAccept(key))) {
      throw boost::system::system_error(asio::error::connection_refused);
    }
    // The server may send frames right behind its head; they are the first input for the frame
    // parser.
    in_ = std::move(rest);
  }

  std::string host_, path_;
  std::size_t ed_;
  enum class Open { none, running, done } state_ = Open::none;
  bool failed_ = false;
  asio::steady_timer opened_;
  WriteGate gate_;
  bool closed_ = false;
  std::string in_;
  // Payload bytes of the current data frame still to be delivered. Above 0, whatever `in_` holds
  // starts with that payload; at 0 it starts at a frame header.
  std::uint64_t left_ = 0;
};

// The tcp transport with header type http: our first write and the server's
// first answer each carry an HTTP head that only disguises the stream.
class HttpHeaderStream final : public HeaderStream {
 public:
  using HeaderStream::HeaderStream;

  awaitable<std::size_t> read(std::span<char> buf) override {
    if (!headRead_) {
      // Set before the read, so the head is looked for once only, even if that attempt fails.
      headRead_ = true;
      std::string head;
      if (!co_await readHead(*inner_, head, rest_)) co_return 0;
    }
    if (!rest_.empty()) co_return takeFront(rest_, buf);
    co_return co_await inner_->read(buf);
  }
  // Reading the socket directly would pass by the head and the bytes kept in `rest_`, so none is
  // offered.
  net::tcp::socket* rawReadSocket() override { return nullptr; }

 private:
  bool headRead_ = false;
  std::string rest_;
};

}  // namespace

awaitable<std::size_t> PrefixedStream::read(std::span<char> buf) {
  if (!pending_.empty()) co_return takeFront(pending_, buf);
  co_return co_await inner_->read(buf);
}

std::string httpHeaderRequest(const StreamSettings& ss, const std::string& serverHost) {
  // A random byte modulo the list size picks the entry: 200 with three paths gives index 2. The
  // check for an empty list also prevents a modulo by zero.
  std::string path = ss.httpPaths.empty() ? "/" : ss.httpPaths[crypto::randomBytes(1)[0] % ss.httpPaths.size()];
  std::string host = ss.httpHosts.empty() ? serverHost : ss.httpHosts[crypto::randomBytes(1)[0] % ss.httpHosts.size()];
  return "GET " + path + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\nAccept-Encoding: gzip, deflate\r\n"
         "Connection: keep-alive\r\nPragma: no-cache\r\n\r\n";
}

// Asks for a WebSocket upgrade but sends no key, and after the answer the stream carries plain
// bytes without frames.
std::string httpUpgradeRequest(const std::string& host, const std::string& path) {
  return "GET " + (path.empty() ? std::string("/") : path) + " HTTP/1.1\r\nHost: " + host +
         "\r\nUser-Agent: Mozilla/5.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
}

awaitable<Result<StreamPtr>> dialTransport(const StreamSettings& ss, std::vector<IpAddress> addrs, std::uint16_t port,
                                           const std::string& serverHost, Deadline deadline) {
  const bool browser = ss.tls && wantsBrowserTls(ss.tlsSettings);
  const std::string server = serverHost + " port " + std::to_string(port);
  std::vector<IpAddress> again;
  if (browser) again = addrs;
  auto sock = co_await connectAny(std::move(addrs), port, deadline);
  if (!sock) co_return std::unexpected(sock.error());
  boost::system::error_code ec;
  sock->set_option(tcp::no_delay(true), ec);
  StreamPtr stream;
  if (browser && !knownOlderTls(server)) {
    TlsSettings tls = ss.tlsSettings;
    // A WebSocket needs HTTP/1.1: a server that picked h2 from a browser's
    // list would take the upgrade request for a broken HTTP/2 preface.
    if (tls.alpn.empty() && (ss.network == "ws" || ss.network == "httpupgrade")) tls.alpn = {"http/1.1"};
    bool older = false;
    auto ours = co_await browserTlsHandshake(std::move(*sock), tls, serverHost, deadline, older);
    if (ours) {
      stream = std::move(*ours);
    } else if (!older) {
      co_return std::unexpected(ours.error());
    } else {
      rememberOlderTls(server, tls.fingerprint);
      auto redialled = co_await connectAny(std::move(again), port, deadline);
      if (!redialled) co_return std::unexpected(redialled.error());
      sock = std::move(redialled);
      sock->set_option(tcp::no_delay(true), ec);
    }
  }
  if (stream) {
    // Our own client shook hands.
  } else if (ss.tls) {
    auto tls = co_await tlsHandshake(std::move(*sock), ss.tlsSettings, serverHost, deadline);
    if (!tls) co_return std::unexpected(tls.error());
    stream = std::move(*tls);
  } else if (ss.reality) {
    auto reality = co_await realityHandshake(std::move(*sock), ss.realitySettings, serverHost, deadline);
    if (!reality) co_return std::unexpected(reality.error());
    stream = std::move(*reality);
  } else {
    stream = std::make_unique<TcpStream>(std::move(*sock));
  }
  // An empty server name stands for the server's address here as in TLS.
  bool named = ss.tls && !ss.tlsSettings.serverName.empty();
  std::string host = ss.host.empty() ? (named ? ss.tlsSettings.serverName : serverHost) : ss.host;
  if (ss.network == "ws") {
    std::string path = ss.path;
    std::size_t ed = wsEarlyData(path);
    co_return std::make_unique<WsStream>(std::move(stream), host, path, ed);
  }
  if (ss.network == "httpupgrade") {
    try {
      auto op = [&]() -> awaitable<Result<StreamPtr>> {
        std::string request = httpUpgradeRequest(host, ss.path);
        co_await stream->write(request);
        std::string head, rest;
        bool read = co_await readHead(*stream, head, rest);
        if (!read || !upgradeAccepted(head, {})) {
          co_return std::unexpected(Error{"httpupgrade: the server refused the upgrade"});
        }
        co_return std::make_unique<PrefixedStream>(std::move(stream), std::move(rest));
      };
      auto upgraded = co_await withDeadline(op(), deadline);
      co_return upgraded;
    } catch (const boost::system::system_error& e) {
      bool timeout = e.code() == asio::error::timed_out;
      co_return std::unexpected(Error{"httpupgrade: " + e.code().message(), timeout});
    }
  }
  if (ss.httpHeader) co_return std::make_unique<HttpHeaderStream>(std::move(stream), httpHeaderRequest(ss, serverHost));
  co_return stream;
}

}  // namespace korvid::engine::transport
