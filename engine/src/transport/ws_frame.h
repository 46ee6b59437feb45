#pragma once

// WebSocket (RFC 6455) client framing: pure functions, no I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/socks.h"

namespace korvid::engine::transport {

enum class WsOp : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

/// Appends one masked client frame carrying `payload` to `out`.
void wsEncodeFrame(WsOp op, std::string_view payload, const std::uint8_t mask[4], std::string& out);

struct WsFrame {
  WsOp op = WsOp::binary;
  bool fin = true;
  std::size_t headerLen = 0;
  std::uint64_t payloadLen = 0;
};

/// Reads a frame header from the start of `data`. Frames from a server must
/// not be masked; a masked one, a reserved bit or an oversized control frame
/// is bad.
proto::Parse wsParseHeader(std::string_view data, WsFrame& out);

/// The request of the opening handshake.
std::string wsRequest(std::string_view host, std::string_view path, std::string_view key,
                      std::string_view protocol);
/// The value the server must answer in Sec-WebSocket-Accept.
std::string wsAccept(std::string_view key);

/// A path "/x?ed=2048": the early-data size, and the path without that key.
std::size_t wsEarlyData(std::string& path);

/// Checks an HTTP/1.1 response head (up to the blank line) for status 101
/// and, when `accept` is given, the matching Sec-WebSocket-Accept.
bool upgradeAccepted(std::string_view head, std::string_view accept);

}  // namespace korvid::engine::transport
