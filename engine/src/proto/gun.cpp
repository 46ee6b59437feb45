#include "proto/gun.h"

#include "proto/bytes.h"

namespace korvid::engine::proto::gun {

namespace {

// Percent-encodes a path segment the way gRPC servers written in Go expect
// it: unreserved characters and "$&+=:@" stay, everything else (',', ';',
// '/' and '?' included) becomes %XX.
std::string escapeSegment(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~$&+=:@";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
        kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

void putVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool readVarint(std::string_view s, std::size_t& at, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (at >= s.size()) return false;
    auto b = static_cast<std::uint8_t>(s[at++]);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

std::string servicePath(std::string_view serviceName, bool multiMode) {
  if (serviceName.empty() || serviceName[0] != '/') {
    return "/" + escapeSegment(serviceName) + (multiMode ? "/TunMulti" : "/Tun");
  }
  // A custom path: everything up to the last '/' is the service, escaped a
  // segment at a time; the last segment is the method.
  auto last = serviceName.rfind('/');
  std::string_view service = serviceName.substr(1, last == 0 ? 0 : last - 1);
  std::string_view method = serviceName.substr(last + 1);
  std::string out = "/";
  for (std::size_t at = 0;;) {
    auto slash = service.find('/', at);
    out += escapeSegment(service.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at));
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    at = slash + 1;
  }
  return out + "/" + escapeSegment(method);
}

void appendHunk(std::string& out, std::string_view payload) {
  std::string field;
  if (!payload.empty()) {
    field.push_back('\x0a');
    putVarint(field, payload.size());
  }
  out.push_back('\0');
  bytes::putBe(out, static_cast<std::uint32_t>(field.size() + payload.size()), 4);
  out += field;
  out.append(payload);
}

std::string frameHunk(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 16);
  appendHunk(out, payload);
  return out;
}

bool Reader::decode(std::string_view m, std::string& out) {
  std::size_t at = 0;
  while (at < m.size()) {
    std::uint64_t key = 0;
    if (!readVarint(m, at, key)) return false;
    std::uint64_t len = 0;
    switch (key & 7) {
      case 0:  // varint
        if (!readVarint(m, at, len)) return false;
        break;
      case 1:  // 64-bit
        if (m.size() - at < 8) return false;
        at += 8;
        break;
      case 2:  // length-delimited
        if (!readVarint(m, at, len) || len > m.size() - at) return false;
        if ((key >> 3) == 1) out.append(m.substr(at, len));
        at += len;
        break;
      case 5:  // 32-bit
        if (m.size() - at < 4) return false;
        at += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

Parse Reader::feed(std::string& in, std::string& out) {
  std::size_t at = 0;
  Parse result = Parse::needMore;
  while (in.size() - at >= 5) {
    if (in[at] != '\0') return Parse::bad;  // we never ask for compression
    std::size_t len = bytes::readBe(in, at + 1, 4);
    if (len > kMaxMessage) return Parse::bad;
    if (in.size() - at - 5 < len) break;
    if (!decode(std::string_view(in).substr(at + 5, len), out)) return Parse::bad;
    at += 5 + len;
    result = Parse::ok;
  }
  in.erase(0, at);
  return result;
}

}  // namespace korvid::engine::proto::gun
