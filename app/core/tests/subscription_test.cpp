#include <gtest/gtest.h>
#include "subscription_detail.h"

#include <fstream>
#include <sstream>

#include "korvid/appcore/subscription.h"

using namespace korvid::appcore;
using namespace std::chrono;

namespace {

std::string fixture(const char* name) {
  std::ifstream in(std::string(KORVID_CORE_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.name);
  return out;
}

Profile server(std::string name) {
  return Profile{name, Json::parse(R"({"remarks":"r","outbounds":[{"protocol":"vless"}]})"), "vless://" + name};
}
Profile notice(std::string name) {
  return Profile{name, Json::parse(R"({"outbounds":[{"protocol":"freedom"}]})"), std::nullopt};
}

TEST(ParseSubscription, Base64AndPlainLinkBodiesAgree) {
  auto encoded = parseSubscription(fixture("links_base64.txt"), {});
  auto plain = parseSubscription(fixture("links_plain.txt"), {});
  ASSERT_TRUE(encoded) << encoded.error().text();
  ASSERT_TRUE(plain) << plain.error().text();
  std::vector<std::string> expected{"🇩🇪 Germany", "🇩🇪 Germany (2)", "🇳🇱 Netherlands",
                                    "🇫🇮 Finland", "🇺🇸 USA",         "🇫🇷 France"};
  EXPECT_EQ(names(encoded->profiles), expected);
  EXPECT_EQ(names(plain->profiles), expected);
  EXPECT_EQ(encoded->profiles[1].config["remarks"], "🇩🇪 Germany (2)");
  EXPECT_EQ(encoded->status(), SubStatus::active);
  EXPECT_FALSE(encoded->isBlocked());
}

TEST(ParseSubscription, JsonListKeepsConfigsAndGroupsByNotices) {
  auto sub = parseSubscription(fixture("configs.json"), {});
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_EQ(names(sub->profiles), (std::vector<std::string>{"⚠️ Subscription ends in 3 days", "🇸🇪 Sweden",
                                                            "⚖️ Auto", "#4", "🇸🇪 Sweden (2)"}));
  EXPECT_FALSE(sub->profiles[1].link);
  EXPECT_TRUE(sub->profiles[2].isBalancer());
  EXPECT_EQ(sub->profiles[3].config.dump().find(R"("mtu":1.5)") != std::string::npos, true) << "numbers kept as given";
  EXPECT_FALSE(sub->profiles[3].config.contains("remarks")) << "only renamed profiles get remarks";
  EXPECT_EQ(sub->profiles[4].config.begin().key(), "remarks") << "renaming keeps the key in place";
  EXPECT_EQ(sub->profiles[4].config["remarks"], "🇸🇪 Sweden (2)");
  EXPECT_EQ(sub->notices(), std::vector<std::string>{"⚠️ Subscription ends in 3 days"});
  auto sections = sub->sections();
  ASSERT_EQ(sections.size(), 1u) << "the untitled group without servers is dropped";
  EXPECT_EQ(sections[0].title, "⚠️ Subscription ends in 3 days");
  EXPECT_EQ(sections[0].servers.size(), 4u);
}

TEST(ParseSubscription, SingleObjectIsAList) {
  auto sub = parseSubscription(R"(  {"outbounds":[{"protocol":"vless"}],"remarks":""}  )", {});
  ASSERT_TRUE(sub);
  EXPECT_EQ(names(sub->profiles), std::vector<std::string>{"#1"});
}

TEST(ParseSubscription, Failures) {
  struct Case {
    const char* body;
    const char* text;
  } cases[] = {
      {" \n\t\xEF\xBB\xBF ", "SubError(empty)"},
      {"[]", "SubError(empty)"},
      {R"([{"outbounds":[]},{"remarks":"x"}])", "SubError(badJson: profile without outbounds)"},
      {R"([{"outbounds":{}}])", "SubError(badJson: profile without outbounds)"},
      {R"([1])", "SubError(badJson: profile without outbounds)"},
      {"just some text", "SubError(notJson)"},
      {"vless://id@nohost", "SubError(notJson)"},
  };
  for (const auto& c : cases) {
    auto sub = parseSubscription(c.body, {});
    ASSERT_FALSE(sub) << c.body;
    EXPECT_EQ(sub.error().text(), c.text) << c.body;
  }
  for (const char* body : {"[{", R"([{"outbounds":[],"password":"hunter2)", R"({"k": tru3-secret})"}) {
    auto bad = parseSubscription(body, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, SubErrorKind::badJson);
    ASSERT_TRUE(bad.error().message.has_value());
    EXPECT_TRUE(bad.error().message->starts_with("parse error at line 1, column ")) << *bad.error().message;
    EXPECT_EQ(bad.error().text().find("hunter2"), std::string::npos) << "decoder messages must not quote the body";
    EXPECT_EQ(bad.error().text().find("tru3"), std::string::npos) << bad.error().text();
  }

  // Deep nesting is refused instead of exhausting the stack later.
  std::string deep = R"({"outbounds":[],"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto nested = parseSubscription(deep, {});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().kind, SubErrorKind::badJson);
}

TEST(ParseSubscription, NoticesOnlyIsBlocked) {
  auto sub = parseSubscription(fixture("notices_only.json"), {});
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->isBlocked());
  EXPECT_EQ(sub->status(), SubStatus::expired);
  EXPECT_TRUE(sub->servers().empty());
  auto sections = sub->sections();
  ASSERT_EQ(sections.size(), 2u) << "titled groups stay even when empty";
  EXPECT_TRUE(sections[1].servers.empty());

  auto devices = parseSubscription(fixture("notices_only.json"), {{"KORVID-STATUS", "devices"}});
  EXPECT_EQ(devices->status(), SubStatus::devices);
}

