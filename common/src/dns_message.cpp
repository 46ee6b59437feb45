#include "korvid/common/dns_message.h"
#include "korvid/common/text.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace korvid::dns {

namespace {

void put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}

bool putName(std::string& out, std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out.push_back('\0');
  return out.size() < 512;
}

unsigned get16(std::string_view m, std::size_t at) {
  return static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]);
}

// Skips or reads a possibly compressed name; returns the offset after it.
std::optional<std::size_t> readName(std::string_view m, std::size_t at, std::string* out) {
  std::size_t end = 0;
  int jumps = 0;
  std::string name;
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    auto len = static_cast<unsigned char>(m[at]);
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= m.size() || ++jumps > 32) return std::nullopt;
      if (!end) end = at + 2;
      at = (len & 0x3f) << 8 | static_cast<unsigned char>(m[at + 1]);
      continue;
    }
    if (len & 0xc0) return std::nullopt;
    if (len == 0) {
      if (!end) end = at + 1;
      break;
    }
    if (at + 1 + len > m.size()) return std::nullopt;
    if (!name.empty()) name.push_back('.');
    name.append(m.substr(at + 1, len));
    if (name.size() > 255) return std::nullopt;
    at += 1 + len;
  }
  if (out) {
    *out = common::asciiLower(name);
  }
  return end;
}

}  // namespace

std::string buildQuery(std::uint16_t id, std::string_view name, std::uint16_t type) {
  std::string out;
  put16(out, id);
  put16(out, 0x0100);  // RD
  put16(out, 1);
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  if (!putName(out, name)) return {};
  put16(out, type);
  put16(out, 1);
  return out;
}

std::optional<Question> parseQuery(std::string_view m) {
  if (m.size() < 12) return std::nullopt;
  Question q;
  q.id = static_cast<std::uint16_t>(get16(m, 0));
  unsigned flags = get16(m, 2);
  if (flags & 0x8000) return std::nullopt;  // a response
  q.recursionDesired = flags & 0x0100;
  if (get16(m, 4) < 1) return std::nullopt;
  auto after = readName(m, 12, &q.name);
  if (!after || *after + 4 > m.size()) return std::nullopt;
  q.type = static_cast<std::uint16_t>(get16(m, *after));
  q.qclass = static_cast<std::uint16_t>(get16(m, *after + 2));
  return q;
}

std::optional<Answer> parseResponse(std::string_view m, std::uint16_t type) {
  if (m.size() < 12) return std::nullopt;
  Answer a;
  a.id = static_cast<std::uint16_t>(get16(m, 0));
  unsigned flags = get16(m, 2);
  if (!(flags & 0x8000)) return std::nullopt;
  a.truncated = flags & 0x0200;
  a.rcode = static_cast<int>(flags & 0xf);
  unsigned qd = get16(m, 4), an = get16(m, 6);
  std::size_t at = 12;
  for (unsigned i = 0; i < qd; ++i) {
    auto after = readName(m, at, nullptr);
    if (!after || *after + 4 > m.size()) return std::nullopt;
    at = *after + 4;
  }
  a.ttl = 0xffffffff;
  for (unsigned i = 0; i < an; ++i) {
    auto after = readName(m, at, nullptr);
    if (!after || *after + 10 > m.size()) return a.truncated ? std::optional(a) : std::nullopt;
    at = *after;
    unsigned rtype = get16(m, at), rclass = get16(m, at + 2);
    std::uint32_t ttl = get16(m, at + 4) << 16 | get16(m, at + 6);
    unsigned rdlen = get16(m, at + 8);
    at += 10;
    if (at + rdlen > m.size()) return std::nullopt;
    if (rclass == 1 && rtype == type && ((type == kTypeA && rdlen == 4) || (type == kTypeAAAA && rdlen == 16))) {
      IpAddress ip;
      ip.family = type == kTypeA ? AF_INET : AF_INET6;
      std::memcpy(ip.bytes.data(), m.data() + at, rdlen);
      a.addresses.push_back(ip);
      a.ttl = std::min(a.ttl, ttl);
    }
    at += rdlen;
  }
  if (a.addresses.empty()) a.ttl = 60;
  return a;
}

std::string buildResponse(const Question& q, const std::vector<IpAddress>& addresses, std::uint32_t ttl, int rcode) {
  std::string out;
  put16(out, q.id);
  put16(out, 0x8080 | (q.recursionDesired ? 0x0100 : 0) | (rcode & 0xf));  // QR, RA
  std::size_t count = 0;
  for (const auto& a : addresses) {
    if ((q.type == kTypeA && a.family == AF_INET) || (q.type == kTypeAAAA && a.family == AF_INET6)) ++count;
  }
  put16(out, 1);
  put16(out, static_cast<unsigned>(count));
  put16(out, 0);
  put16(out, 0);
  if (!putName(out, q.name)) return {};
  put16(out, q.type);
  put16(out, q.qclass);
  for (const auto& a : addresses) {
    bool v4 = a.family == AF_INET;
    if (!((q.type == kTypeA && v4) || (q.type == kTypeAAAA && !v4))) continue;
    put16(out, 0xc00c);  // the question's name
    put16(out, q.type);
    put16(out, 1);
    put32(out, ttl);
    put16(out, v4 ? 4 : 16);
    out.append(reinterpret_cast<const char*>(a.bytes.data()), v4 ? 4 : 16);
  }
  return out;
}

bool isReplyTo(std::string_view reply, std::string_view query) {
  if (query.size() < 12 || reply.size() < query.size()) return false;
  if (reply.substr(0, 2) != query.substr(0, 2) || !(static_cast<unsigned char>(reply[2]) & 0x80)) return false;
  return common::asciiEqualsIgnoreCase(reply.substr(12, query.size() - 12), query.substr(12));
}

}  // namespace korvid::dns
