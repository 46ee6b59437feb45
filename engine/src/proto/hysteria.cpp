#include "proto/hysteria.h"

#include <charconv>

#include "crypto/crypto.h"
#include "korvid/common/text.h"
#include "proto/bytes.h"

namespace korvid::engine::proto::hysteria {

std::size_t varintSize(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < (1u << 30)) return 4;
  return 8;
}

void putVarint(std::string& out, std::uint64_t v) {
  std::size_t n = varintSize(v);
  std::uint64_t prefix = n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3;
  v |= prefix << (8 * n - 2);
  for (std::size_t i = n; i-- > 0;) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

Parse readVarint(std::string_view in, std::size_t& at, std::uint64_t& v) {
  if (at >= in.size()) return Parse::needMore;
  auto first = static_cast<std::uint8_t>(in[at]);
  std::size_t n = std::size_t{1} << (first >> 6);
  if (in.size() - at < n) return Parse::needMore;
  v = first & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  at += n;
  return Parse::ok;
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  std::string out;
  bool v6 = host.find(':') != std::string_view::npos;
  if (v6) out += '[';
  out += host;
  if (v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon), digits = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string padding(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = crypto::randomBytes(n);
  // 62 letters: the modulo's slight lean to the first few is harmless for padding.
  for (char& c : out) c = kAlphabet[static_cast<std::uint8_t>(c) % kAlphabet.size()];
  return out;
}

std::string padding(std::size_t min, std::size_t max) {
  std::string r = crypto::randomBytes(4);
  std::uint32_t x = bytes::readBe(r, 0, 4);
  return padding(min + x % (max - min + 1));
}

std::string tcpRequest(std::string_view address, std::string_view pad) {
  std::string out;
  out.reserve(8 + address.size() + pad.size());
  putVarint(out, kTcpRequest);
  putVarint(out, address.size());
  out += address;
  putVarint(out, pad.size());
  out += pad;
  return out;
}

namespace {

// A varint length followed by that many bytes, at most `limit`.
Parse readBlob(std::string_view in, std::size_t& at, std::size_t limit, std::string* out) {
  std::uint64_t n = 0;
  if (auto r = readVarint(in, at, n); r != Parse::ok) return r;
  if (n > limit) return Parse::bad;
  if (in.size() - at < n) return Parse::needMore;
  if (out) out->assign(in.substr(at, n));
  at += n;
  return Parse::ok;
}

}  // namespace

Parse parseTcpRequest(std::string_view in, std::string& address, std::size_t& used) {
  std::size_t at = 0;
  std::uint64_t id = 0;
  if (auto r = readVarint(in, at, id); r != Parse::ok) return r;
  if (id != kTcpRequest) return Parse::bad;
  std::string addr;
  if (auto r = readBlob(in, at, kMaxAddress, &addr); r != Parse::ok) return r;
  if (addr.empty()) return Parse::bad;
  if (auto r = readBlob(in, at, kMaxPadding, nullptr); r != Parse::ok) return r;
  address = std::move(addr);
  used = at;
  return Parse::ok;
}

std::string tcpResponse(bool ok, std::string_view message, std::string_view pad) {
  std::string out;
  out.push_back(ok ? 0 : 1);
  putVarint(out, message.size());
  out += message;
  putVarint(out, pad.size());
  out += pad;
  return out;
}

Parse parseTcpResponse(std::string_view in, TcpResponse& out, std::size_t& used) {
  if (in.empty()) return Parse::needMore;
  auto status = static_cast<std::uint8_t>(in[0]);
  if (status > 1) return Parse::bad;
  std::size_t at = 1;
  std::string message;
  if (auto r = readBlob(in, at, kMaxMessage, &message); r != Parse::ok) return r;
  if (auto r = readBlob(in, at, kMaxPadding, nullptr); r != Parse::ok) return r;
  out.ok = status == 0;
  out.message = std::move(message);
  used = at;
  return Parse::ok;
}

namespace {

constexpr std::size_t kFixedHeader = 8;  // session, packet, fragment, count

void putHeader(std::string& out, std::uint32_t session, std::uint16_t packet, std::uint8_t fragment, std::uint8_t count,
               std::string_view address) {
  bytes::putBe(out, session, 4);
  bytes::put16(out, packet);
  bytes::put8(out, fragment);
  bytes::put8(out, count);
  putVarint(out, address.size());
  out += address;
}

}  // namespace

std::string encodeUdp(const UdpMessage& m) {
  std::string out;
  out.reserve(kFixedHeader + 2 + m.address.size() + m.payload.size());
  putHeader(out, m.session, m.packet, m.fragment, m.count, m.address);
  out += m.payload;
  return out;
}

std::optional<UdpMessage> parseUdp(std::string_view d) {
  if (d.size() < kFixedHeader) return std::nullopt;
  UdpMessage m;
  m.session = bytes::readBe(d, 0, 4);
  m.packet = static_cast<std::uint16_t>(bytes::u16At(d, 4));
  m.fragment = static_cast<std::uint8_t>(d[6]);
  m.count = static_cast<std::uint8_t>(d[7]);
  if (m.count == 0 || m.fragment >= m.count) return std::nullopt;
  std::size_t at = kFixedHeader;
  std::uint64_t len = 0;
  if (readVarint(d, at, len) != Parse::ok || len == 0 || len > kMaxAddress || d.size() - at < len) return std::nullopt;
  m.address.assign(d.substr(at, len));
  at += len;
  if (at == d.size()) return std::nullopt;
  m.payload.assign(d.substr(at));
  return m;
}

std::vector<std::string> fragmentUdp(std::uint32_t session, std::uint16_t packetId, std::string_view address,
                                     std::string_view payload, std::size_t limit) {
  std::size_t header = kFixedHeader + varintSize(address.size()) + address.size();
  std::vector<std::string> out;
  if (limit <= header) return out;
  if (header + payload.size() <= limit) {
    std::string one;
    one.reserve(header + payload.size());
    putHeader(one, session, 0, 0, 1, address);
    one += payload;
    out.push_back(std::move(one));
    return out;
  }
  std::size_t room = limit - header;
  std::size_t count = (payload.size() + room - 1) / room;
  if (count > 255) return out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string_view part = payload.substr(i * room, room);
    std::string d;
    d.reserve(header + part.size());
    putHeader(d, session, packetId, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count), address);
    d += part;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<UdpMessage> Defragger::feed(UdpMessage m) {
  if (m.count <= 1) return m;
  if (m.fragment >= m.count) return std::nullopt;
  if (m.packet != packet_ || m.count != count_) {
    packet_ = m.packet;
    count_ = m.count;
    have_ = 0;
    parts_.assign(m.count, std::nullopt);
  }
  auto& slot = parts_[m.fragment];
  if (slot) return std::nullopt;  // a duplicate
  if (m.fragment == 0) address_ = m.address;
  slot = std::move(m.payload);
  if (++have_ < count_) return std::nullopt;
  UdpMessage whole;
  whole.session = m.session;
  whole.packet = packet_;
  whole.address = std::move(address_);
  for (auto& p : parts_) whole.payload += *p;
  parts_.clear();
  count_ = 0;
  have_ = 0;
  return whole;
}

std::optional<std::string> normalizePin(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ':' || c == '-' || c == ' ') continue;
    out += common::asciiLower(c);
  }
  if (out.size() != 64 || out.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace korvid::engine::proto::hysteria
