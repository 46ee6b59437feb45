#pragma once

// The VLESS request for the xtls-rprx-vision flow and its padding layer: pure
// codecs. Vision pads the first records of an inner TLS session so that their
// sizes do not show through the outer one, then either ends the padding
// (later bytes stay inside the outer TLS) or hands the stream over to direct
// copy (later bytes bypass the outer TLS, which would only encrypt them twice).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "proto/socks.h"

namespace korvid::engine::proto {

enum class VisionRequestCommand : std::uint8_t { tcp = 1, mux = 3 };

/// Version 0, the 16-byte id, the flow addon and the command; `tcp` carries
/// port and address, `mux` (UDP as XUDP) carries neither and ignores them.
std::string visionRequest(std::string_view uuid16, VisionRequestCommand command, std::string_view host = {},
                          std::uint16_t port = 0);

/// The per-connection detection of an inner TLS session, shared by both
/// directions: each buffer the writer pads or the reader unpads is shown to it
/// until eight have been seen or the server's hello has told the version.
class VisionFilter {
 public:
  /// Looks at one buffer of inner bytes; does nothing once filtering is over.
  void inspect(std::string_view data);

  bool filtering() const { return !concluded_ && (remaining_ > 0 || collecting_); }
  /// Buffers left before filtering gives up (starts at 8).
  int remaining() const { return remaining_; }
  /// A ClientHello or a TLS 1.2+ ServerHello went by.
  bool tls() const { return tls_; }
  /// The server answered with TLS 1.2 or newer.
  bool tls12OrAbove() const { return tls12OrAbove_; }
  /// The server chose TLS 1.3.
  bool tls13() const { return tls13_; }
  /// TLS 1.3 with an AES-GCM or CCM suite: the inner records may go straight
  /// onto the socket.
  bool directAllowed() const { return directAllowed_; }

 private:
  void examineServerHello();

  int remaining_ = 8;
  bool tls_ = false, tls12OrAbove_ = false, tls13_ = false, directAllowed_ = false;
  bool concluded_ = false;
  bool collecting_ = false;  // a ServerHello record is still arriving
  std::size_t helloSize_ = 0;
  std::string hello_;
};

inline constexpr std::size_t kVisionMaxContent = 8171;  // 8192 − UUID − block header

/// How the padding of one direction ended.
enum class VisionEnd : std::uint8_t {
  none = 0,    // still padding
  plain = 1,   // padding over; later bytes still travel inside the outer TLS
  direct = 2,  // padding over; later bytes go straight onto the socket
};

/// The uplink side: frames each write into blocks until the padding ends.
class VisionWriter {
 public:
  /// Uniform in [0, bound); tests inject a fixed sequence.
  using Random = std::function<std::uint32_t(std::uint32_t bound)>;

  VisionWriter(std::string_view uuid16, VisionFilter& filter, Random random = {});

  /// Frames `data` (empty: one empty block, as sent when the app is silent at
  /// first). Once the padding has ended, returns `data` unchanged.
  std::string pad(std::string_view data);
  /// How padding ended, set by the pad() call that wrote the last block. With
  /// `direct`, that call's output is the last to go through the outer TLS.
  VisionEnd end() const { return end_; }

 private:
  void block(std::string& out, std::string_view content, std::uint8_t command);

  std::string uuid_;
  VisionFilter& filter_;
  Random random_;
  bool first_ = true;
  VisionEnd end_ = VisionEnd::none;
};

/// The downlink side: strips the blocks from a stream fed in chunks of any size.
class VisionReader {
 public:
  VisionReader(std::string_view uuid16, VisionFilter& filter);

  /// Appends the content in `in` to `out` and sets `used` to the bytes taken.
  /// All of `in` is taken, except when a block ending the padding with
  /// `direct` completes inside it: `used` then stops right after that block,
  /// and the rest of `in` are raw inner bytes the caller passes on as they
  /// are. bad: a block with an unknown command.
  Parse feed(std::string_view in, std::string& out, std::size_t& used);
  /// At the end of the stream: hands over bytes held back while deciding
  /// whether the stream is padded. bad when the stream stopped inside a block.
  Parse finish(std::string& out);
  /// `none` while padding (or still deciding), then how the padding ended; an
  /// unpadded stream reads as `plain`.
  VisionEnd end() const { return end_; }

 private:
  enum class Stage { uuid, header, content, padding, broken };

  std::string uuid_;
  VisionFilter& filter_;
  Stage stage_ = Stage::uuid;
  std::string held_;  // the start of the stream, or a block header, while incomplete
  // The content of the current block, for the filter: it judges whole
  // blocks, the buffers the peer padded, whatever sizes the reads had.
  std::string blockContent_;
  std::uint8_t command_ = 0;
  std::size_t contentLeft_ = 0, paddingLeft_ = 0;
  VisionEnd end_ = VisionEnd::none;
};

}  // namespace korvid::engine::proto
