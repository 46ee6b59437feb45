/*
 * Carries TCP connections and UDP flows to a proxy server over VMess. An outbound turns each dial
 * into a server connection plus a sealed request header and wraps both in a stream that encrypts
 * writes and decrypts reads. Dialing does not send the header: it travels in front of the first
 * write, or of the end chunk if nothing was written. Writers take turns at one gate, while the
 * read side has its own cipher state and buffers and no gate, so a read may overlap a write but
 * not another read.
 */
#include <cstring>

#include "outbound/protocols.h"
#include "outbound/udp_streams.h"
#include "proto/vmess.h"
#include "transport/write_gate.h"

namespace korvid::engine::outbound {

using namespace net;

namespace {

// As much as the relay hands over at once, read straight into the input.
constexpr std::size_t kReadSize = 64 * 1024;

class VmessStream final : public transport::LayeredStream {
 public:
  // The request's key and IV are kept beside the two body ciphers because the response header is
  // opened with them later, on the first read.
  VmessStream(transport::StreamPtr inner, std::string header, const proto::VmessRequest& r, bool packets)
      : LayeredStream(std::move(inner)),
        header_(std::move(header)),
        bodyKey_(r.bodyKey),
        bodyIv_(r.bodyIv),
        v_(r.responseV),
        up_(r.security, r.options, r.bodyKey, r.bodyIv),
        down_(r.security, r.options, proto::vmessResponseKey(r.bodyKey), proto::vmessResponseIv(r.bodyIv)),
        packets_(packets) {}

  awaitable<void> write(std::span<const char> data) override {
    // Chunks are numbered as they are sealed, so sealing and sending stay
    // together under one turn; the sealed bytes live in this call's frame,
    // where the next write cannot move them while this one waits.
    auto turn = co_await gate_.enter();
    std::string out;
    // Taking the header empties the member, so it goes out once. An empty first write still sends
    // it.
    if (!header_.empty()) out = std::exchange(header_, {});
    std::string_view plain(data.data(), data.size());
    // An empty write must seal nothing, since an empty chunk means the end of our side.
    while (!plain.empty()) {
      std::size_t n = std::min(plain.size(), proto::VmessBody::kMaxChunk);
      if (!up_.seal(plain.substr(0, n), out)) throw boost::system::system_error(asio::error::message_size);
      plain.remove_prefix(n);
    }
    if (!out.empty()) co_await inner_->write(out);
  }

  awaitable<void> shutdownWrite() override {
    auto turn = co_await gate_.enter();
    // The empty chunk tells the server that our side is done.
    std::string out;
    if (!header_.empty()) out = std::exchange(header_, {});
    if (!up_.seal({}, out)) throw boost::system::system_error(asio::error::message_size);
    co_await inner_->write(out);
  }

  awaitable<std::size_t> read(std::span<char> buf) override {
    // Each pass decodes what `in_` already holds before it waits for the network, as one read may
    // bring the response header and several chunks.
    while (plain_.size() == taken_) {
      if (eof_) co_return 0;
      plain_.clear();
      taken_ = 0;
      if (!headerRead_) {
        auto r = proto::vmessOpenResponse(bodyKey_, bodyIv_, v_, in_);
        if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
        if (r == proto::Parse::ok) headerRead_ = true;
      }
      if (headerRead_) {
        bool eof = false;
        auto r = down_.open(in_, plain_, eof, packets_);
        if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
        if (eof) eof_ = true;
        // Data that came with the end mark is handed out first; the next call finds `eof_` set and
        // returns 0.
        if (!plain_.empty()) break;
        if (eof_) co_return 0;
        if (r == proto::Parse::ok) continue;
      }
      std::size_t n = co_await transport::readAppend(*inner_, in_, kReadSize);
      if (n == 0) co_return 0;
    }
    // A small buffer is served over several calls: 10 decoded bytes and room for 4 give 4, 4 and
    // 2, and only then is more decoded.
    std::size_t n = std::min(buf.size(), plain_.size() - taken_);
    std::memcpy(buf.data(), plain_.data() + taken_, n);
    taken_ += n;
    co_return n;
  }

 private:
  std::string header_, bodyKey_, bodyIv_;
  std::uint8_t v_;
  proto::VmessBody up_, down_;
  bool packets_;
  bool headerRead_ = false, eof_ = false;
  transport::WriteGate gate_;
  // `in_` holds received bytes not yet opened, `plain_` decoded ones, of which the first `taken_`
  // are already handed out.
  std::string in_, plain_;
  std::size_t taken_ = 0;
};

class VmessOutbound final : public ProxyOutbound {
 public:
  VmessOutbound(const ProxySettings& s, boost::asio::thread_pool& pool, proto::VmessSecurity security)
      : ProxyOutbound(s, pool), security_(security), cmdKey_(proto::vmessCmdKey(s.id)) {}

  awaitable<Result<transport::StreamPtr>> dialTcp(std::string host, std::uint16_t port, Deadline deadline) override {
    co_return co_await dial(1, std::move(host), port, deadline);
  }

  awaitable<Result<std::unique_ptr<PacketConn>>> openUdp(Deadline, UdpSource) override {
    // The closure holds a bare `this`, so the outbound must outlive its calls, and the closure
    // itself must live until its coroutine ends.
    auto open = [this](std::string host, std::uint16_t port, Deadline d) -> awaitable<Result<transport::StreamPtr>> {
      co_return co_await dial(2, std::move(host), port, d);
    };
    // Each body chunk is one datagram.
    co_return makeStreamPacketConn(co_await asio::this_coro::executor, std::move(open), false);
  }

 private:
  awaitable<Result<transport::StreamPtr>> dial(std::uint8_t cmd, std::string host, std::uint16_t port,
                                               Deadline deadline) {
    auto inner = co_await connectServer(deadline);
    if (!inner) co_return std::unexpected(inner.error());
    // Made only once the server is connected, so the time spent connecting does not age the
    // request's timestamp.
    auto r = proto::VmessRequest::make(security_, cmd, std::move(host), port, unixNow(), false);
    std::string header = proto::vmessSealHeader(cmdKey_, r);
    co_return std::make_unique<VmessStream>(std::move(*inner), std::move(header), r, cmd == 2);
  }

  proto::VmessSecurity security_;
  std::string cmdKey_;
};

}  // namespace

std::unique_ptr<ProxyOutbound> makeVmess(const ProxySettings& s, boost::asio::thread_pool& pool) {
  auto security = proto::vmessSecurity(s.security);
  if (!security) return nullptr;
  return std::make_unique<VmessOutbound>(s, pool, *security);
}

}  // namespace korvid::engine::outbound
