#include "proto/spider.h"

#include "proto/bytes.h"

namespace korvid::engine::proto::spider {
namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/133.0.0.0 "
    "Safari/537.36";

void frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  bytes::put24(out, static_cast<std::uint32_t>(payload.size()));
  bytes::put8(out, type);
  bytes::put8(out, flags);
  bytes::putBe(out, stream, 4);
  out.append(payload);
}

// An HPACK integer with an n-bit prefix (RFC 7541 5.1).
void integer(std::string& out, std::uint8_t first, int bits, std::size_t value) {
  const std::size_t max = (1u << bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// A literal field without indexing whose name is static-table entry `index`,
// its value sent plainly (no Huffman coding).
void literal(std::string& out, std::size_t index, std::string_view value) {
  integer(out, 0x00, 4, index);
  integer(out, 0x00, 7, value.size());
  out.append(value);
}

void literal(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(0x00);
  integer(out, 0x00, 7, name.size());
  out.append(name);
  integer(out, 0x00, 7, value.size());
  out.append(value);
}

}  // namespace

std::string pathOf(std::string_view spiderX) {
  std::string path(spiderX.substr(0, spiderX.find('?')));
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

std::string http2Get(std::string_view authority, std::string_view path) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // SETTINGS: header table 65536, push off, window 6 MiB, header list 256 KiB.
  const std::string settings(
      "\x00\x01\x00\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x04\x00\x60\x00\x00"
      "\x00\x06\x00\x04\x00\x00",
      24);
  frame(out, 0x4, 0, 0, settings);
  frame(out, 0x8, 0, 0, std::string("\x00\xef\x00\x01", 4));
  std::string block;
  block.push_back(static_cast<char>(0x82));  // :method GET
  literal(block, 1, authority);              // :authority
  block.push_back(static_cast<char>(0x87));  // :scheme https
  literal(block, 4, path);                   // :path
  literal(block, "sec-ch-ua-mobile", "?0");
  literal(block, "sec-ch-ua-platform", "\"Windows\"");
  literal(block, "upgrade-insecure-requests", "1");
  literal(block, 58, kUserAgent);                                                         // user-agent
  literal(block, 19, "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8");  // accept
  literal(block, 16, "gzip, deflate, br, zstd");                                          // accept-encoding
  literal(block, 17, "en-US,en;q=0.9");                                                   // accept-language
  frame(out, 0x1, 0x1 | 0x4, 1, block);                                                   // END_STREAM | END_HEADERS
  return out;
}

std::string http1Get(std::string_view authority, std::string_view path) {
  std::string out = "GET ";
  out += path;
  out += " HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\nUser-Agent: ";
  out += kUserAgent;
  out +=
      "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\nConnection: close\r\n\r\n";
  return out;
}

}  // namespace korvid::engine::proto::spider
