#include "korvid/daemon/quote_text.h"

#include <cstdio>

namespace korvid::daemon {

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
      {0x80, 0xa0},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},      {0x6dd, 0x6dd},
      {0x70f, 0x70f},     {0x8e2, 0x8e2},     {0x1680, 0x1680},   {0x180e, 0x180e},    {0x2000, 0x200f},
      {0x2028, 0x202f},   {0x205f, 0x2064},   {0x2066, 0x206f},   {0x3000, 0x3000},    {0xd800, 0xf8ff},
      {0xfdd0, 0xfdef},   {0xfeff, 0xfeff},   {0xfff0, 0xfffb},   {0xfffe, 0xffff},    {0x110bd, 0x110bd},
      {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
  };
  for (const auto& r : kNot) {
    if (c >= r.from && c <= r.to) return false;
  }
  return (c & 0xfffe) != 0xfffe;
}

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
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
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
    long cp = codePointAt(text, i, len);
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
  appendEscaped(out, c, 1, c, '"');
  out += '\'';
  return out;
}

}  // namespace korvid::daemon
