#pragma once

// Hysteria 2's own framing inside QUIC: the request and response that open a
// proxied TCP stream, and the UDP messages carried in QUIC datagrams, with
// their fragmentation. Pure codecs; the connection lives in the outbound.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/socks.h"

namespace korvid::engine::proto::hysteria {

/// The first varint of a bidirectional stream that proxies TCP.
constexpr std::uint64_t kTcpRequest = 0x401;
/// Limits the server enforces; we refuse the same on the way in.
constexpr std::size_t kMaxAddress = 2048;
constexpr std::size_t kMaxMessage = 2048;
constexpr std::size_t kMaxPadding = 4096;
/// The HTTP/3 status of a successful authentication.
constexpr int kAuthOk = 233;
/// QUIC application error codes: a normal close, and a refused or broken peer.
constexpr std::uint64_t kCloseOk = 0x100;
constexpr std::uint64_t kCloseProtocol = 0x101;

/// QUIC variable-length integers (RFC 9000 §16).
std::size_t varintSize(std::uint64_t v);
void putVarint(std::string& out, std::uint64_t v);
/// Reads one varint at `at` and moves `at` past it; needMore when cut short.
/// Non-minimal encodings are accepted, as the RFC asks.
Parse readVarint(std::string_view in, std::size_t& at, std::uint64_t& v);

/// "host:port", with brackets around an IPv6 literal.
std::string joinHostPort(std::string_view host, std::uint16_t port);
/// The reverse; nothing for a missing or bad port.
std::optional<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address);

/// `n` random characters from [A-Za-z0-9], the padding both sides send.
std::string padding(std::size_t n);
/// A padding of random length in [min, max].
std::string padding(std::size_t min, std::size_t max);

/// The request that opens a proxied TCP stream.
std::string tcpRequest(std::string_view address, std::string_view padding);
/// Reads a request (the server's side); `used` is its size once ok.
Parse parseTcpRequest(std::string_view in, std::string& address, std::size_t& used);

struct TcpResponse {
  bool ok = false;
  std::string message;
};
std::string tcpResponse(bool ok, std::string_view message, std::string_view padding);
/// Reads the server's response; `used` is its size once ok.
Parse parseTcpResponse(std::string_view in, TcpResponse& out, std::size_t& used);

/// One UDP message, or one fragment of one.
struct UdpMessage {
  std::uint32_t session = 0;
  std::uint16_t packet = 0;
  std::uint8_t fragment = 0;
  std::uint8_t count = 1;
  std::string address;
  std::string payload;
};

std::string encodeUdp(const UdpMessage& m);
/// Nothing for a datagram that is not a well-formed message (no payload, a bad
/// address length, a fragment number past the count).
std::optional<UdpMessage> parseUdp(std::string_view datagram);

/// The datagrams carrying `payload`, each at most `limit` bytes: one when it
/// fits (packet id 0), else fragments under `packetId`. Empty when even the
/// header alone does not fit, or more than 255 fragments would be needed.
std::vector<std::string> fragmentUdp(std::uint32_t session, std::uint16_t packetId, std::string_view address,
                                     std::string_view payload, std::size_t limit);

/// Puts fragments back together. Like the peers, it keeps one packet in the
/// making: a fragment of another packet drops the partial one.
class Defragger {
 public:
  /// The whole message once its last fragment arrives; nothing before.
  std::optional<UdpMessage> feed(UdpMessage m);

 private:
  std::uint16_t packet_ = 0;
  std::uint8_t count_ = 0;
  std::size_t have_ = 0;
  std::vector<std::optional<std::string>> parts_;
  std::string address_;
};

/// A certificate pin as written by people: colons, dashes, spaces and upper
/// case removed. Nothing unless 64 hex digits remain.
std::optional<std::string> normalizePin(std::string_view text);

}  // namespace korvid::engine::proto::hysteria
