/*
 * Tests the built korvidctl program from outside: the helper of that name writes the input to a
 * file, runs the binary through the shell and returns the exit code with both output streams. The
 * cases compare output of parse and tunnel-config with exact text, and check that failures give
 * the right exit code, an error message and an empty standard output. One test also calls
 * readHeaderLines directly. The state commands are not run here, so no daemon is needed.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvid/appcore/json.h"
#include "korvid/cli/commands.h"

namespace fs = std::filesystem;
using korvid::appcore::Json;

namespace {

struct Outcome {
  // The exit code, or -1 if the shell did not exit normally.
  int code;
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inside single quotes the shell expands nothing. A quote in the text is closed, escaped and
// reopened: it's becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the built korvidctl with `input` on standard input.
Outcome korvidctl(const std::vector<std::string>& args, const std::string& input) {
  const char* binDir = std::getenv("KORVID_BIN_DIR");
  // The environment variable points the tests at a program built elsewhere; unset or empty means
  // the path compiled in.
  std::string program = binDir && *binDir ? std::string(binDir) + "/korvidctl" : std::string(KORVIDCTL_PATH);
  // The process id keeps test programs that run at the same time apart. Within one process the
  // calls follow each other, and each removes the directory at its end.
  fs::path dir = fs::temp_directory_path() / ("korvidctl-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // program starts.
  std::ofstream(dir / "in", std::ios::binary) << input;
  std::string cmd = quote(program);
  for (const auto& a : args) cmd += " " + quote(a);
  cmd += " < " + quote((dir / "in").string()) + " > " + quote((dir / "out").string()) + " 2> " + quote((dir / "err").string());
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, not an exit code: on Linux exit code 3 arrives as 768, and
  // WEXITSTATUS gets the 3 back.
  Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "out"), slurp(dir / "err")};
  fs::remove_all(dir);
  return o;
}

std::string data(const char* name) { return std::string(KORVID_CORE_TEST_DATA) + "/" + name; }

// The whole text is compared, so key order and number format count: x must stay 1.0. The first
// profile has only a freedom outbound and comes out as a notice; the second has no remarks and is
// named "#2" after its position.
TEST(Korvidctl, ParseJsonIsExact) {
  auto o = korvidctl({"parse", "--json"},
                     R"([{"remarks":"N","outbounds":[{"protocol":"freedom"}]},{"outbounds":[{"protocol":"vless"}],"x":1.0,"routing":{"balancers":[1]}}])");
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            R"({"profiles":[{"name":"N","link":null,"config":{"remarks":"N","outbounds":[{"protocol":"freedom"}]},"notice":true,"balancer":false},)"
            R"({"name":"#2","link":null,"config":{"outbounds":[{"protocol":"vless"}],"x":1.0,"routing":{"balancers":[1]}},"notice":false,"balancer":true}],)"
            R"("info":{"title":null,"upload":0,"download":0,"total":0,"expire":null,"updateMinutes":null,"status":"unknown","supportUrl":null,"webPageUrl":null,"announce":null},)"
            R"("status":"active","blocked":false,"servers":["#2"],"notices":["N"],"sections":[{"title":"N","servers":["#2"]}]})"
            "\n");
  EXPECT_EQ(o.err, "");
}

TEST(Korvidctl, ParseLinksWithHeadersFile) {
  auto o = korvidctl({"parse", "--headers", data("headers.txt"), "--json"}, slurp(data("links_base64.txt")));
  ASSERT_EQ(o.code, 0) << o.err;
  Json doc = Json::parse(o.out);
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this also checks that Json keeps the keys in the
  // order of the text.
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profiles", "info", "status", "blocked", "servers", "notices", "sections"}));
  EXPECT_EQ(doc["profiles"].size(), 6u);
  // A repeated name gets a number, so the two servers can be told apart in sections.
  EXPECT_EQ(doc["profiles"][1]["name"], "🇩🇪 Germany (2)");
  EXPECT_TRUE(doc["profiles"][0]["link"].get<std::string>().starts_with("vless://0b6f8a2e"));
  EXPECT_EQ(doc["info"]["title"], "Korvid Premium");
  EXPECT_EQ(doc["info"]["updateMinutes"], 720);
  EXPECT_EQ(doc["status"], "active");
  EXPECT_EQ(doc["sections"].dump(), R"J([{"title":null,"servers":["🇩🇪 Germany","🇩🇪 Germany (2)","🇳🇱 Netherlands","🇫🇮 Finland","🇺🇸 USA","🇫🇷 France"]}])J");
}

// The first case shows that one entry without outbounds fails the whole list instead of being
// skipped.
TEST(Korvidctl, ParseFailuresExitThree) {
  struct Case {
    const char* body;
    const char* err;
  } cases[] = {{R"([{"outbounds":[]},{"x":1}])", "SubError(badJson: profile without outbounds)\n"},
               {"   ", "SubError(empty)\n"},
               {"hello", "SubError(notJson)\n"}};
  for (const auto& c : cases) {
    auto o = korvidctl({"parse", "--json"}, c.body);
    EXPECT_EQ(o.code, 3) << c.body;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  auto bad = korvidctl({"parse", "--json"}, "{oops");
  EXPECT_EQ(bad.code, 3);
  // Only the start is compared, because the rest depends on the JSON parser's wording.
  EXPECT_TRUE(bad.err.starts_with("SubError(badJson: ")) << bad.err;
}

TEST(Korvidctl, ParseTableForPeople) {
  auto o = korvidctl({"parse"}, "trojan://pw@t.example:443#Tokyo\nvless://id@[2001:db8::1]:8443\n");
  ASSERT_EQ(o.code, 0) << o.err;
  // The second link has no name, so it is shown as protocol plus address. That makes 22
  // characters, and with the gap of two the next column starts after 24.
  EXPECT_EQ(o.out,
            "NAME                    PROTOCOL  ADDRESS\n"
            "Tokyo                   trojan    t.example:443\n"
            "vless 2001:db8::1:8443  vless     2001:db8::1:8443\n"
            "2 servers, 0 notices, status active\n");

  // %1B decodes to ESC, which with [2J would clear the screen, and %07 to the bell. Both must turn
  // into U+FFFD while the readable rest stays.
  auto escape = korvidctl({"parse"}, "trojan://pw@t:1#%1B%5B2JEvil%07\n");
  ASSERT_EQ(escape.code, 0);
  EXPECT_EQ(escape.out.find('\x1B'), std::string::npos) << "no terminal escapes from server names";
  EXPECT_NE(escape.out.find("\uFFFD[2JEvil\uFFFD"), std::string::npos) << escape.out;
}

TEST(Korvidctl, TunnelConfig) {
  const std::string profile = R"({"remarks":"R","inbounds":[{"sniffing":{"enabled":true}}],"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"outboundTag":"proxy"}]}})";
  // Uses both option forms, with a space and with =. The expected text shows a single address
  // becoming a /32, "Steam" and "steam" kept as two sorted entries, and the exclusion rules placed
  // ahead of the profile's own.
  auto o = korvidctl({"tunnel-config", "--exclude-net", "10.0.0.1", "--exclude-process=steam", "--exclude-net=103.10.124.0/23",
                      "--exclude-process", "Steam"},
                     profile);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            R"({"remarks":"R","inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"korvid0","MTU":1500},"sniffing":{"enabled":true}}],)"
            R"("outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"freedom"}],)"
            R"("routing":{"rules":[{"type":"field","ip":["10.0.0.1/32","103.10.124.0/23"],"outboundTag":"direct"},)"
            R"({"type":"field","process":["Steam","steam"],"outboundTag":"direct"},{"outboundTag":"proxy"}]},)"
            R"("log":{"loglevel":"none","access":"none","dnsLog":false},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}},"stats":{}})"
            "\n");

  struct Bad {
    std::vector<std::string> args;
    const char* input;
    // 1 is expected for a profile that cannot be used, 2 for a wrong command line.
    int code;
  } bad[] = {
      {{"tunnel-config"}, R"({"inbounds":{}})", 1},
      {{"tunnel-config", "--exclude-net", "1.2.3.4/32"}, R"({"routing":{"rules":"x"}})", 1},
      {{"tunnel-config"}, "[1]", 1},
      {{"tunnel-config"}, "{", 1},
      {{"tunnel-config", "--exclude-net", "example.com"}, "{}", 2},
      {{"tunnel-config", "--exclude-net"}, "{}", 2},
      {{"tunnel-config", "--bogus"}, "{}", 2},
      {{"frobnicate"}, "", 2},
      {{}, "", 2},
  };
  for (const auto& b : bad) {
    auto r = korvidctl(b.args, b.input);
    EXPECT_EQ(r.code, b.code) << b.input;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(r.err.empty());
  }
}

TEST(Korvidctl, HeaderLinesJoinRepeatedNames) {
  // Lines without a colon, the status line among them, and lines with an empty name are dropped.
  // Values are joined only when the names match exactly, so "Announce" stays apart from
  // "announce".
  auto h = korvid::cli::readHeaderLines(
      "HTTP/1.1 200 OK\r\nannounce: one\r\nX: 1\r\nannounce:  two \r\nAnnounce: three\r\n\r\nbroken line\n: empty name\n");
  EXPECT_EQ(h, (korvid::appcore::Headers{{"announce", "one, two"}, {"X", "1"}, {"Announce", "three"}}));
  // Through the whole command: names differing only in case, the later one wins.
  const char* dir = std::getenv("TMPDIR");
  fs::path file = fs::path(dir && *dir ? dir : "/tmp") / ("korvidctl-headers-" + std::to_string(::getpid()));
  std::ofstream(file) << "Profile-Title: first\nprofile-title: second\nannounce: a\nannounce: b\n";
  auto o = korvidctl({"parse", "--json", "--headers", file.string()}, "trojan://p@h:1");
  // Removed before the ASSERT, which would leave the test at once and the file behind.
  fs::remove(file);
  ASSERT_EQ(o.code, 0) << o.err;
  auto info = Json::parse(o.out)["info"];
  EXPECT_EQ(info["title"], "second");
  EXPECT_EQ(info["announce"], "a, b");
}

}  // namespace
