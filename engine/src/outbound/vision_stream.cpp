#include "outbound/vision_stream.h"

#include <cstring>
#include <stdexcept>

#include "proto/vless.h"
#include "proto/xudp.h"

namespace korvid::engine::outbound {

using namespace net;

VisionStream::VisionStream(transport::StreamPtr outer, std::string request, std::string_view uuid16,
                           VisionOptions options)
    : outer_(std::move(outer)),
      exit_(dynamic_cast<transport::TlsExit*>(outer_.get())),
      request_(std::move(request)),
      silence_(outer_->socket().get_executor(), Clock::now() + options.silence),
      writer_(uuid16, filter_, std::move(options.random)),
      reader_(uuid16, filter_) {
  // The switch would find nothing to hand its buffers back.
  if (!exit_) throw std::invalid_argument("vision: the outer layer cannot be left");
}

awaitable<void> VisionStream::sendRequest(std::string_view data) {
  std::string first = std::move(request_);
  request_.clear();
  requestSent_ = true;
  silence_.cancel();
  first += writer_.pad(data);
  co_await outer_->write(first);
  if (writer_.end() == proto::VisionEnd::direct) upDirect_ = true;
}

awaitable<void> VisionStream::write(std::span<const char> data) {
  std::string_view in(data.data(), data.size());
  // Deciding on padding, and the switch, in the order the writes were made.
  auto turn = co_await gate_.enter();
  if (!requestSent_) {
    // Nothing to say yet: the request waits for the first bytes, or for the
    // silence to run out (see read).
    if (in.empty()) co_return;
    co_await sendRequest(in);
    co_return;
  }
  if (in.empty()) co_return;
  if (upDirect_) {
    co_await exit_->writeRaw(data);
    co_return;
  }
  if (writer_.end() != proto::VisionEnd::none) {
    co_await outer_->write(data);
    co_return;
  }
  std::string blocks = writer_.pad(in);
  co_await outer_->write(blocks);
  // Only now is the last block through the outer layer: a raw write that
  // overtook it would land inside the peer's record stream.
  if (writer_.end() == proto::VisionEnd::direct) upDirect_ = true;
}

awaitable<void> VisionStream::shutdownWrite() {
  {
    auto turn = co_await gate_.enter();
    if (!requestSent_) co_await sendRequest({});
  }
  if (upDirect_) {
    // The outer layer no longer frames this direction: a close_notify would
    // reach the peer as inner bytes. The FIN alone ends it.
    boost::system::error_code ec;
    outer_->socket().shutdown(tcp::socket::shutdown_send, ec);
    co_return;
  }
  co_await outer_->shutdownWrite();
}

void VisionStream::take(std::string_view in) {
  std::size_t used = 0;
  if (reader_.feed(in, ready_, used) == proto::Parse::bad) {
    throw boost::system::system_error(asio::error::connection_reset);
  }
  if (reader_.end() != proto::VisionEnd::direct) return;
  // The peer left the outer layer right after this block. Its later bytes
  // are inner records, wherever they wait: after the block in this read, in
  // the rest of the outer record, and among the bytes the outer layer
  // received but did not open. In that order, and never opened again.
  std::string_view rest = in.substr(used);
  std::string opened = exit_->drainOpened();
  std::string unopened = exit_->drainUnopened();
  handover_ = {rest.size(), opened.size(), unopened.size()};
  ready_.append(rest);
  ready_ += opened;
  ready_ += unopened;
  downDirect_ = true;
}

awaitable<std::size_t> VisionStream::read(std::span<char> buf) {
  if (!requestSent_) {
    boost::system::error_code ec;
    co_await silence_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto turn = co_await gate_.enter();
    if (!requestSent_) co_await sendRequest({});
  }
  for (;;) {
    if (readyAt_ < ready_.size()) {
      std::size_t n = std::min(buf.size(), ready_.size() - readyAt_);
      std::memcpy(buf.data(), ready_.data() + readyAt_, n);
      readyAt_ += n;
      if (readyAt_ == ready_.size()) {
        ready_.clear();
        readyAt_ = 0;
      }
      co_return n;
    }
    if (downDirect_) {
      boost::system::error_code ec;
      std::size_t n =
          co_await outer_->socket().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof) co_return 0;
      if (ec) throw boost::system::system_error(ec);
      co_return n;
    }
    if (responseRead_ && reader_.end() == proto::VisionEnd::plain && !filter_.filtering()) {
      co_return co_await outer_->read(buf);
    }
    // Read no more than the caller asked for: what the outer layer keeps
    // stays there, to be handed over whole if the peer switches.
    std::span<char> chunk(chunk_.data(), std::min(chunk_.size(), buf.size()));
    std::size_t n = co_await outer_->read(chunk);
    if (n == 0) {
      if (!responseRead_) co_return 0;
      if (reader_.finish(ready_) == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
      if (ready_.empty()) co_return 0;
      continue;
    }
    std::string_view in(chunk.data(), n);
    if (!responseRead_) {
      head_.append(in);
      std::size_t len = 0;
      auto r = proto::vlessParseResponse(head_, len);
      if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
      if (r == proto::Parse::needMore) continue;
      responseRead_ = true;
      std::string rest = head_.substr(len);
      std::string().swap(head_);
      take(rest);
      continue;
    }
    take(in);
  }
}

std::unique_ptr<VisionStream> makeVisionTcp(transport::StreamPtr outer, std::string_view uuid16,
                                            const std::string& host, std::uint16_t port, VisionOptions options) {
  if (!dynamic_cast<transport::TlsExit*>(outer.get())) return nullptr;
  std::string request = proto::visionRequest(uuid16, proto::VisionRequestCommand::tcp, host, port);
  return std::make_unique<VisionStream>(std::move(outer), std::move(request), uuid16, std::move(options));
}

namespace {

constexpr std::uint16_t kQuicPort = 443;

// XUDP: one mux session whose frames each carry one datagram, the first
// opening the session, the later ones naming their own destination.
class XudpConn final : public PacketConn {
 public:
  XudpConn(std::unique_ptr<VisionStream> s, std::string globalId, bool allow443)
      : s_(std::move(s)), globalId_(std::move(globalId)), allow443_(allow443) {}

