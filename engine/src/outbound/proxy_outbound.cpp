#include "outbound/proxy_outbound.h"

#include "net/global.h"
#include "net/relay.h"
#include "net/socket_factory.h"
#include "outbound/protocols.h"
#include "transport/transport.h"

namespace korvid::engine::outbound {

using namespace net;

std::unique_ptr<ProxyOutbound> ProxyOutbound::create(const ProxySettings& s, boost::asio::thread_pool& pool) {
  if (s.protocol == "shadowsocks") return makeShadowsocks(s, pool);
  if (s.protocol == "trojan") return makeTrojan(s, pool);
  if (s.protocol == "vless") return makeVless(s, pool);
  if (s.protocol == "vmess") return makeVmess(s, pool);
  if (s.protocol == "hysteria") return makeHysteria(s, pool);
  return nullptr;
}

awaitable<Result<std::vector<IpAddress>>> ProxyOutbound::resolveServer(Deadline deadline) {
  if (auto ip = parseIpLiteral(settings_.address)) co_return std::vector<IpAddress>{*ip};
  auto resolver = detail::systemResolver();
  auto call = [resolver, host = settings_.address, deadline] { return resolver(host, deadline); };
  auto found = co_await offload(pool_, std::move(call));
  if (found && found->empty()) co_return std::unexpected(Error{"lookup " + settings_.address + ": no such host"});
  co_return found;
}

awaitable<Result<transport::StreamPtr>> ProxyOutbound::connectServer(Deadline deadline) {
  co_return co_await connectServer(settings_.stream, deadline);
}

ProxyOutbound::~ProxyOutbound() = default;

void ProxyOutbound::shutdown() {
  if (mux_) mux_->shutdown();
  mux_.reset();
}

awaitable<Result<transport::StreamPtr>> ProxyOutbound::connectBase(Deadline deadline) {
  auto addrs = co_await resolveServer(deadline);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await transport::dialTransport(base_, std::move(*addrs), settings_.port, settings_.address, deadline);
}

awaitable<Result<transport::StreamPtr>> ProxyOutbound::connectServer(const StreamSettings& stream, Deadline deadline) {
  if (transport::isMuxNetwork(stream.network)) {
    // Every tunnel of this outbound shares the mux's connections.
    if (!mux_) {
      base_ = transport::muxBaseSettings(stream);
      auto dial = [this](Deadline d) { return connectBase(d); };
      mux_ = transport::makeStreamMux(stream, settings_.address, settings_.port, dial);
    }
    co_return co_await mux_->open(deadline);
  }
  auto addrs = co_await resolveServer(deadline);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await transport::dialTransport(stream, std::move(*addrs), settings_.port, settings_.address, deadline);
}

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
awaitable<void> serverToClient(transport::Stream& server, tcp::socket& client,
                               const std::vector<stats::Counter*>& down, Activity& activity) {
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

}  // namespace korvid::engine::outbound
