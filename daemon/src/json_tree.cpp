#include "korvid/daemon/json_tree.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "korvid/daemon/quote_text.h"

namespace korvid::daemon {

JsonValue* JsonValue::find(std::string_view key) {
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  return const_cast<JsonValue*>(this)->find(key);
}

void JsonValue::erase(std::string_view key) {
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) {
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(i));
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void JsonValue::set(std::string_view key, JsonValue value) {
  erase(key);
  keys.emplace_back(key);
  items.push_back(std::move(value));
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.kind = Kind::string;
  v.text = std::move(s);
  return v;
}

JsonValue JsonValue::object() {
  JsonValue v;
  v.kind = Kind::object;
  return v;
}

namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 10000;

struct ParseError {
  std::string message;
};

class Parser {
 public:
  Parser(std::string_view text, bool decoderEof) : s_(text), decoderEof_(decoderEof) {}

  std::expected<JsonValue, ParseError> value(int depth) {
    skipSpace();
    if (atEnd()) return eof();
    char c = s_[pos_];
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        auto str = string();
        if (!str) return std::unexpected(str.error());
        return JsonValue::string(std::move(*str));
      }
      case 't': return literal("true", JsonValue::Kind::boolean, true);
      case 'f': return literal("false", JsonValue::Kind::boolean, false);
      case 'n': return literal("null", JsonValue::Kind::null, false);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return invalid(c, "looking for beginning of value");
    }
  }

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= s_.size(); }
  std::size_t pos() const { return pos_; }

  std::unexpected<ParseError> eof() const {
    return std::unexpected(ParseError{decoderEof_ ? "unexpected EOF" : "unexpected end of JSON input"});
  }
  static std::unexpected<ParseError> invalid(char c, const char* context) {
    return std::unexpected(ParseError{"invalid character " + quoteByte(static_cast<unsigned char>(c)) + " " + context});
  }

 private:
  std::expected<JsonValue, ParseError> object(int depth) {
    if (depth > kMaxDepth) return invalid('{', "exceeded max depth");
    ++pos_;
    JsonValue obj = JsonValue::object();
    skipSpace();
    if (atEnd()) return eof();
    if (s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skipSpace();
      if (atEnd()) return eof();
      if (s_[pos_] != '"') return invalid(s_[pos_], "looking for beginning of object key string");
      auto key = string();
      if (!key) return std::unexpected(key.error());
      skipSpace();
      if (atEnd()) return eof();
      if (s_[pos_] != ':') return invalid(s_[pos_], "after object key");
      ++pos_;
      auto v = value(depth);
      if (!v) return v;
      obj.keys.push_back(std::move(*key));
      obj.items.push_back(std::move(*v));
      skipSpace();
      if (atEnd()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      return invalid(s_[pos_], "after object key:value pair");
    }
  }

  std::expected<JsonValue, ParseError> array(int depth) {
    if (depth > kMaxDepth) return invalid('[', "exceeded max depth");
    ++pos_;
    JsonValue arr;
    arr.kind = JsonValue::Kind::array;
    skipSpace();
    if (atEnd()) return eof();
    if (s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      auto v = value(depth);
      if (!v) return v;
      arr.items.push_back(std::move(*v));
      skipSpace();
      if (atEnd()) return eof();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      return invalid(s_[pos_], "after array element");
    }
  }

  std::expected<JsonValue, ParseError> literal(std::string_view word, JsonValue::Kind kind, bool b) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (pos_ + i >= s_.size()) {
        pos_ = s_.size();
        return eof();
      }
      if (s_[pos_ + i] != word[i]) {
        std::string context = "in literal " + std::string(word) + " (expecting " +
                              quoteByte(static_cast<unsigned char>(word[i])) + ")";
        return invalid(s_[pos_ + i], context.c_str());
      }
    }
    pos_ += word.size();
    JsonValue v;
    v.kind = kind;
    v.boolean = b;
    return v;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::expected<JsonValue, ParseError> number() {
    std::size_t start = pos_;
    auto more = [&] { return pos_ < s_.size(); };
    if (s_[pos_] == '-') {
      ++pos_;
      if (!more()) return eof();
      if (!digit(s_[pos_])) return invalid(s_[pos_], "in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (more() && digit(s_[pos_])) ++pos_;
    }
    if (more() && s_[pos_] == '.') {
      ++pos_;
      if (!more()) return eof();
      if (!digit(s_[pos_])) return invalid(s_[pos_], "after decimal point in numeric literal");
      while (more() && digit(s_[pos_])) ++pos_;
    }
    if (more() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!more()) return eof();
      if (s_[pos_] == '+' || s_[pos_] == '-') {
        ++pos_;
        if (!more()) return eof();
      }
      if (!digit(s_[pos_])) return invalid(s_[pos_], "in exponent of numeric literal");
      while (more() && digit(s_[pos_])) ++pos_;
    }
    JsonValue v;
    v.kind = JsonValue::Kind::number;
    v.text = std::string(s_.substr(start, pos_ - start));
    return v;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::expected<long, ParseError> hex4() {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) return eof();
      int h = hexValue(s_[pos_]);
      if (h < 0) return invalid(s_[pos_], "in \\u hexadecimal character escape");
      v = v * 16 + h;
      ++pos_;
    }
    return v;
  }

  // Strings come out as valid UTF-8: invalid bytes and unpaired surrogate
  // escapes each become U+FFFD.
  std::expected<std::string, ParseError> string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (atEnd()) return eof();
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return invalid(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        ++pos_;
        if (atEnd()) return eof();
        char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto hi = hex4();
            if (!hi) return std::unexpected(hi.error());
            long cp = *hi;
            if (cp >= 0xd800 && cp < 0xdc00) {
              // A high surrogate counts only when a low one follows at once.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                auto lo = hex4();
                if (!lo) return std::unexpected(lo.error());
                if (*lo >= 0xdc00 && *lo < 0xe000) {
                  cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
                } else {
                  pos_ = save;
                  cp = 0xfffd;
                }
              } else {
                cp = 0xfffd;
              }
            } else if (cp >= 0xdc00 && cp < 0xe000) {
              cp = 0xfffd;
            }
            appendUtf8(out, static_cast<char32_t>(cp));
            break;
          }
          default:
            --pos_;
            return invalid(e, "in string escape code");
        }
        continue;
      }
      std::size_t len;
      long cp = codePointAt(s_, pos_, len);
      if (cp < 0) {
        appendUtf8(out, 0xfffd);
      } else {
        out.append(s_.substr(pos_, len));
      }
      pos_ += len;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  bool decoderEof_;
};

}  // namespace

