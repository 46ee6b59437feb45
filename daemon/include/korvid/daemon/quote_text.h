#pragma once

#include <string>
#include <string_view>

#include "korvid/common/text.h"

namespace korvid::daemon {

/// Quotes text in double quotes with backslash escapes for quotes,
/// backslashes, control and other non-printable characters and invalid UTF-8
/// (\a \b \f \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH); printable characters,
/// non-ASCII included, stay as they are.
std::string quoteText(std::string_view text);

/// The same rules for one byte taken as a character, in single quotes: the
/// form JSON error texts use to name a character.
std::string quoteByte(unsigned char c);

/// The code point of the UTF-8 sequence at `s[i]` with its length in `len`,
/// or -1 with `len` 1 for a byte that starts no well-formed sequence: the
/// step the JSON reader and the quoting take through text.
inline long codePointAt(std::string_view s, std::size_t i, std::size_t& len) {
  char32_t cp = 0;
  len = common::decodeUtf8(s, i, cp);
  if (len == 0) {
    len = 1;
    return -1;
  }
  return static_cast<long>(cp);
}

using common::appendUtf8;

}  // namespace korvid::daemon
