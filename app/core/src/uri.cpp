#include "korvid/appcore/uri.h"

#include <arpa/inet.h>

#include "korvid/appcore/text.h"

namespace korvid::appcore {

namespace {

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool isRegNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':                       // unreserved
    case '!': case '$': case '&': case '\'': case '(': case ')':  // sub-delims
    case '*': case '+': case ',': case ';': case '=':
    case '%':                                                     // escapes
      return true;
    default:
      return false;
  }
}

bool isIpv6Literal(std::string_view text) {
  // A zone ("%25eth0") is allowed after the address; only the address is checked.
  auto zone = text.find('%');
  std::string addr(text.substr(0, zone));
  in6_addr out{};
  return inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

}  // namespace

std::expected<UriParts, std::string> readUri(std::string_view text) {
  UriParts uri;
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::unexpected("no scheme");
  for (size_t i = 0; i < sep; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::unexpected("bad scheme");
  }
  uri.scheme = asciiLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);

  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    uri.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    uri.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) uri.path = std::string(rest.substr(slash));

  // Passwords in share links often hold a raw "@"; the host follows the last one.
  auto at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    uri.userInfo = std::string(authority.substr(0, at));
    hostPort = authority.substr(at + 1);
  }

  std::string_view portText;
  bool hasPortSep = false;
  if (!hostPort.empty() && hostPort[0] == '[') {
    auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad host");
    std::string_view literal = hostPort.substr(1, close - 1);
    if (!isIpv6Literal(literal)) return std::unexpected("bad host");
    uri.host = asciiLower(literal);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::unexpected("bad host");
      hasPortSep = true;
      portText = after.substr(1);
    }
  } else {
    auto colon = hostPort.find(':');
    std::string_view host = hostPort.substr(0, colon);
    for (char c : host) {
      if (!isRegNameChar(c)) return std::unexpected("bad host");
    }
    uri.host = asciiLower(host);
    if (colon != std::string_view::npos) {
      hasPortSep = true;
      portText = hostPort.substr(colon + 1);
    }
  }
  if (hasPortSep && !portText.empty()) {
    int64_t port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::unexpected("bad port");
      port = port * 10 + (c - '0');
      if (port > 65535) return std::unexpected("bad port");
    }
    uri.port = port;
  }
  return uri;
}

std::expected<QueryParams, std::string> readQuery(std::string_view query) {
  QueryParams params;
  size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq != 0) {
        auto key = percentDecode(piece.substr(0, eq), true, false);
        auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                  : percentDecode(piece.substr(eq + 1), true, false);
        if (!key || !value) return std::unexpected("bad query escape");
        params[*key] = *value;
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

}  // namespace korvid::appcore
