#include "outbound/relay.h"

#include "net/relay.h"

namespace korvid::engine::outbound {

using namespace net;

namespace {

constexpr std::size_t kRelayBuffer = 64 * 1024;

// Upward: copies through the stream's layers until they have nothing more to
// add (the header has gone out, a flow has left its TLS layer), then splices
// straight onto the socket.
awaitable<void> clientToServer(tcp::socket& client, transport::Stream& server, const std::vector<stats::Counter*>& up,
                               Activity& activity) {
  std::vector<char> buf;
  for (;;) {
    if (tcp::socket* raw = server.rawWriteSocket()) {
      raw->native_non_blocking(true);
      co_await spliceOneWay(client, *raw, up, activity);
      co_return;
    }
    if (buf.empty()) buf.resize(kRelayBuffer);
    boost::system::error_code ec;
    std::size_t n = co_await client.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
    activity.last = Clock::now();
    co_await server.write(std::span<const char>(buf.data(), n));
    addTo(up, static_cast<std::int64_t>(n));
  }
  co_await server.shutdownWrite();
}

// Downward: reads through the layers while they have something to strip (a
// response header, buffered bytes), then splices.
awaitable<void> serverToClient(transport::Stream& server, tcp::socket& client, const std::vector<stats::Counter*>& down,
                               Activity& activity) {
  std::vector<char> buf;
  for (;;) {
    if (tcp::socket* raw = server.rawReadSocket()) {
      raw->native_non_blocking(true);
      co_await spliceOneWay(*raw, client, down, activity);
      co_return;
    }
    if (buf.empty()) buf.resize(kRelayBuffer);
    std::size_t n = co_await server.read(buf);
    if (n == 0) break;
    activity.last = Clock::now();
    co_await asio::async_write(client, asio::buffer(buf.data(), n), asio::use_awaitable);
    addTo(down, static_cast<std::int64_t>(n));
  }
  boost::system::error_code ec;
  client.shutdown(tcp::socket::shutdown_send, ec);
}

// Both directions, or only the server's when the client already ended. A
// failure ends the relay here: `||` below waits for one side to succeed and
// would otherwise leave a reset connection to the idle watch.
awaitable<void> carry(tcp::socket& client, transport::Stream& server, const std::vector<stats::Counter*>& up,
                      const std::vector<stats::Counter*>& down, Activity& activity, bool clientEnded) {
  try {
    if (clientEnded) {
      co_await serverToClient(server, client, down, activity);
      co_return;
    }
    co_await (clientToServer(client, server, up, activity) && serverToClient(server, client, down, activity));
  } catch (const std::exception&) {
    // A reset, a failed tag or an abort ends the connection. When both sides
    // fail (the server's end cancels the client's read) `&&` reports them as
    // one multiple_exceptions, which is no system_error.
  }
}

}  // namespace

awaitable<void> relayStream(tcp::socket& client, transport::Stream& server, std::string first,
                            const std::vector<stats::Counter*>& up, const std::vector<stats::Counter*>& down,
                            std::chrono::seconds idle, bool clientEnded) {
  Activity activity;
  try {
    co_await server.write(first);
    addTo(up, static_cast<std::int64_t>(first.size()));
    client.native_non_blocking(true);
    // Reading the client again would wait for a readiness event that
    // already came and went with its end.
    if (clientEnded) co_await server.shutdownWrite();
    co_await (carry(client, server, up, down, activity, clientEnded) || idleWatch(activity, idle));
  } catch (const boost::system::system_error&) {
    // A reset, a failed tag or an abort ends the connection.
  }
}

awaitable<void> relaySockets(tcp::socket& client, tcp::socket& server, const std::vector<stats::Counter*>& up,
                             const std::vector<stats::Counter*>& down, std::chrono::seconds idle, bool clientEnded) {
  Activity activity;
  client.native_non_blocking(true);
  server.native_non_blocking(true);
  try {
    if (clientEnded) {
      // Reading the client again would wait for a readiness event that
      // already came and went with its end.
      boost::system::error_code ec;
      server.shutdown(tcp::socket::shutdown_send, ec);
      co_await (spliceOneWay(server, client, down, activity) || idleWatch(activity, idle));
      co_return;
    }
    co_await ((spliceOneWay(client, server, up, activity) && spliceOneWay(server, client, down, activity)) ||
              idleWatch(activity, idle));
  } catch (const boost::system::system_error&) {
    // A reset or an abort ends the connection; both sockets close with the frame.
  }
}

}  // namespace korvid::engine::outbound
