#include "korvid/common/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kc = korvid::common;

TEST(Text, AsciiCaseTouchesAsciiLettersOnly) {
  EXPECT_EQ(kc::asciiLower("Host: EXAMPLE.com \xC3\x89"), "host: example.com \xC3\x89");
  EXPECT_TRUE(kc::asciiEqualsIgnoreCase("Sec-WebSocket-Accept", "sec-websocket-accept"));
  EXPECT_FALSE(kc::asciiEqualsIgnoreCase("abc", "abcd"));
  EXPECT_FALSE(kc::asciiEqualsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é differ beyond ASCII
}

TEST(Text, Utf8DecodingRefusesWhatIsNotWellFormed) {
  struct Case {
    std::string bytes;
    std::size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"a", 1, U'a'},
      {"\xD0\x96", 2, U'\u0416'},
      {"\xE2\x80\xA8", 3, U'\u2028'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xC0\x80", 0, 0},          // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(kc::decodeUtf8(c.bytes, 0, cp), c.len) << c.bytes;
    if (c.len) EXPECT_EQ(cp, c.cp) << c.bytes;
  }
  std::string encoded;
  for (char32_t cp : {U'a', U'\u0416', U'\u2028', U'\U0001F600'}) kc::appendUtf8(encoded, cp);
  EXPECT_EQ(encoded, "a\xD0\x96\xE2\x80\xA8\xF0\x9F\x98\x80");
  EXPECT_EQ(kc::sanitizeUtf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Text, Base64BothAlphabetsAndBothReaders) {
  const std::string bytes = "\xFB\xFF\x01";
  EXPECT_EQ(kc::base64Encode(bytes), "+/8B");
  EXPECT_EQ(kc::base64Encode(bytes, true), "-_8B");
  EXPECT_EQ(kc::base64Encode("ab"), "YWI=");
  EXPECT_EQ(kc::base64Encode("ab", true, false), "YWI");
  for (std::size_t n = 0; n < 8; ++n) {
    std::string data(n, '\xA5');
    EXPECT_EQ(kc::base64Decode(kc::base64Encode(data, n % 2, n % 3)), data) << n;
    EXPECT_EQ(kc::base64DecodePadded(kc::base64Encode(data, n % 2)), data) << n;
  }
  EXPECT_EQ(kc::base64Decode("YWI"), "ab");
  EXPECT_FALSE(kc::base64DecodePadded("YWI"));  // not whole groups
  EXPECT_FALSE(kc::base64Decode("Y"));          // a lone digit holds no byte
  EXPECT_FALSE(kc::base64Decode("YW I="));
  EXPECT_FALSE(kc::base64DecodePadded("YQ==YQ=="));
  EXPECT_EQ(kc::toHex(std::string("\x00\xAB\xFF", 3)), "00abff");
  EXPECT_EQ(kc::hexDigitValue('F'), 15);
  EXPECT_EQ(kc::hexDigitValue('g'), -1);
}