  awaitable<void> send(const std::string& host, std::uint16_t port, std::string_view payload) override {
    if (port == kQuicPort && !allow443_) co_return;
    std::optional<std::string> frame;
    if (!opened_) {
      frame = proto::xudpNew(host, port, globalId_, payload);
      if (!frame) co_return;  // too large for a frame: lost, as datagrams may be
      opened_ = true;
      firstHost_ = host;
      firstPort_ = port;
    } else {
      frame = proto::xudpKeep(payload, host, port);
      if (!frame) co_return;
    }
    // Frames go out whole and in this order: the stream's writes take turns.
    co_await s_->write(*frame);
  }

  awaitable<UdpPacket> receive() override {
    std::array<char, 16384> chunk;
    for (;;) {
      proto::XudpFrame frame;
      std::size_t used = 0;
      auto r = proto::parseXudpFrame(in_, frame, used);
      if (r == proto::Parse::bad) throw boost::system::system_error(asio::error::connection_reset);
      if (r == proto::Parse::ok) {
        if (frame.kind == proto::XudpFrame::Kind::end) throw boost::system::system_error(asio::error::eof);
        if (frame.kind == proto::XudpFrame::Kind::keepAlive) {
          in_.erase(0, used);
          continue;
        }
        UdpPacket p;
        if (frame.source) {
          p.host = frame.source->host;
          p.port = frame.source->port;
        } else {
          p.host = firstHost_;
          p.port = firstPort_;
        }
        p.payload = std::string(frame.payload);
        in_.erase(0, used);
        co_return p;
      }
      std::size_t n = co_await s_->read(chunk);
      if (n == 0) throw boost::system::system_error(asio::error::eof);
      in_.append(chunk.data(), n);
    }
  }

  void close() override {
    boost::system::error_code ec;
    s_->socket().close(ec);
  }
  bool stranded(const HostHas& has) const override { return leftFromGone(s_->socket(), has); }

 private:
  std::unique_ptr<VisionStream> s_;
  std::string globalId_;
  bool allow443_;
  bool opened_ = false;
  std::string firstHost_;
  std::uint16_t firstPort_ = 0;
  std::string in_;
};

}  // namespace

std::unique_ptr<PacketConn> makeVisionUdp(transport::StreamPtr outer, std::string_view uuid16, std::string globalId,
                                          bool allow443, VisionOptions options) {
  if (!dynamic_cast<transport::TlsExit*>(outer.get())) return nullptr;
  if (globalId.size() != 8) globalId.assign(8, '\0');
  std::string request = proto::visionRequest(uuid16, proto::VisionRequestCommand::mux);
  auto s = std::make_unique<VisionStream>(std::move(outer), std::move(request), uuid16, std::move(options));
  return std::make_unique<XudpConn>(std::move(s), std::move(globalId), allow443);
}

}  // namespace korvid::engine::outbound
