/*
 * Accepts SOCKS5 clients and hands each request on as a TCP connection or a UDP association.
 * listen() must succeed before startAccepting(), which runs the accept loop as a task; the loop
 * spawns one more task per client, so close() ends them all by cancelling one group. A client's
 * task negotiates the method, parses the request from a growing buffer, then moves the socket on
 * to the dispatcher or the UDP relay. Socket failures travel as exceptions up to the handshake
 * coroutine, which drops the connection.
 */
#include "inbound/socks_inbound.h"

#include <sys/socket.h>
#include <unistd.h>

#include "inbound/socks_udp.h"
#include "net/socket_factory.h"
#include "proto/socks.h"

namespace korvid::engine::inbound {

using namespace net;

namespace {

using namespace proto::socks_reply;
using proto::encodeSocksReply;

// Picks the reply code from the timeout flag first, then from words in the message, so rewording
// an error text elsewhere can change what clients are told.
char replyFor(const Error& e) {
  if (e.timeout) return ttlExpired;
  if (e.message.find("refused") != std::string::npos) return refused;
  if (e.message.find("lookup") != std::string::npos || e.message.find("unreachable") != std::string::npos) {
    return hostUnreachable;
  }
  return generalFailure;
}

// Reads more bytes into `buf` until `need` of them are there.
awaitable<void> fill(tcp::socket& s, std::string& buf, std::size_t need, Deadline deadline) {
  // A read may bring more than `need`, and the surplus stays in `buf`. If 05 01 00 arrives at once
  // when 2 bytes are wanted, the next call for 3 returns without reading. End of stream throws.
  std::array<char, 512> chunk;
  while (buf.size() < need) {
    std::size_t n = co_await withDeadline(s.async_read_some(asio::buffer(chunk), asio::use_awaitable), deadline);
    buf.append(chunk.data(), n);
  }
}

}  // namespace

SocksInbound::SocksInbound(const config::Inbound& cfg, Dispatcher& dispatcher, boost::asio::io_context& io)
    : cfg_(cfg), dispatcher_(dispatcher), io_(io), acceptor_(io), tasks_(io.get_executor()) {}

void SocksInbound::startAccepting() {
  tasks_.spawn(acceptLoop());
}

void SocksInbound::close() {
  tasks_.cancel();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

Result<void> SocksInbound::listen() {
  auto ip = parseIpLiteral(cfg_.listen);
  if (!ip) return std::unexpected(Error{"socks inbound: bad listen address"});
  auto fd = openSocket(ip->family, SOCK_STREAM, Network::tcp);
  if (!fd) return std::unexpected(fd.error());
  int one = 1;
  ::setsockopt(*fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa;
  socklen_t len = toSockaddr(*ip, cfg_.port, sa);
  if (::bind(*fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(*fd, 1024) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(*fd);
    return std::unexpected(Error{"socks inbound: listen " + cfg_.listen + ":" + std::to_string(cfg_.port) + ": " +
                                 errnoText(err)});
  }
  boost::system::error_code ec;
  // Once assigned, the acceptor owns the descriptor; when assigning fails it is still ours to
  // close.
  acceptor_.assign(ip->family == AF_INET ? tcp::v4() : tcp::v6(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(Error{"socks inbound: " + ec.message()});
  }
  // Read back from the socket, since a configured port of 0 lets the system choose one.
  port_ = acceptor_.local_endpoint(ec).port();
  return {};
}

awaitable<void> SocksInbound::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket client = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Both tests mean shutdown; other accept errors are retried.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(io_, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Past the descriptor budget a new connection is refused, so that the
    // ones already carried and the host keep working.
    if (overDescriptorBudget(client.native_handle())) {
      // Zero linger makes the close at the end of this iteration send a reset instead of an
      // orderly shutdown.
      client.set_option(asio::socket_base::linger(true, 0), ec);
      continue;
    }
    tasks_.spawn(serve(std::move(client)));
  }
}

awaitable<void> SocksInbound::serve(tcp::socket client) {
  try {
    auto deadline = Clock::now() + dispatcher_.timeouts().handshake;
    std::string buf;
    co_await fill(client, buf, 2, deadline);
    if (buf[0] != 5) co_return;  // only SOCKS5
    // Without the cast, a count above 127 would turn negative where char is signed and become a
    // huge size: 200 would read as -56.
    std::size_t methods = static_cast<unsigned char>(buf[1]);
    co_await fill(client, buf, 2 + methods, deadline);
    // Method 0, no authentication, is the only one accepted; a client not offering it gets 0xff.
    if (buf.substr(2, methods).find('\0') == std::string::npos) {
      // The explicit length keeps the literal's terminating zero off the wire.
      co_await async_write(client, asio::buffer("\x05\xff", 2), asio::use_awaitable);
      co_return;
    }
    co_await async_write(client, asio::buffer("\x05\x00", 2), asio::use_awaitable);
    // Drops just the greeting, so a request sent along with it is kept for the next step.
    buf.erase(0, 2 + methods);
    co_await fill(client, buf, 4, deadline);
    if (buf[0] != 5) co_return;
    char cmd = buf[1];
    proto::SocksAddress addr;
    for (;;) {
      // The address starts after version, command and a reserved byte. While it is incomplete, one
      // more byte is asked for and the parse starts again. An IPv4 address takes 1 + 4 + 2 = 7
      // bytes, so early data would begin at offset 10.
      auto r = proto::parseSocksAddress(std::string_view(buf).substr(3), addr);
      if (r == proto::Parse::ok) break;
      if (r == proto::Parse::bad) {
        co_await async_write(client, asio::buffer(encodeSocksReply(addressTypeNotSupported)), asio::use_awaitable);
        co_return;
      }
      co_await fill(client, buf, buf.size() + 1, deadline);
    }
    // Bytes after the request are early data of the connection itself.
    std::string early = buf.substr(3 + addr.length);
    if (cmd == 1) {
      co_await connect(std::move(client), addr.host, addr.port, std::move(early));
    } else if (cmd == 3 && cfg_.udp) {
      co_await associate(std::move(client));
    } else {
      // Also the answer to UDP ASSOCIATE when the inbound has it switched off.
      co_await async_write(client, asio::buffer(encodeSocksReply(commandNotSupported)), asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    // Timeouts, resets and aborts end the connection.
  }
}

namespace {

// Tells the SOCKS client the outcome in a reply, unless it already had one
// (before sniffing); after that all it can see is the connection closing.
class SocksClient final : public TcpClient {
 public:
  SocksClient(tcp::socket& socket, bool replied) : socket_(socket), replied_(replied) {}
  awaitable<void> opened(const tcp::endpoint* bound) override {
    if (bound)
      co_await answer(encodeSocksReply(succeeded, bound->address().to_string(), bound->port()));
    else
      co_await answer(encodeSocksReply(succeeded));
  }
  // `error` must be set for `unreachable`, the one case that dereferences it.
  awaitable<void> refused(Refusal why, const Error* error) override {
    switch (why) {
      case Refusal::noRoute:
        co_await answer(encodeSocksReply(generalFailure));
        break;
      case Refusal::blocked:
        co_await answer(encodeSocksReply(notAllowed));
        break;
      case Refusal::unreachable:
        co_await answer(encodeSocksReply(replyFor(*error)));
        break;
    }
  }

 private:
  // The flag is set before the write suspends, so a second outcome can't send another reply. `r`
  // is taken by value to stay alive in the coroutine during the write.
  awaitable<void> answer(std::string r) {
    if (std::exchange(replied_, true)) co_return;
    co_await async_write(socket_, asio::buffer(r), asio::use_awaitable);
  }

  tcp::socket& socket_;
  bool replied_;
};

}  // namespace

awaitable<void> SocksInbound::connect(tcp::socket client, std::string host, std::uint16_t port,
                                      std::string first) {
  TcpRequest request{Destination{std::move(host), port}, std::nullopt, 0, std::move(first)};
  boost::system::error_code ec;
  auto peer = client.remote_endpoint(ec);
  // If the peer's address can't be read, the request goes on without a source.
  if (!ec) {
    request.sourceIp = fromAsio(peer.address());
    request.sourcePort = peer.port();
  }
  bool replied = false;
  if (Dispatcher::sniffsStreams(cfg_)) {
    // The client sends its first bytes only after our reply, so the reply
    // comes before the route is known.
    co_await async_write(client, asio::buffer(encodeSocksReply(succeeded)), asio::use_awaitable);
    replied = true;
  }
  // `side` refers to `client`, and both live in this coroutine's frame until carryTcp has
  // finished.
  SocksClient side(client, replied);
  co_await dispatcher_.carryTcp(cfg_, client, std::move(request), side);
}

awaitable<void> SocksInbound::associate(tcp::socket client) {
  co_await runUdpAssociation(cfg_, dispatcher_, std::move(client));
}

}  // namespace korvid::engine::inbound
