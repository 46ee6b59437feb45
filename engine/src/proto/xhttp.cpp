#include "proto/xhttp.h"

#include "crypto/crypto.h"
#include "korvid/common/text.h"

namespace korvid::engine::proto::xhttp {

namespace {

constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxLine = 4096;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool decimal(std::string_view s, std::uint64_t& v) {
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

}  // namespace

BasePath basePath(std::string_view configured) {
  BasePath out;
  auto q = configured.find('?');
  if (q != std::string_view::npos) {
    out.query = std::string(configured.substr(q));
    configured = configured.substr(0, q);
  }
  out.path = std::string(configured);
  if (out.path.empty() || out.path.front() != '/') out.path.insert(out.path.begin(), '/');
  if (out.path.back() != '/') out.path.push_back('/');
  return out;
}

std::string sessionId() {
  std::string b = crypto::randomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto u = static_cast<std::uint8_t>(b[i]);
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 15]);
  }
  return out;
}

std::string ResponseHead::get(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

Parse parseResponseHead(std::string_view in, ResponseHead& out, std::size_t& used) {
  auto end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return in.size() > kMaxHead ? Parse::bad : Parse::needMore;
  if (end + 4 > kMaxHead) return Parse::bad;
  std::string_view head = in.substr(0, end + 2);
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  // "HTTP/1.1 200 OK": a version, a three-digit code, an optional reason.
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ') return Parse::bad;
  std::uint64_t code = 0;
  if (!decimal(status.substr(9, 3), code) || code < 100 || (status.size() > 12 && status[12] != ' ')) {
    return Parse::bad;
  }
  ResponseHead parsed;
  parsed.status = static_cast<int>(code);
  for (std::size_t at = eol + 2; at < head.size();) {
    auto next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next - at);
    at = next + 2;
    if (line.size() > kMaxLine) return Parse::bad;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return Parse::bad;
    std::string_view name = line.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return Parse::bad;
    parsed.headers.emplace_back(common::asciiLower(name), std::string(trim(line.substr(colon + 1))));
  }
  out = std::move(parsed);
  used = end + 4;
  return Parse::ok;
}

bool bodyFraming(const ResponseHead& head, std::string_view method, BodyFraming& out) {
  out = BodyFraming{};
  if (method == "HEAD" || head.status < 200 || head.status == 204 || head.status == 304) {
    out.kind = BodyFraming::sized;
    return true;
  }
  bool chunked = false, sized = false;
  for (const auto& [n, v] : head.headers) {
    if (n == "transfer-encoding") {
      // Only "chunked", last, is something we can read.
      if (common::asciiLower(trim(v)) != "chunked" || chunked) return false;
      chunked = true;
    } else if (n == "content-length") {
      std::uint64_t len = 0;
      if (!decimal(trim(v), len) || (sized && len != out.length)) return false;
      sized = true;
      out.length = len;
    }
  }
  if (chunked) {
    out.kind = BodyFraming::chunked;
  } else if (sized) {
    out.kind = BodyFraming::sized;
  }
  return true;
}

Parse ChunkedReader::feed(std::string& in, std::string& out) {
  std::size_t at = 0;
  Parse result = Parse::needMore;
  while (state_ != State::done) {
    if (state_ == State::data) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - at));
      if (n == 0) break;
      out.append(in, at, n);
      at += n;
      left_ -= n;
      result = Parse::ok;
      if (left_ == 0) state_ = State::dataEnd;
      continue;
    }
    if (state_ == State::dataEnd) {
      // The CRLF right after the data, nothing else.
      if (in.size() - at < 2) break;
      if (in.compare(at, 2, "\r\n") != 0) return Parse::bad;
      at += 2;
      state_ = State::size;
      continue;
    }
    auto eol = in.find("\r\n", at);
    if (eol == std::string::npos) {
      if (in.size() - at > kMaxLine) return Parse::bad;
      break;
    }
    std::string_view line(in.data() + at, eol - at);
    at = eol + 2;
    if (state_ == State::size) {
      line = line.substr(0, line.find(';'));  // chunk extensions mean nothing to us
      line = trim(line);
      if (line.empty() || line.size() > 15) return Parse::bad;
      std::uint64_t size = 0;
      for (char c : line) {
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) return Parse::bad;
        size = size * 16 + static_cast<std::uint64_t>(d);
      }
      left_ = size;
      state_ = size == 0 ? State::trailer : State::data;
    } else if (state_ == State::trailer) {
      if (line.empty()) {
        state_ = State::done;
        result = Parse::ok;
      }
    }
  }
  in.erase(0, at);
  return result;
}

std::string chunk(std::string_view data, bool last) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  if (!data.empty()) {
    std::string size;
    for (std::size_t n = data.size(); n > 0; n >>= 4) size.insert(size.begin(), kHex[n & 15]);
    out.reserve(size.size() + data.size() + 4);
    out += size;
    out += "\r\n";
    out.append(data);
    out += "\r\n";
  }
  if (last) out += "0\r\n\r\n";
  return out;
}

}  // namespace korvid::engine::proto::xhttp
