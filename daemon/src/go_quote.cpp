/*
 * Quotes text and single bytes in the style of Go's quoted strings, for use in messages. Text is
 * decoded one UTF-8 sequence at a time, and each result is then copied, given a short escape or
 * written in hex. A byte that starts no valid sequence is escaped by itself and decoding resumes
 * at the next one, so arbitrary input can be quoted.
 */
#include "korvid/daemon/go_quote.h"

#include <cstdio>

namespace korvid::daemon {

// Returns the code point and sets len to the bytes it used, or returns -1 with len 1 so that
// callers still move forward. The index must lie inside s. For c3 a9 the lead byte gives 3, and (3
// << 6) | 0x29 is 0xe9.
long decodeUtf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  unsigned long cp;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
    // The narrower limits on the second byte refuse overlong forms after e0 and f0, and values
    // above 0x10ffff after f4.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xbf)) return -1;
    cp = (cp << 6) | (cc & 0x3f);
  }
  len = n;
  return static_cast<long>(cp);
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

namespace {

// Printable means a letter, mark, number, punctuation, symbol or the ASCII
// space. Without the full Unicode tables, the non-printable ranges that occur
// in practice are listed: controls, format characters, separators other than
// the ASCII space, surrogates, private use and non-characters.
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c < 0x7f) return true;
  struct Range {
    char32_t from, to;
  };
  static constexpr Range kNot[] = {
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
      {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x8e2, 0x8e2},     {0x1680, 0x1680},
      {0x180e, 0x180e},   {0x2000, 0x200f},   {0x2028, 0x202f},   {0x205f, 0x2064},
      {0x2066, 0x206f},   {0x3000, 0x3000},   {0xd800, 0xf8ff},   {0xfdd0, 0xfdef},
      {0xfeff, 0xfeff},   {0xfff0, 0xfffb},   {0xfffe, 0xffff},   {0x110bd, 0x110bd},
      {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
  };
  for (const auto& r : kNot) {
    if (c >= r.from && c <= r.to) return false;
  }
  // Refuses the last two code points of every plane, such as 0x1fffe and 0x1ffff.
  return (c & 0xfffe) != 0xfffe;
}

// A negative cp marks an undecodable byte, which is written from raw, so ff gives \xff. Otherwise
// the order matters: the quote and backslash are printable and must be caught before the printable
// check copies them.
void appendEscaped(std::string& out, long cp, std::size_t len, unsigned char raw, char quote) {
  char buf[16];
  if (cp < 0) {
    std::snprintf(buf, sizeof buf, "\\x%02x", raw);
    out += buf;
    return;
  }
  auto c = static_cast<char32_t>(cp);
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (isPrintable(c)) {
    appendUtf8(out, c);
    return;
  }
  (void)len;
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < ' ' || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    long cp = decodeUtf8(text, i, len);
    appendEscaped(out, cp, len, static_cast<unsigned char>(text[i]), '"');
    i += len;
  }
  out += '"';
  return out;
}

std::string quoteByte(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string out = "'";
  // The byte is passed as a code point, not as raw UTF-8, so 0xe9 comes out as the two-byte letter
  // é between the quotes.
  appendEscaped(out, c, 1, c, '"');
  out += '\'';
  return out;
}

}  // namespace korvid::daemon
