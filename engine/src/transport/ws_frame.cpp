#include "transport/ws_frame.h"

#include <charconv>

#include "crypto/crypto.h"
#include "korvid/common/text.h"

namespace korvid::engine::transport {

void wsEncodeFrame(WsOp op, std::string_view payload, const std::uint8_t mask[4], std::string& out) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(op)));
  std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  out.append(reinterpret_cast<const char*>(mask), 4);
  std::size_t at = out.size();
  out.append(payload);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ mask[i & 3]);
}

proto::Parse wsParseHeader(std::string_view d, WsFrame& f) {
  if (d.size() < 2) return proto::Parse::needMore;
  auto b0 = static_cast<std::uint8_t>(d[0]), b1 = static_cast<std::uint8_t>(d[1]);
  if (b0 & 0x70) return proto::Parse::bad;
  if (b1 & 0x80) return proto::Parse::bad;
  f.fin = b0 & 0x80;
  std::uint8_t op = b0 & 0x0F;
  if (op != 0 && op != 1 && op != 2 && op != 8 && op != 9 && op != 10) return proto::Parse::bad;
  f.op = static_cast<WsOp>(op);
  std::uint64_t len = b1 & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    if (d.size() < 4) return proto::Parse::needMore;
    len = static_cast<std::uint8_t>(d[2]) << 8 | static_cast<std::uint8_t>(d[3]);
    at = 4;
  } else if (len == 127) {
    if (d.size() < 10) return proto::Parse::needMore;
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | static_cast<std::uint8_t>(d[2 + i]);
    if (len >> 63) return proto::Parse::bad;
    at = 10;
  }
  if (op >= 8 && (len > 125 || !f.fin)) return proto::Parse::bad;
  f.headerLen = at;
  f.payloadLen = len;
  return proto::Parse::ok;
}

std::string wsRequest(std::string_view host, std::string_view path, std::string_view key,
                      std::string_view protocol) {
  std::string r = "GET ";
  r.append(path.empty() ? "/" : path);
  r += " HTTP/1.1\r\nHost: ";
  r.append(host);
  r += "\r\nUser-Agent: Mozilla/5.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  r.append(key);
  r += "\r\nSec-WebSocket-Version: 13\r\n";
  if (!protocol.empty()) {
    r += "Sec-WebSocket-Protocol: ";
    r.append(protocol);
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

std::string wsAccept(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  return crypto::base64(crypto::sha1(text));
}

std::size_t wsEarlyData(std::string& path) {
  auto q = path.find('?');
  if (q == std::string::npos) return 0;
  std::string query = path.substr(q + 1);
  std::string kept;
  std::size_t ed = 0;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string part = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    unsigned value = 0;
    if (part.starts_with("ed=")) {
      auto [p, ec] = std::from_chars(part.data() + 3, part.data() + part.size(), value);
      if (ec == std::errc() && p == part.data() + part.size()) {
        ed = value;
      } else if (!part.empty()) {
        kept += (kept.empty() ? "" : "&") + part;
      }
    } else if (!part.empty()) {
      kept += (kept.empty() ? "" : "&") + part;
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  path = path.substr(0, q) + (kept.empty() ? "" : "?" + kept);
  return ed;
}

bool upgradeAccepted(std::string_view head, std::string_view accept) {
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  if (!status.starts_with("HTTP/1.1 101") && !status.starts_with("HTTP/1.0 101")) return false;
  if (accept.empty()) return true;
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (common::asciiEqualsIgnoreCase(line.substr(0, colon), "sec-websocket-accept")) return value == accept;
  }
  return false;
}

}  // namespace korvid::engine::transport
