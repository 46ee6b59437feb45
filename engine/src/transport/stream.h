#pragma once

// A byte stream that an outbound talks through: TCP, TLS, WebSocket and the
// protocol layers all have this shape, so they stack in any order.

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/asio_net.h"
#include "proto/socks.h"
#include "transport/write_gate.h"

namespace korvid::engine::transport {

class Stream {
 public:
  virtual ~Stream() = default;
  /// Reads at least one byte; 0 at the end of the stream. Throws
  /// boost::system::system_error on failure.
  virtual net::awaitable<std::size_t> read(std::span<char> buf) = 0;
  /// Writes all of `data`. Writes that overlap go out one after another,
  /// whole, in the order they were made.
  virtual net::awaitable<void> write(std::span<const char> data) = 0;
  /// Ends our direction; reading goes on.
  virtual net::awaitable<void> shutdownWrite() = 0;
  /// The socket underneath, for deadlines and cancellation.
  virtual net::tcp::socket& socket() = 0;
  /// Aborts the stream: pending and later reads and writes fail soon. A
  /// stream that shares its connection with others (HTTP/2, QUIC) resets
  /// itself alone.
  virtual void close() {
    boost::system::error_code ec;
    socket().close(ec);
  }
  /// The socket itself when, from now on, bytes written (read) here go onto
  /// (come off) it unchanged and nothing is held back in a buffer: the relay
  /// may then splice instead of copying. Null while a layer still has work.
  virtual net::tcp::socket* rawWriteSocket() { return nullptr; }
  virtual net::tcp::socket* rawReadSocket() { return nullptr; }
};

using StreamPtr = std::unique_ptr<Stream>;

/// HTTP header fields in order, names in lower case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A TLS layer that a flow may leave mid-stream (XTLS Vision's direct copy):
/// after the switch the peer's bytes no longer come as records, so whatever
/// the layer holds must be handed back untouched, in order.
class TlsExit {
 public:
  virtual ~TlsExit() = default;
  /// The application bytes opened but not yet read.
  virtual std::string drainOpened() = 0;
  /// The bytes received but not yet opened: raw bytes, never records. After
  /// this call the socket is read directly and the layer must not read again.
  virtual std::string drainUnopened() = 0;
  /// Writes bytes straight onto the socket, after every record written before
  /// it and before any written after.
  virtual net::awaitable<void> writeRaw(std::span<const char> data) = 0;
};

/// Plain TCP.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(net::tcp::socket s) : s_(std::move(s)) {}
  net::awaitable<std::size_t> read(std::span<char> buf) override;
  net::awaitable<void> write(std::span<const char> data) override;
  net::awaitable<void> shutdownWrite() override;
  net::tcp::socket& socket() override { return s_; }
  net::tcp::socket* rawWriteSocket() override { return &s_; }
  net::tcp::socket* rawReadSocket() override { return &s_; }

 private:
  net::tcp::socket s_;
  WriteGate gate_;
};

/// A stream wrapped by another layer that forwards everything by default.
class LayeredStream : public Stream {
 public:
  explicit LayeredStream(StreamPtr inner) : inner_(std::move(inner)) {}
  net::awaitable<std::size_t> read(std::span<char> buf) override { return inner_->read(buf); }
  net::awaitable<void> write(std::span<const char> data) override { return inner_->write(data); }
  net::awaitable<void> shutdownWrite() override { return inner_->shutdownWrite(); }
  net::tcp::socket& socket() override { return inner_->socket(); }
  void close() override { inner_->close(); }

 protected:
  StreamPtr inner_;
};

/// Sends `header` in front of the first write (an empty first write sends it
/// alone), so that a protocol's request shares its packet with early data;
/// after that a pass-through.
class HeaderStream : public LayeredStream {
 public:
  HeaderStream(StreamPtr inner, std::string header) : LayeredStream(std::move(inner)), header_(std::move(header)) {}
  net::awaitable<void> write(std::span<const char> data) override;
  net::tcp::socket* rawWriteSocket() override { return header_.empty() ? inner_->rawWriteSocket() : nullptr; }
  net::tcp::socket* rawReadSocket() override { return inner_->rawReadSocket(); }

 private:
  std::string header_;
};

/// A HeaderStream whose server answers with a head of its own before the
/// payload; the head is read before the first byte is returned, and dropped.
class AnsweredStream : public HeaderStream {
 public:
  using HeaderStream::HeaderStream;
  net::awaitable<std::size_t> read(std::span<char> buf) override;
  net::tcp::socket* rawReadSocket() override { return answered_ && kept_.empty() ? inner_->rawReadSocket() : nullptr; }

 protected:
  /// ok with the head's length in `used` once `head` holds all of it,
  /// needMore, or bad (the stream ends with a reset). May throw its own
  /// error for an answer that refuses.
  virtual proto::Parse parseAnswer(std::string_view head, std::size_t& used) = 0;

 private:
  bool answered_ = false;
  std::string kept_;
};

/// Moves the front of `kept` into `buf`; how many bytes it moved.
std::size_t takeFront(std::string& kept, std::span<char> buf);

/// One read from `s` straight onto the end of `buf`, at most `most` bytes:
/// no staging buffer to copy out of. How many bytes came (0 at the end).
net::awaitable<std::size_t> readAppend(Stream& s, std::string& buf, std::size_t most);

/// Reads until `buf` holds `need` bytes; false at a premature end.
net::awaitable<bool> readAtLeast(Stream& s, std::string& buf, std::size_t need);

}  // namespace korvid::engine::transport
