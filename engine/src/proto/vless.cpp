#include "proto/vless.h"

#include "crypto/crypto.h"

namespace korvid::engine::proto {

std::optional<std::string> parseUuid(std::string_view text) {
  std::string out;
  int hi = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      if (i != 8 && i != 13 && i != 18 && i != 23) return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  if (out.size() != 16 || hi >= 0 || (text.size() != 32 && text.size() != 36)) return std::nullopt;
  return out;
}

std::string encodePortAddress(std::string_view host, std::uint16_t port) {
  // The SOCKS form has the same address bytes; only the type numbers and the
  // place of the port differ.
  std::string socks = encodeSocksAddress(host, port);
  std::string out{static_cast<char>(port >> 8), static_cast<char>(port)};
  char atyp = socks[0] == 1 ? 1 : socks[0] == 3 ? 2 : 3;
  out.push_back(atyp);
  out.append(socks, 1, socks.size() - 3);
  return out;
}

std::string vlessRequest(std::string_view uuid16, VlessCommand cmd, std::string_view host, std::uint16_t port) {
  std::string out(1, '\0');
  out.append(uuid16);
  out.push_back(0);  // no addons
  out.push_back(static_cast<char>(cmd));
  out += encodePortAddress(host, port);
  return out;
}

Parse vlessParseResponse(std::string_view data, std::size_t& length) {
  if (data.size() < 2) return Parse::needMore;
  if (data[0] != 0) return Parse::bad;
  std::size_t n = 2 + static_cast<unsigned char>(data[1]);
  if (data.size() < n) return Parse::needMore;
  length = n;
  return Parse::ok;
}

std::string lengthPrefixed(std::string_view payload) {
  std::string out{static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size())};
  out.append(payload);
  return out;
}

Parse parseLengthPrefixed(std::string_view data, std::string_view& payload, std::size_t& used) {
  if (data.size() < 2) return Parse::needMore;
  std::size_t n = static_cast<unsigned char>(data[0]) << 8 | static_cast<unsigned char>(data[1]);
  if (data.size() < 2 + n) return Parse::needMore;
  payload = data.substr(2, n);
  used = 2 + n;
  return Parse::ok;
}

std::string trojanRequest(std::string_view password, TrojanCommand cmd, std::string_view host, std::uint16_t port) {
  std::string out = crypto::hex(crypto::sha224(password));
  out += "\r\n";
  out.push_back(static_cast<char>(cmd));
  out += encodeSocksAddress(host, port);
  out += "\r\n";
  return out;
}

std::string trojanUdpPacket(std::string_view host, std::uint16_t port, std::string_view payload) {
  std::string out = encodeSocksAddress(host, port);
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out += "\r\n";
  out.append(payload);
  return out;
}

Parse parseTrojanUdpPacket(std::string_view data, SocksAddress& from, std::string_view& payload, std::size_t& used) {
  auto r = parseSocksAddress(data, from);
  if (r != Parse::ok) return r;
  std::size_t at = from.length;
  if (data.size() < at + 4) return Parse::needMore;
  std::size_t n = static_cast<unsigned char>(data[at]) << 8 | static_cast<unsigned char>(data[at + 1]);
  if (data[at + 2] != '\r' || data[at + 3] != '\n') return Parse::bad;
  if (data.size() < at + 4 + n) return Parse::needMore;
  payload = data.substr(at + 4, n);
  used = at + 4 + n;
  return Parse::ok;
}

}  // namespace korvid::engine::proto
