#pragma once

#include <string>
#include <string_view>
#include <vector>
#include "korvid/common/types.h"

namespace korvid::daemon {

/// A JSON value that keeps every number as its exact source text, so a
/// configuration passes through the daemon without any number being altered.
struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::string text;  // number source text or string contents (valid UTF-8)
  std::vector<JsonValue> items;
  std::vector<std::string> keys;  // object keys, parallel to `items`

  bool isObject() const { return kind == Kind::object; }
  /// The value of the last member named `key` (later duplicates win).
  JsonValue* find(std::string_view key);
  const JsonValue* find(std::string_view key) const;
  /// Replaces every member named `key` with one holding `value`.
  void set(std::string_view key, JsonValue value);
  void erase(std::string_view key);

  static JsonValue string(std::string s);
  static JsonValue object();
};

/// How much of the input must be JSON.
enum class JsonTrailing {
  ignored,   // the first complete value counts, the rest is not examined
  rejected,  // only white space may follow the value
};

/// Parses one JSON value. Error texts name the offending character the way
/// common JSON decoders do; an input with nothing but white space is "EOF"
/// when trailing text is ignored.
Result<JsonValue> parseJson(std::string_view text, JsonTrailing trailing);

/// Appends `s` as a JSON string literal: "<", ">", "&", U+2028 and U+2029 are
/// escaped, invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, std::string_view s);

/// Compact JSON with the keys of every object sorted in byte order; of
/// duplicate keys the last one is written.
std::string writeSortedJson(const JsonValue& value);

}  // namespace korvid::daemon
