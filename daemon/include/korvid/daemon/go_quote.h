#pragma once

#include <string>
#include <string_view>

namespace korvid::daemon {

/// Quotes text in double quotes with backslash escapes for quotes,
/// backslashes, control and other non-printable characters and invalid UTF-8
/// (\a \b \f \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH); printable characters,
/// non-ASCII included, stay as they are.
std::string quoteText(std::string_view text);

/// The same rules for one byte taken as a character, in single quotes: the
/// form JSON error texts use to name a character.
std::string quoteByte(unsigned char c);

/// Decodes one UTF-8 sequence at `s[i]`; returns the code point and sets
/// `len`, or returns -1 with `len` 1 for an invalid byte.
long decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

/// Appends a code point as UTF-8.
void appendUtf8(std::string& out, char32_t c);

}  // namespace korvid::daemon
