// Request decoding, reply encoding and the configuration rewrites.
#include <gtest/gtest.h>
#include <pthread.h>

#include "korvid/daemon/json_tree.h"
#include "korvid/daemon/quote_text.h"
#include "korvid/daemon/sanitize.h"
#include "korvid/daemon/wire.h"

using namespace korvid::daemon;

namespace {

const std::string kSilentLog = R"("log":{"access":"none","dnsLog":false,"loglevel":"none"})";

}  // namespace

TEST(Sanitize, RewritesAsDocumented) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"tun without settings gets the name only", R"({"inbounds":[{"protocol":"tun"}]})",
       R"({"inbounds":[{"protocol":"tun","settings":{"name":"korvid0"}}],)" + kSilentLog + "}"},
      {"first tun kept, name forced, others dropped",
       R"({"inbounds":[{"protocol":"socks","port":1080},7,{"protocol":"tun","tag":"tun-in","settings":{"name":"eth0","MTU":1500}},{"protocol":"tun","tag":"second"}]})",
       R"({"inbounds":[{"protocol":"tun","settings":{"MTU":1500,"name":"korvid0"},"tag":"tun-in"}],)" + kSilentLog + "}"},
      {"settings that are not an object are replaced",
       R"({"inbounds":[{"protocol":"tun","settings":[1]}]})",
       R"({"inbounds":[{"protocol":"tun","settings":{"name":"korvid0"}}],)" + kSilentLog + "}"},
      {"api, metrics removed; log replaced; keys sorted; numbers kept",
       R"({"z":1e3,"api":{"tag":"api"},"metrics":{},"log":{"loglevel":"debug","access":"/tmp/a"},"b":[443,-0.50,12345678901234567890123],"inbounds":[{"protocol":"tun"}]})",
       R"({"b":[443,-0.50,12345678901234567890123],"inbounds":[{"protocol":"tun","settings":{"name":"korvid0"}}],)" +
           kSilentLog + R"(,"z":1e3})"},
      {"html characters escaped, text after the value ignored",
       "{\"inbounds\":[{\"protocol\":\"tun\"}],\"remarks\":\"<a&b>\"} trailing garbage",
       R"({"inbounds":[{"protocol":"tun","settings":{"name":"korvid0"}}],)" + kSilentLog +
           R"(,"remarks":"\u003ca\u0026b\u003e"})"},
      {"duplicate keys: the last wins", R"({"a":1,"a":2,"inbounds":[{"protocol":"tun"}]})",
       R"({"a":2,"inbounds":[{"protocol":"tun","settings":{"name":"korvid0"}}],)" + kSilentLog + "}"},
      {"byte order of keys", R"({"inbounds":[{"protocol":"tun"}],"B":1,"a":2,"é":3})",
       R"({"B":1,"a":2,"inbounds":[{"protocol":"tun","settings":{"name":"korvid0"}}],)" + kSilentLog +
           R"(,"é":3})"},
  };
  for (const auto& c : cases) {
    auto got = sanitize(c.in);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.out) << c.name;
  }
}

TEST(Sanitize, RefusesWithTheDocumentedTexts) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"", "bad config: EOF"},
      {"  \n", "bad config: EOF"},
      {"{", "bad config: unexpected EOF"},
      {"null", "bad config: no tun inbound"},
      {"{}", "bad config: no tun inbound"},
      {R"({"inbounds":[{"protocol":"socks"}]})", "bad config: no tun inbound"},
      {R"({"inbounds":{"protocol":"tun"}})", "bad config: no tun inbound"},
      {R"({"inbounds":[{"protocol":["tun"]}]})", "bad config: no tun inbound"},
      {"x", "bad config: invalid character 'x' looking for beginning of value"},
      {R"({"a" 1})", "bad config: invalid character '1' after object key"},
      {R"({"a":1 "b"})", "bad config: invalid character '\"' after object key:value pair"},
      {"[1]", "bad config: json: cannot unmarshal array into Go value of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    auto got = sanitize(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message, c.error) << c.in;
  }
}

TEST(ProbeConfig, DropsInboundsAndSilencesLog) {
  auto got = probeConfig(R"({"inbounds":[{"protocol":"socks"}],"api":{},"outbounds":[{"protocol":"freedom","port":9007199254740993}]})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({)" + kSilentLog + R"(,"outbounds":[{"port":9007199254740993,"protocol":"freedom"}]})");
  for (const char* bad : {"", "null", "[]", "{} x", "{"}) EXPECT_FALSE(probeConfig(bad)) << bad;
}

