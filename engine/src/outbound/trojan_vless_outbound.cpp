/*
 * Carries TCP and UDP through trojan and vless servers, by wrapping a connected transport stream
 * in one that adds the protocol's request. Trojan runs a whole UDP session over one stream whose
 * packets name their own destinations. Vless depends on the flow setting: without a flow, UDP
 * opens a stream per destination; with one, TCP and UDP both go through the vision wrappers, over
 * a connection made with adjusted TLS settings.
 */
#include <cstring>

#include "outbound/protocols.h"
#include "outbound/udp_streams.h"
#include "outbound/vision_stream.h"
#include "proto/vless.h"
#include "proto/xudp.h"

namespace korvid::engine::outbound {

using namespace net;

namespace {

using transport::HeaderStream;

// VLESS: the server's answer starts with a small header of its own.
class VlessStream final : public transport::AnsweredStream {
 public:
  using AnsweredStream::AnsweredStream;

 protected:
  proto::Parse parseAnswer(std::string_view head, std::size_t& used) override {
    return proto::vlessParseResponse(head, used);
  }
};

// Trojan UDP: one stream carries datagrams for every destination.
class TrojanPacketConn final : public PacketConn {
 public:
  explicit TrojanPacketConn(transport::StreamPtr s) : s_(std::move(s)) {}

  awaitable<void> send(const std::string& host, std::uint16_t port, std::string_view payload) override {
    // Many sends are under way at once; the stream's writes take turns, so
    // each packet goes out whole.
    std::string packet = proto::trojanUdpPacket(host, port, payload);
    co_await s_->write(packet);
  }

  // Parses in_ before reading, because one read may bring several packets or part of one: after a
  // packet and a half, the first call returns the whole one and the half waits in in_ for the
  // next. Calls must therefore not overlap. A malformed packet or the stream's end throws, even
  // with a partial packet buffered.
  awaitable<UdpPacket> receive() override {
    std::array<char, 16384> chunk;
    for (;;) {
      proto::SocksAddress from;
      std::string_view payload;
      std::size_t used = 0;
      auto r = proto::parseTrojanUdpPacket(in_, from, payload, used);
      if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
      if (r == proto::Parse::ok) {
        // payload is only a view, so it is copied before the erase shifts the bytes in in_.
        UdpPacket p{from.host, from.port, std::string(payload)};
        in_.erase(0, used);
        co_return p;
      }
      std::size_t n = co_await s_->read(chunk);
      if (n == 0) throw boost::system::system_error(asio::error::eof);
      in_.append(chunk.data(), n);
    }
  }

  void close() override { s_->close(); }
  bool stranded(const HostHas& has) const override { return leftFromGone(s_->socket(), has); }

 private:
  transport::StreamPtr s_;
  std::string in_;
};

class TrojanOutbound final : public ProxyOutbound {
 public:
  TrojanOutbound(const ProxySettings& s, boost::asio::thread_pool& pool) : ProxyOutbound(s, pool) {}

  awaitable<Result<transport::StreamPtr>> dialTcp(std::string host, std::uint16_t port, Deadline deadline) override {
    auto inner = co_await connectServer(deadline);
    if (!inner) co_return std::unexpected(inner.error());
    co_return std::make_unique<HeaderStream>(
        std::move(*inner), proto::trojanRequest(settings_.password, proto::TrojanCommand::connect, host, port));
  }

  awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Deadline deadline, UdpSource) override {
    auto inner = co_await connectServer(deadline);
    if (!inner) co_return std::unexpected(inner.error());
    // The request names no real destination: each packet carries its own.
    auto s = std::make_unique<HeaderStream>(
        std::move(*inner), proto::trojanRequest(settings_.password, proto::TrojanCommand::udp, "0.0.0.0", 0));
    co_return std::make_unique<TrojanPacketConn>(std::move(s));
  }
};

class VlessOutbound final : public ProxyOutbound {
 public:
  // vision_ is a copy, so the flags set here do not touch the configured settings, which dials
  // without a flow use.
  VlessOutbound(const ProxySettings& s, boost::asio::thread_pool& pool) : ProxyOutbound(s, pool), vision_(s.stream) {
    // Vision leaves the TLS layer mid-stream: neither TLS client may read
    // past the record we ask for.
    vision_.tlsSettings.recordAtATime = true;
    vision_.realitySettings.recordAtATime = true;
  }

