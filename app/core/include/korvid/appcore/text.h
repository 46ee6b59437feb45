#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::appcore {

/// True for the code points that trimming removes: Unicode white space and the byte-order mark.
bool isTrimSpace(char32_t cp);

/// Removes Unicode white space and U+FEFF at both ends. Bytes that are not valid UTF-8 are kept.
std::string_view trim(std::string_view text);

/// Removes every white-space character (as trimming defines it) anywhere in the text.
std::string removeSpaces(std::string_view text);

/// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

/// Replaces malformed UTF-8 sequences with U+FFFD, so the result can always be written as JSON.
std::string sanitizeUtf8(std::string_view bytes);

/// Decodes the next code point at `pos`, advancing it; malformed bytes decode as U+FFFD one by one.
char32_t nextCodePoint(std::string_view text, size_t& pos);

/// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

/// Orders texts by UTF-16 code units, the order the screens and the engine rules use.
bool utf16Less(std::string_view a, std::string_view b);

/// Lower-cases ASCII letters only (schemes, hosts, header names).
std::string asciiLower(std::string_view text);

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

/// Standard Base64 (RFC 4648) with proper padding; the URL-safe alphabet is accepted as well.
std::optional<std::string> decodeBase64Bytes(std::string_view text);

/// Lenient Base64 text: trims, maps the URL-safe alphabet, pads, decodes and requires UTF-8.
std::optional<std::string> _base64(std::string_view text);

/// Lower-case hexadecimal form of bytes.
std::string toHex(std::string_view bytes);

}  // namespace korvid::appcore
