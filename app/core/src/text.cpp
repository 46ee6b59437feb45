#include "korvid/appcore/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace korvid::appcore {

bool isTrimSpace(char32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  switch (cp) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return true;
    default:
      return false;
  }
}

namespace {

using common::decodeUtf8;

// Finds the start of the last code point that ends at `end` (exclusive), when well-formed.
size_t decodeBefore(std::string_view s, size_t end, char32_t& cp) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    size_t start = end - len;
    if (decodeUtf8(s, start, cp) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text, begin, cp);
    if (len == 0 || !isTrimSpace(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    char32_t cp = 0;
    size_t len = decodeBefore(text, end, cp);
    if (len == 0 || end - len < begin || !isTrimSpace(cp)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string removeSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text, pos, cp);
    if (len == 0) {
      out += text[pos++];
      continue;
    }
    if (!isTrimSpace(cp)) out.append(text.substr(pos, len));
    pos += len;
  }
  return out;
}

bool utf16Less(std::string_view a, std::string_view b) {
  // Code points above the BMP become surrogates (0xD800..0xDFFF) in UTF-16 and so sort
  // before U+E000..U+FFFF; everything else keeps code point order.
  auto key = [](char32_t cp) -> uint32_t {
    if (cp >= 0x10000) return 0xD800 + ((cp - 0x10000) >> 10);
    return cp;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = nextCodePoint(a, i);
    char32_t cb = nextCodePoint(b, j);
    if (ca == cb) continue;
    uint32_t ka = key(ca), kb = key(cb);
    if (ka != kb) return ka < kb;
    // Same high surrogate: compare the low surrogates.
    return ((ca - 0x10000) & 0x3FF) < ((cb - 0x10000) & 0x3FF);
  }
  return i >= a.size() && j < b.size();
}

std::string unicodeLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(text, pos, cp);
    if (len == 0) {
      out += text[pos++];  // not UTF-8: keep the byte
      continue;
    }
    pos += len;
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp);
    } else {
      appendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    }
  }
  return out;
}

std::optional<int64_t> parseInt(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (value > limit + 1) return std::nullopt;
    return value == limit + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
  }
  if (value > limit) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<double> parseDouble(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "Infinity") return negative ? -std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  // Plain decimal syntax only: no hexadecimal floats, no "inf".
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as infinity, underflow as zero, as a decimal reader would.
    value = std::isinf(value) || s.find_first_of("123456789") < s.find_first_of("eE")
                ? std::numeric_limits<double>::infinity()
                : 0.0;
  } else if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace, bool strictEscapes) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int h = i + 1 < text.size() ? common::hexDigitValue(text[i + 1]) : -1;
      int l = i + 2 < text.size() ? common::hexDigitValue(text[i + 2]) : -1;
      if (h < 0 || l < 0) {
        if (strictEscapes) return std::nullopt;
        out += '%';
        continue;
      }
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  if (!isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> decodeBase64Text(std::string_view text) {
  std::string s(trim(text));
  for (auto& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  auto bytes = common::base64DecodePadded(s);
  if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace korvid::appcore
