#pragma once

// XUDP: UDP over one Mux.Cool session (VLESS command 3), the way Vision
// carries datagrams. Pure codecs; every packet is one frame with the
// datagram as its data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/socks.h"

namespace korvid::engine::proto {

/// The largest datagram one frame carries; larger ones are not sent.
inline constexpr std::size_t kXudpMaxPayload = 7526;
/// A meta section longer than this is refused, as the server's mux does.
inline constexpr std::size_t kXudpMaxMeta = 512;

/// 8 bytes naming the local source `ip`:`port`, stable for the process and
/// keyed by a random per-process key, so that the server keeps one outbound
/// socket for the source across reconnects without learning the address.
std::string xudpGlobalId(std::string_view ip, std::uint16_t port);

/// The first frame: opens the session to `host`:`port` with `globalId` (8
/// bytes, all zero for none) and the first datagram (may be empty). nullopt
/// when the datagram is too large for a frame.
std::optional<std::string> xudpNew(std::string_view host, std::uint16_t port, std::string_view globalId,
                                   std::string_view payload);
/// A later datagram; with a host, addressed to it instead of the session's
/// first destination.
std::optional<std::string> xudpKeep(std::string_view payload, std::string_view host = {}, std::uint16_t port = 0);
/// Closes the session.
std::string xudpEnd();

struct XudpFrame {
  enum class Kind {
    datagram,   // `payload` from `source` (or from the session's destination)
    keepAlive,  // nothing for the application
    end,        // the session is over: the server closed or sent what ends a stream
  };
  Kind kind = Kind::end;
  std::string_view payload;
  std::optional<SocksAddress> source;  // `length` is not meaningful here
};

/// Reads one server frame from the front of `data`; on ok `used` is its size.
Parse parseXudpFrame(std::string_view data, XudpFrame& frame, std::size_t& used);

}  // namespace korvid::engine::proto