TEST(UniqueNames, RenamesClashesAndSkipsTakenCandidates) {
  auto out = uniqueNames({server("A"), server("A"), server("A (2)"), notice("A"), server("B")}, {"B"});
  EXPECT_EQ(names(out), (std::vector<std::string>{"A", "A (3)", "A (2)", "A", "B (2)"}));
  EXPECT_EQ(out[1].config.dump(), R"J({"remarks":"A (3)","outbounds":[{"protocol":"vless"}]})J");
  EXPECT_EQ(out[1].link, "vless://A");
  auto noRemarks = uniqueNames({Profile{"X", Json::parse(R"({"outbounds":[{"protocol":"vless"}]})"), std::nullopt},
                                Profile{"X", Json::parse(R"({"outbounds":[{"protocol":"vless"}]})"), std::nullopt}});
  EXPECT_EQ(noRemarks[1].config.dump(), R"J({"outbounds":[{"protocol":"vless"}],"remarks":"X (2)"})J");
}

TEST(SubInfo, FromHeadersFixture) {
  Headers headers;
  std::istringstream lines(fixture("headers.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    auto colon = line.find(':');
    if (colon != std::string::npos) headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  auto info = SubInfo::fromHeaders(headers);
  EXPECT_EQ(
      info.toJson().dump(),
      R"({"title":"Korvid Premium","upload":1048576,"download":5368709120,"total":107374182400,"expire":1893456000,)"
      R"("updateMinutes":720,"status":"active","supportUrl":"https://t.me/korvid_support","webPageUrl":null,)"
      R"("announce":"base64:TWFpbnRlbmFuY2UgdG9uaWdodAoKICBOZXcgc2VydmVycyBpbiBGaW5sYW5kICAK"})");
  EXPECT_EQ(info.announceLines(), (std::vector<std::string>{"Maintenance tonight", "New servers in Finland"}));
}

TEST(SubInfo, HeaderReadingRules) {
  auto info = SubInfo::fromHeaders({{"Subscription-Userinfo", "upload=1; download=2; total=0; expire=0"},
                                    {"support-url", ""},
                                    {"korvid-status", "Active"}});
  EXPECT_EQ(info.upload, 1);
  EXPECT_EQ(info.download, 2);
  EXPECT_EQ(info.total, 0);
  EXPECT_FALSE(info.expire);
  EXPECT_EQ(info.supportUrl, "") << "present but empty";
  EXPECT_EQ(info.status, SubStatus::unknown) << "status is compared exactly";

  auto later = SubInfo::fromHeaders({{"profile-title", "plain"}, {"Profile-Title", "base64:@@"}});
  EXPECT_FALSE(later.title) << "the later of two names differing in case wins";

  struct Interval {
    const char* value;
    std::optional<int64_t> minutes;
  } intervals[] = {{"12", 720},
                   {"0.5", 30},
                   {"1e1", 600},
                   {"0.0125", 1},
                   {"8760", 525600},
                   {"0", std::nullopt},
                   {"-1", std::nullopt},
                   {"9000", std::nullopt},
                   {"soon", std::nullopt},
                   {"NaN", std::nullopt},
                   {"Infinity", std::nullopt},
                   {"0x10", std::nullopt}};
  for (const auto& c : intervals) {
    auto i = SubInfo::fromHeaders({{"profile-update-interval", c.value}}).updateInterval;
    EXPECT_EQ(i ? std::optional<int64_t>(i->count()) : std::nullopt, c.minutes) << c.value;
  }
  EXPECT_TRUE(SubInfo::fromHeaders({{"subscription-userinfo", "expire=8640000000000"}}).expire);
  EXPECT_FALSE(SubInfo::fromHeaders({{"subscription-userinfo", "expire=8640000000001"}}).expire);
}

TEST(SubInfo, ParseUserinfo) {
  auto m = parseUserinfo(" Upload = 1.9 ;download=abc; total=-5; expire=2e3; a=b=c; x=1e16; y=NaN; z=0x10;;");
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"upload", 1}, {"expire", 2000}})) << "hexadecimal is not decimal";
  EXPECT_EQ(parseUserinfo("upload=1; upload=7")["upload"], 7);
}

TEST(SubInfo, DecodeText) {
  EXPECT_EQ(decodeText("base64:0J/RgNC40LLQtdGC"), "Привет");
  EXPECT_EQ(decodeText("base64:0J_RgNC40LLQtdGC"), "Привет") << "URL-safe alphabet";
  EXPECT_FALSE(decodeText("base64:0J_RgNC40LLQtdG")) << "padding is required";
  EXPECT_FALSE(decodeText("base64:/w=="));
  EXPECT_FALSE(decodeText(""));
  EXPECT_FALSE(decodeText(std::nullopt));
  EXPECT_EQ(decodeText("plain"), "plain");
}

TEST(SubInfo, DaysLeft) {
  auto now = sys_seconds(seconds(1'700'000'000));
  SubInfo info;
  auto at = [&](seconds ahead) {
    info.expire = now + ahead;
    return info.daysLeft(now);
  };
  EXPECT_EQ(at(minutes(59)), 0);
  EXPECT_EQ(at(hours(23) + minutes(59)), 1);
  EXPECT_EQ(at(hours(24) + minutes(30)), 1);
  EXPECT_EQ(at(hours(25)), 2);
  EXPECT_EQ(at(hours(49)), 3);
  EXPECT_EQ(at(-hours(5)), 0);
  info.status = SubStatus::expired;
  EXPECT_FALSE(at(hours(49)));
  info.status = SubStatus::active;
  info.expire.reset();
  EXPECT_FALSE(info.daysLeft(now));
}

}  // namespace
