#include "net/asio_net.h"

#include <sys/socket.h>

#include <cstring>

#include "net/socket_factory.h"

namespace korvid::engine::net {

asio::ip::address toAsio(const IpAddress& ip) {
  if (ip.family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ip.bytes.data(), 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), ip.bytes.data(), 16);
  return asio::ip::address_v6(b, ip.scope);
}

IpAddress fromAsio(const asio::ip::address& a) {
  IpAddress out;
  if (a.is_v4()) {
    out.family = AF_INET;
    auto b = a.to_v4().to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 4);
  } else {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fromAsio(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    out.family = AF_INET6;
    auto b = v6.to_bytes();
    std::memcpy(out.bytes.data(), b.data(), 16);
    out.scope = static_cast<std::uint32_t>(v6.scope_id());
  }
  return out;
}

Result<tcp::socket> openTcp(const asio::any_io_executor& ex, int family) {
  auto fd = openSocket(family, SOCK_STREAM, Network::tcp);
  if (!fd) return std::unexpected(fd.error());
  tcp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(family == AF_INET ? tcp::v4() : tcp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(Error{"socket: " + ec.message()});
  }
  return sock;
}

Result<udp::socket> openUdp(const asio::any_io_executor& ex, int family) {
  auto fd = openSocket(family, SOCK_DGRAM, Network::udp);
  if (!fd) return std::unexpected(fd.error());
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(family == AF_INET ? udp::v4() : udp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(Error{"socket: " + ec.message()});
  }
  return sock;
}

awaitable<void> sleepUntil(Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw boost::system::system_error(ec);
}

awaitable<Result<tcp::socket>> connectAny(std::vector<IpAddress> addrs, std::uint16_t port, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  Error last{"dial: no address"};
  for (const auto& addr : addrs) {
    if (Clock::now() >= deadline) co_return std::unexpected(Error{"dial: i/o timeout", true});
    auto sock = openTcp(ex, addr.family);
    if (!sock) {
      last = sock.error();
      continue;
    }
    boost::system::error_code ec;
    auto result = co_await (sock->async_connect(tcp::endpoint(toAsio(addr), port),
                                                asio::redirect_error(asio::use_awaitable, ec)) ||
                            sleepUntil(deadline));
    if (result.index() == 1) co_return std::unexpected(Error{"dial: i/o timeout", true});
    if (!ec) {
      sock->set_option(tcp::no_delay(true), ec);
      co_return std::move(*sock);
    }
    last = Error{"connect: " + errnoText(ec.value()), ec == asio::error::timed_out};
  }
  co_return std::unexpected(last);
}

}  // namespace korvid::engine::net