// Runs `f` on a thread with the stack korvidd gives each connection.
template <class F>
void onConnectionStack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 32 * 1024 * 1024);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &f), 0);
  pthread_join(t, nullptr);
}

TEST(Json, ParserLimitsAndStrings) {
  onConnectionStack([] {
    std::string deep(10000, '[');
    deep += std::string(10000, ']');
    EXPECT_TRUE(parseJson(deep, JsonTrailing::rejected));
    std::string tooDeep(10001, '[');
    tooDeep += std::string(10001, ']');
    auto err = parseJson(tooDeep, JsonTrailing::rejected);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message, "invalid character '[' exceeded max depth");
  });
  // Invalid UTF-8 and lone surrogates come out as U+FFFD; a pair is joined.
  auto s = parseJson("\"a\xff\\ud800\\ud83d\\ude00\"", JsonTrailing::rejected);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "a\xef\xbf\xbd\xef\xbf\xbd\xf0\x9f\x98\x80");
  std::string out;
  appendJsonString(out, "\x01\t\"\\\xe2\x80\xa8\x7f\xc3");
  EXPECT_EQ(out, R"("\u0001\t\"\\\u2028)" "\x7f" R"(\ufffd")");
}

TEST(Wire, DecodesRequests) {
  struct Case {
    std::string line;
    bool ok;
  } cases[] = {
      {R"({"cmd":"status"})", true},
      {R"({"CMD":"status","PORT":443,"Timeout_MS":-5,"bytes":65536})", true},
      {R"( {"cmd":"x","unknown":{"nested":[1,2]}} )", true},
      {"null", true},
      {R"({"cmd":null,"bypass":null})", true},
      {"", false},
      {"   ", false},
      {"not json", false},
      {R"({"port":"443"})", false},
      {R"({"port":1.5})", false},
      {R"({"port":1e3})", false},
      {R"({"bytes":9223372036854775808})", false},
      {R"({"cmd":5})", false},
      {R"({"bypass":"10.0.0.0/8"})", false},
      {R"({"bypass":[1]})", false},
      {R"({"cmd":"status"} {"cmd":"status"})", false},
      {R"({"cmd":"status"}x)", false},
      {"[]", false},
      {"\"status\"", false},
      {"{\"cmd\":\"st\x01\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeRequest(c.line).has_value(), c.ok) << c.line;

  auto req = decodeRequest(
      "{\"CmD\":\"probe\",\"ping_URL\":\"http://a/\",\"BYPASS\":[\"1.2.3.4\",null],\"port\":-1,"
      "\"timeout_ms\":2500,\"bytes\":9223372036854775807,\"ho\xc5\xbft\":\"h\",\"cmd\":\"ping_tcp\"}");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->cmd, "ping_tcp");  // the later key wins
  EXPECT_EQ(req->pingUrl, "http://a/");
  EXPECT_EQ(req->bypass, (std::vector<std::string>{"1.2.3.4", ""}));
  EXPECT_EQ(req->port, -1);
  EXPECT_EQ(req->timeoutMs, 2500);
  EXPECT_EQ(req->bytes, INT64_MAX);
  EXPECT_EQ(req->host, "h");  // LONG S folds to s
}

TEST(Wire, EncodesRepliesInFixedOrderOmittingZeros) {
  Response r;
  EXPECT_EQ(encodeResponse(r), R"({"ok":false,"running":false})");
  r.ok = true;
  r.error = "<&>";
  r.running = true;
  r.since = 1700000000;
  r.version = "0.1.0";
  r.up = -1;
  r.down = 2;
  r.dialErrors = 3;
  r.probe = korvid::ProbeResult{};
  EXPECT_EQ(
      encodeResponse(r),
      R"({"ok":true,"error":"\u003c\u0026\u003e","running":true,"since":1700000000,"version":"0.1.0","up":-1,"down":2,)"
      R"("dial_errors":3,)"
      R"("probe":{"OK":false,"TTFBMs":0,"Ms":0,"Bytes":0,"Error":""}})");
}

TEST(Quote, MatchesTheUsualQuotingRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"10.0.0.0/33", R"("10.0.0.0/33")"},
      {" 1.2.3.4", R"(" 1.2.3.4")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\x01\x7f", R"("\t\n\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"привет", "\"привет\""},
      {"\xc2\xa0\xe2\x80\x8b", R"("\u00a0\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
  EXPECT_EQ(quoteByte('x'), "'x'");
  EXPECT_EQ(quoteByte('\''), "'\\''");
  EXPECT_EQ(quoteByte('\n'), "'\\n'");
}
