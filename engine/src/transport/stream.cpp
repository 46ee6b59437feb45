/*
 * Carries bytes between a TCP socket and the layers stacked on it. Writes descend through the
 * wrappers, where a pending header joins the first one, and reads climb back, with the server's
 * answer stripped before payload is handed up. The free functions at the end move bytes between
 * streams and string buffers.
 */
#include "transport/stream.h"

#include <cstring>

namespace korvid::engine::transport {

using namespace net;

awaitable<std::size_t> TcpStream::read(std::span<char> buf) {
  boost::system::error_code ec;
  std::size_t n = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) co_return 0;
  if (ec) throw boost::system::system_error(ec);
  co_return n;
}

awaitable<void> TcpStream::write(std::span<const char> data) {
  // async_write is several sends; another write in between would splice
  // its bytes into ours.
  auto turn = co_await gate_.enter();
  co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
}

awaitable<void> TcpStream::shutdownWrite() {
  boost::system::error_code ec;
  // The error is dropped, so a socket the peer has already disconnected does not throw here.
  s_.shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

awaitable<void> HeaderStream::write(std::span<const char> data) {
  if (!header_.empty()) {
    // Emptied before the co_await, so a write that overlaps this one cannot send the header twice.
    std::string first = std::move(header_);
    header_.clear();
    first.append(data.data(), data.size());
    co_await inner_->write(first);
    co_return;
  }
  if (!data.empty()) co_await inner_->write(data);
}

awaitable<std::size_t> AnsweredStream::read(std::span<char> buf) {
  while (!answered_) {
    std::array<char, 2048> chunk;
    std::size_t n = co_await inner_->read(chunk);
    if (n == 0) co_return 0;
    kept_.append(chunk.data(), n);
    std::size_t used = 0;
    auto r = parseAnswer(kept_, used);
    if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
    if (r == proto::Parse::ok) {
      answered_ = true;
      kept_.erase(0, used);
    }
  }
  // Payload that arrived with the head goes out first: a 3-byte head in a 10-byte read leaves 7
  // here. When nothing is left, falling through avoids returning 0, which would mean the end.
  if (!kept_.empty()) co_return takeFront(kept_, buf);
  co_return co_await inner_->read(buf);
}

std::size_t takeFront(std::string& kept, std::span<char> buf) {
  std::size_t n = std::min(buf.size(), kept.size());
  std::memcpy(buf.data(), kept.data(), n);
  kept.erase(0, n);
  return n;
}

awaitable<std::size_t> readAppend(Stream& s, std::string& buf, std::size_t most) {
  const std::size_t had = buf.size();
  // The new tail is left unset rather than zeroed: the read fills what it
  // takes and the rest is cut off again.
  buf.resize_and_overwrite(had + most, [](char*, std::size_t n) { return n; });
  std::size_t n = 0;
  try {
    n = co_await s.read(std::span<char>(buf.data() + had, most));
  } catch (...) {
    // Cuts off the unset tail, so the caller gets back its old bytes alone.
    buf.resize(had);
    throw;
  }
  buf.resize(had + n);
  co_return n;
}

awaitable<bool> readAtLeast(Stream& s, std::string& buf, std::size_t need) {
  std::array<char, 4096> chunk;
  // May overshoot: with `need` 5, one read can append 4096 bytes, and the surplus stays in `buf`.
  while (buf.size() < need) {
    std::size_t n = co_await s.read(chunk);
    if (n == 0) co_return false;
    buf.append(chunk.data(), n);
  }
  co_return true;
}

}  // namespace korvid::engine::transport
