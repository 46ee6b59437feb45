#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvid/common/text.h"

namespace korvid::appcore {

// The byte-level helpers are the ones the engine and the daemon use.
using common::appendUtf8;
using common::asciiLower;
using common::isValidUtf8;
using common::nextCodePoint;
using common::sanitizeUtf8;
using common::toHex;

/// True for the code points that trimming removes: Unicode white space and the byte-order mark.
bool isTrimSpace(char32_t cp);

/// Removes Unicode white space and U+FEFF at both ends. Bytes that are not valid UTF-8 are kept.
std::string_view trim(std::string_view text);

/// Removes every white-space character (as trimming defines it) anywhere in the text.
std::string removeSpaces(std::string_view text);

/// Orders texts by UTF-16 code units, the order the screens and the engine rules use.
bool utf16Less(std::string_view a, std::string_view b);

/// Lower-cases every letter by its simple Unicode case mapping (names people read).
std::string unicodeLower(std::string_view text);

/// Reads a decimal integer: optional surrounding white space, optional sign, digits.
/// Nothing on overflow or junk.
std::optional<int64_t> parseInt(std::string_view text);

/// Reads a decimal number (digits, optional fraction and exponent, or Infinity/NaN).
std::optional<double> parseDouble(std::string_view text);

/// Percent-decodes a URI component and checks that the result is UTF-8.
/// `plusIsSpace` decodes form data. An escape that is not two hex digits is kept literally
/// unless `strictEscapes` is set, in which case the whole decoding fails.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace, bool strictEscapes);

/// Lenient Base64 text: trims, maps the URL-safe alphabet, pads, decodes and requires UTF-8.
std::optional<std::string> decodeBase64Text(std::string_view text);

}  // namespace korvid::appcore
