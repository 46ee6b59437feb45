#include "outbound/proxy_outbound.h"

#include "net/global.h"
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

awaitable<Result<void>> ProxyOutbound::reachable(Deadline) {
  co_return Result<void>{};
}

void ProxyOutbound::shutdown() {
  if (mux_) mux_->shutdown();
  mux_.reset();
}

void ProxyOutbound::networkChanged(const boost::asio::any_io_executor&, bool) {
  // An HTTP/2 connection cannot follow its socket to another address: its
  // tunnels end now rather than at the next keepalive's failure.
  if (mux_) mux_->drop();
}

awaitable<Result<transport::StreamPtr>> ProxyOutbound::connectBase(Deadline deadline) {
  auto addrs = co_await resolveServer(deadline);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await transport::dialTransport(base_, std::move(*addrs), settings_.port, settings_.address, deadline);
}

awaitable<Result<transport::StreamPtr>> ProxyOutbound::connectServer(const StreamSettings& stream, Deadline deadline) {
  auto made = co_await openToServer(stream, deadline);
  if (!made) dialFailed();
  co_return made;
}

awaitable<Result<transport::StreamPtr>> ProxyOutbound::openToServer(const StreamSettings& stream, Deadline deadline) {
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

}  // namespace korvid::engine::outbound
