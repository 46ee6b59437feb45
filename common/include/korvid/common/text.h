#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Byte-level text helpers shared by the engine, the daemon and the app: ASCII case, UTF-8,
// Base64 and hex. Nothing here knows about locales.
namespace korvid::common {

/// Lower-cases one ASCII letter; every other byte stays as it is.
constexpr char asciiLower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// Lower-cases ASCII letters only (schemes, hosts, header names, configuration words).
std::string asciiLower(std::string_view text);

/// True when both texts are equal once their ASCII letters are lower-cased.
bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

/// Decodes one well-formed UTF-8 sequence at `pos` into `cp`; returns its length, or 0 when the
/// bytes there are malformed (overlong, surrogate, above U+10FFFF, cut short).
std::size_t decodeUtf8(std::string_view text, std::size_t pos, char32_t& cp) noexcept;

/// Decodes the next code point at `pos`, advancing it; malformed bytes decode as U+FFFD one by one.
char32_t nextCodePoint(std::string_view text, std::size_t& pos) noexcept;

/// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t cp);

/// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes) noexcept;

/// Replaces malformed UTF-8 sequences with U+FFFD, so the result can always be written as JSON.
std::string sanitizeUtf8(std::string_view bytes);

/// Base64 (RFC 4648): the standard alphabet, or the URL-safe one; padded unless told not to.
std::string base64Encode(std::string_view data, bool urlSafe = false, bool pad = true);

/// Reads Base64 in either alphabet, padded or not. Nothing for any other character or a
/// length that cannot end a group.
std::optional<std::string> base64Decode(std::string_view text);

/// Reads Base64 in either alphabet that is padded to whole groups of four, as RFC 4648 writes it.
std::optional<std::string> base64DecodePadded(std::string_view text);

/// The value of one hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) noexcept {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

/// Lower-case hexadecimal form of bytes.
std::string toHex(std::string_view bytes);

}  // namespace korvid::common
