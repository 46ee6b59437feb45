/*
 * Converts SOCKS5 addresses, UDP headers and replies between wire bytes and host/port values. The
 * address reader and writer are the shared core: the UDP parser and the reply builder only add
 * their three leading bytes. A reader working on a stream can ask for more bytes, whereas the
 * datagram parser cannot.
 */
#include "proto/socks.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "korvid/common/ip.h"

namespace korvid::engine::proto {

Parse parseSocksAddress(std::string_view d, SocksAddress& out) {
  if (d.empty()) return Parse::needMore;
  auto atyp = static_cast<unsigned char>(d[0]);
  std::size_t addrLen;
  std::size_t start = 1;
  switch (atyp) {
    case 1:
      addrLen = 4;
      break;
    case 4:
      addrLen = 16;
      break;
    case 3:
      if (d.size() < 2) return Parse::needMore;
      addrLen = static_cast<unsigned char>(d[1]);
      if (addrLen == 0) return Parse::bad;
      start = 2;
      break;
    default:
      return Parse::bad;
  }
  // Address and two port bytes must be present before anything is written to out.
  if (d.size() < start + addrLen + 2) return Parse::needMore;
  if (atyp == 3) {
    out.host = std::string(d.substr(start, addrLen));
    // A name with NULs or separators would not be a host name at all.
    for (char c : out.host) {
      // The unsigned cast lets bytes from 0x80 up pass, while spaces and control characters are
      // refused.
      if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '\\') return Parse::bad;
    }
  } else {
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(atyp == 1 ? AF_INET : AF_INET6, d.data() + start, text, sizeof text);
    out.host = text;
  }
  out.port = static_cast<std::uint16_t>(static_cast<unsigned char>(d[start + addrLen]) << 8 |
                                        static_cast<unsigned char>(d[start + addrLen + 1]));
  // For "example.com" this is 2 + 11 + 2 = 15, the offset where callers find the data that
  // follows.
  out.length = start + addrLen + 2;
  return Parse::ok;
}

std::string encodeSocksAddress(std::string_view host, std::uint16_t port) {
  std::string out;
  if (auto ip = parseIpLiteral(host)) {
    bool v4 = ip->family == AF_INET;
    out.push_back(v4 ? 1 : 4);
    out.append(reinterpret_cast<const char*>(ip->bytes.data()), v4 ? 4 : 16);
  } else {
    // The length goes into one byte, so a longer name is cut to 255.
    std::string_view name = host.substr(0, 255);
    out.push_back(3);
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port));
  return out;
}

Parse parseSocksUdp(std::string_view d, SocksAddress& dest, std::string_view& payload) {
  if (d.size() < 4) return Parse::bad;
  if (d[2] != 0) return Parse::bad;
  auto r = parseSocksAddress(d.substr(3), dest);
  // A datagram cannot grow, so a cut-off address counts as bad too.
  if (r != Parse::ok) return Parse::bad;
  payload = d.substr(3 + dest.length);
  return Parse::ok;
}

std::string encodeSocksReply(char code, std::string_view host, std::uint16_t port) {
  // With the default address and port the reply is 3 + 1 + 4 + 2 = 10 bytes.
  std::string r{5, code, 0};
  return r + encodeSocksAddress(host, port);
}

}  // namespace korvid::engine::proto