  awaitable<Result<transport::StreamPtr>> dialTcp(std::string host, std::uint16_t port, Deadline deadline) override {
    if (!settings_.flow.empty()) {
      auto outer = co_await connectServer(vision_, deadline);
      if (!outer) co_return std::unexpected(outer.error());
      // Null means the stream has no TLS or Reality layer straight over TCP. This comes out here,
      // after connecting, not when the outbound is made.
      auto s = makeVisionTcp(std::move(*outer), settings_.id, host, port);
      if (!s) co_return std::unexpected(Error{kNoExit});
      co_return transport::StreamPtr(std::move(s));
    }
    co_return co_await dial(proto::VlessCommand::tcp, std::move(host), port, deadline);
  }

  // With a flow, the server is dialled here, within deadline. Without one nothing is dialled yet:
  // a destination's stream opens on its first send, with a deadline of its own, so success here
  // does not show that the server answers.
  awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Deadline deadline, UdpSource source) override {
    if (!settings_.flow.empty()) {
      auto outer = co_await connectServer(vision_, deadline);
      if (!outer) co_return std::unexpected(outer.error());
      // True only for the longer flow name; "xtls-rprx-vision" leaves it false.
      bool allow443 = settings_.flow == "xtls-rprx-vision-udp443";
      // All zero names no source: the server then opens a socket per session.
      std::string globalId = source.ip.empty() ? std::string(8, '\0') : proto::xudpGlobalId(source.ip, source.port);
      auto conn = makeVisionUdp(std::move(*outer), settings_.id, std::move(globalId), allow443);
      if (!conn) co_return std::unexpected(Error{kNoExit});
      co_return conn;
    }
    // One stream per destination, each packet length-prefixed.
    auto open = [this](std::string host, std::uint16_t port, Deadline d) -> awaitable<Result<transport::StreamPtr>> {
      // Reaches the outbound through this, so the outbound must outlive the session.
      co_return co_await dial(proto::VlessCommand::udp, std::move(host), port, d);
    };
    co_return makeStreamPacketConn(co_await asio::this_coro::executor, std::move(open));
  }

 private:
  static constexpr const char* kNoExit = "vless: the vision flow needs TLS or Reality straight over TCP";

  // Serves TCP dials and the per-destination UDP streams, which differ only in cmd. host is taken
  // by value so that it lives in the coroutine's frame while the connection is made.
  awaitable<Result<transport::StreamPtr>> dial(proto::VlessCommand cmd, std::string host, std::uint16_t port,
                                               Deadline deadline) {
    auto inner = co_await connectServer(deadline);
    if (!inner) co_return std::unexpected(inner.error());
    co_return std::make_unique<VlessStream>(std::move(*inner), proto::vlessRequest(settings_.id, cmd, host, port));
  }

  StreamSettings vision_;
};

}  // namespace

std::unique_ptr<ProxyOutbound> makeTrojan(const ProxySettings& s, boost::asio::thread_pool& pool) {
  return std::make_unique<TrojanOutbound>(s, pool);
}

// Checks nothing itself: a flow the transport cannot carry shows up as an error from the dial. s
// is kept by reference and must outlive the outbound.
std::unique_ptr<ProxyOutbound> makeVless(const ProxySettings& s, boost::asio::thread_pool& pool) {
  return std::make_unique<VlessOutbound>(s, pool);
}

}  // namespace korvid::engine::outbound
