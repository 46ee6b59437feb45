#pragma once

// VLESS with the xtls-rprx-vision flow over an outer TLS layer (TLS or
// Reality straight over TCP). The first records of an inner TLS session are
// padded; once that session carries application data each direction may
// leave the outer TLS on its own and go straight onto the socket, where the
// relay can splice it.

#include <array>
#include <chrono>
#include <string>

#include "outbound/proxy_outbound.h"
#include "proto/vision.h"
#include "transport/stream.h"

namespace korvid::engine::outbound {

struct VisionOptions {
  /// How long the request waits for the application's first bytes before
  /// it goes out with an empty block: a server-speaks-first protocol would
  /// otherwise wait for us forever.
  std::chrono::milliseconds silence{500};
  /// Padding lengths; tests fix them.
  proto::VisionWriter::Random random;
};

/// One VLESS request with the Vision flow. `outer` must be a TLS layer a flow
/// can leave (transport::TlsExit); otherwise the constructor throws
/// std::invalid_argument.
class VisionStream final : public transport::Stream {
 public:
  VisionStream(transport::StreamPtr outer, std::string request, std::string_view uuid16, VisionOptions options = {});

  net::awaitable<std::size_t> read(std::span<char> buf) override;
  net::awaitable<void> write(std::span<const char> data) override;
  net::awaitable<void> shutdownWrite() override;
  net::tcp::socket& socket() override { return outer_->socket(); }
  net::tcp::socket* rawWriteSocket() override { return upDirect_ ? &outer_->socket() : nullptr; }
  net::tcp::socket* rawReadSocket() override {
    return downDirect_ && readyAt_ == ready_.size() ? &outer_->socket() : nullptr;
  }

  /// How the padding of each direction ended (none while it goes on).
  proto::VisionEnd uplinkEnd() const { return writer_.end(); }
  proto::VisionEnd downlinkEnd() const { return reader_.end(); }

  /// Where the bytes handed over at the downlink's switch came from: the
  /// read that ended the padding, the outer layer's opened and its unopened
  /// bytes.
  struct Handover {
    std::size_t rest = 0, opened = 0, unopened = 0;
  };
  const Handover& handover() const { return handover_; }

 private:
  net::awaitable<void> sendRequest(std::string_view data);
  void take(std::string_view in);

  transport::StreamPtr outer_;
  transport::TlsExit* exit_;
  std::string request_;
  bool requestSent_ = false;
  net::asio::steady_timer silence_;
  transport::WriteGate gate_;

  proto::VisionFilter filter_;
  proto::VisionWriter writer_;
  proto::VisionReader reader_;
  bool upDirect_ = false, downDirect_ = false;

  bool responseRead_ = false;
  std::string head_;   // the response header while incomplete
  std::string ready_;  // inner bytes not yet read
  std::size_t readyAt_ = 0;
  Handover handover_;
  std::array<char, 16 * 1024> chunk_;
};

/// A Vision stream for a TCP destination, or nullptr when `outer` is no TLS
/// layer the flow can leave.
std::unique_ptr<VisionStream> makeVisionTcp(transport::StreamPtr outer, std::string_view uuid16,
                                            const std::string& host, std::uint16_t port, VisionOptions options = {});

/// UDP as XUDP over a fresh Vision stream carrying a Mux.Cool session (VLESS
/// command 3), or nullptr when `outer` is no TLS layer the flow can leave.
/// `globalId` (8 bytes, zero for none) names the local source. Datagrams to
/// port 443 are dropped unless `allow443`: QUIC then falls back to TCP, which
/// Vision carries better.
std::unique_ptr<PacketConn> makeVisionUdp(transport::StreamPtr outer, std::string_view uuid16, std::string globalId,
                                          bool allow443, VisionOptions options = {});

}  // namespace korvid::engine::outbound