Result<JsonValue> parseJson(std::string_view text, JsonTrailing trailing) {
  bool decoder = trailing == JsonTrailing::ignored;
  Parser parser(text, decoder);
  if (decoder) {
    parser.skipSpace();
    if (parser.atEnd()) return std::unexpected(Error{"EOF"});
  }
  auto v = parser.value(0);
  if (!v) return std::unexpected(Error{std::move(v.error().message)});
  if (!decoder) {
    parser.skipSpace();
    if (!parser.atEnd()) {
      return std::unexpected(Error{Parser::invalid(text[parser.pos()], "after top-level value").error().message});
    }
  }
  return std::move(*v);
}

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len;
    long cp = codePointAt(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

namespace {

void writeSorted(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::null: out += "null"; break;
    case JsonValue::Kind::boolean: out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::number: out += v.text; break;
    case JsonValue::Kind::string: appendJsonString(out, v.text); break;
    case JsonValue::Kind::array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        writeSorted(out, v.items[i]);
      }
      out += ']';
      break;
    }
    case JsonValue::Kind::object: {
      std::vector<std::size_t> order(v.keys.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
      out += '{';
      bool first = true;
      for (std::size_t k = 0; k < order.size(); ++k) {
        // Of equal keys the stable sort keeps source order: write the last.
        if (k + 1 < order.size() && v.keys[order[k]] == v.keys[order[k + 1]]) continue;
        if (!first) out += ',';
        first = false;
        appendJsonString(out, v.keys[order[k]]);
        out += ':';
        writeSorted(out, v.items[order[k]]);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string writeSortedJson(const JsonValue& value) {
  std::string out;
  writeSorted(out, value);
  return out;
}

}  // namespace korvid::daemon
