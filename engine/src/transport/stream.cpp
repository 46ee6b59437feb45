#include "transport/stream.h"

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
  s_.shutdown(tcp::socket::shutdown_send, ec);
  co_return;
}

awaitable<bool> readAtLeast(Stream& s, std::string& buf, std::size_t need) {
  std::array<char, 4096> chunk;
  while (buf.size() < need) {
    std::size_t n = co_await s.read(chunk);
    if (n == 0) co_return false;
    buf.append(chunk.data(), n);
  }
  co_return true;
}

}  // namespace korvid::engine::transport
