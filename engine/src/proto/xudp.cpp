#include "proto/xudp.h"

#include "crypto/blake3.h"
#include "crypto/crypto.h"
#include "proto/bytes.h"
#include "proto/vless.h"

namespace korvid::engine::proto {

namespace {

enum : std::uint8_t { statusNew = 1, statusKeep = 2, statusEnd = 3, statusKeepAlive = 4 };
constexpr std::uint8_t kOptionData = 0x01;
constexpr std::uint8_t kNetworkUdp = 2;

unsigned byteAt(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

using bytes::put16;
using bytes::u16At;

// Session id 0: XUDP runs one session per mux connection.
std::string frame(std::uint8_t status, std::string_view metaTail, std::string_view payload, bool data) {
  std::string meta{0, 0, static_cast<char>(status), static_cast<char>(data ? kOptionData : 0)};
  meta.append(metaTail);
  std::string out;
  put16(out, meta.size());
  out += meta;
  if (data) {
    put16(out, payload.size());
    out.append(payload);
  }
  return out;
}

// port, type (1 IPv4, 2 name, 3 IPv6), address: the VLESS order. Read by
// rewriting it into the SOCKS order, whose reader already checks names.
Parse parsePortAddress(std::string_view d, SocksAddress& out) {
  if (d.size() < 4) return Parse::bad;
  char socksType;
  std::size_t addrLen;
  switch (byteAt(d, 2)) {
    case 1:
      socksType = 1;
      addrLen = 4;
      break;
    case 2:
      socksType = 3;
      addrLen = 1 + byteAt(d, 3);
      break;
    case 3:
      socksType = 4;
      addrLen = 16;
      break;
    default:
      return Parse::bad;
  }
  if (d.size() < 3 + addrLen) return Parse::bad;
  std::string socks(1, socksType);
  socks.append(d.substr(3, addrLen));
  socks.append(d.substr(0, 2));
  return parseSocksAddress(socks, out) == Parse::ok ? Parse::ok : Parse::bad;
}

}  // namespace

std::string xudpGlobalId(std::string_view ip, std::uint16_t port) {
  static const std::string key = crypto::randomBytes(32);
  std::string source = "udp:";
  if (ip.find(':') != std::string_view::npos) {
    source.append("[").append(ip).append("]");
  } else {
    source.append(ip);
  }
  source += ":" + std::to_string(port);
  return crypto::blake3Keyed(key, source, 8);
}

std::optional<std::string> xudpNew(std::string_view host, std::uint16_t port, std::string_view globalId,
                                   std::string_view payload) {
  if (payload.size() > kXudpMaxPayload || globalId.size() != 8) return std::nullopt;
  std::string tail(1, static_cast<char>(kNetworkUdp));
  tail += encodePortAddress(host, port);
  tail.append(globalId);
  return frame(statusNew, tail, payload, !payload.empty());
}

std::optional<std::string> xudpKeep(std::string_view payload, std::string_view host, std::uint16_t port) {
  if (payload.size() > kXudpMaxPayload) return std::nullopt;
  std::string tail;
  if (!host.empty()) {
    tail.push_back(static_cast<char>(kNetworkUdp));
    tail += encodePortAddress(host, port);
  }
  return frame(statusKeep, tail, payload, true);
}

std::string xudpEnd() {
  return frame(statusEnd, {}, {}, false);
}

Parse parseXudpFrame(std::string_view data, XudpFrame& out, std::size_t& used) {
  if (data.size() < 2) return Parse::needMore;
  std::size_t metaLen = u16At(data, 0);
  if (metaLen > kXudpMaxMeta) return Parse::bad;
  if (data.size() < 2 + metaLen) return Parse::needMore;
  std::string_view meta = data.substr(2, metaLen);
  std::size_t at = 2 + metaLen;

  out = XudpFrame{};
  // Too short to say anything: the peer's mux has nothing more to send.
  if (metaLen < 4) {
    used = at;
    return Parse::ok;
  }
  if (byteAt(meta, 3) & kOptionData) {
    if (data.size() < at + 2) return Parse::needMore;
    std::size_t n = u16At(data, at);
    if (data.size() < at + 2 + n) return Parse::needMore;
    out.payload = data.substr(at + 2, n);
    at += 2 + n;
  }
  used = at;

  switch (byteAt(meta, 2)) {
    case statusKeep:
      out.kind = XudpFrame::Kind::datagram;
      // What follows may be the packet's source, or only zero padding.
      if (meta.size() > 4 && byteAt(meta, 4) == kNetworkUdp) {
        SocksAddress from;
        if (parsePortAddress(meta.substr(5), from) != Parse::ok) return Parse::bad;
        out.source = from;
      }
      return Parse::ok;
    case statusKeepAlive:
      out.kind = XudpFrame::Kind::keepAlive;
      return Parse::ok;
    case statusNew:  // a server never opens sessions towards us
    case statusEnd:
      out.kind = XudpFrame::Kind::end;
      return Parse::ok;
    default:
      return Parse::bad;
  }
}

}  // namespace korvid::engine::proto
