#include <gtest/gtest.h>

#include "korvid/appcore/links.h"
#include "korvid/appcore/tunnel_config.h"

using namespace korvid::appcore;

namespace {

std::string build(const std::string& config, std::set<std::string> nets = {}, std::set<std::string> procs = {}) {
  auto out = prepareConfigDocument(Json::parse(config), nets, procs, tunSettings());
  if (!out) return "error: " + out.error().message;
  return out->dump();
}

TEST(PrepareConfig, RewritesInboundsLogPolicyAndStats) {
  EXPECT_EQ(build(R"({"api":{"tag":"api"},"remarks":"r","inbounds":[1,{"tag":"a"},{"sniffing":null},{"sniffing":{"enabled":true}},{"sniffing":{"enabled":false}}],)"
                  R"("log":{"loglevel":"debug"},"metrics":{},"stats":{"x":1},"policy":{"levels":{"0":{}},"system":{"statsOutboundUplink":true,"statsInboundUplink":false}},"outbounds":[]})"),
            R"({"remarks":"r","inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"korvid0","MTU":1500},"sniffing":{"enabled":true}}],)"
            R"("log":{"loglevel":"none","access":"none","dnsLog":false},"stats":{},)"
            R"("policy":{"levels":{"0":{}},"system":{"statsOutboundUplink":true,"statsInboundUplink":true,"statsInboundDownlink":true}},"outbounds":[]})");
  EXPECT_EQ(build(R"({"inbounds":[{"tag":"socks"}]})"),
            R"({"inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"korvid0","MTU":1500}}],)"
            R"("log":{"loglevel":"none","access":"none","dnsLog":false},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}},"stats":{}})");
}

TEST(PrepareConfig, LinkProfileWithBothExclusions) {
  auto profile = profileFromLink("vless://id@h:443#P");
  ASSERT_TRUE(profile);
  auto plain = prepareConfigDocument(profile->config, {}, {}, tunSettings());
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)["routing"], profile->config["routing"]) << "no exclusions: routing unchanged";
  EXPECT_EQ((*plain)["outbounds"], profile->config["outbounds"]);

  auto doc = prepareConfigDocument(profile->config, {"45.121.184.0/24", "103.10.124.0/23"}, {"steam", "Steam", "dota2"},
                                   tunSettings());
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"remarks", "dns", "inbounds", "outbounds", "routing", "log", "policy", "stats"}));
  EXPECT_EQ((*doc)["outbounds"], profile->config["outbounds"]);
  EXPECT_EQ((*doc)["inbounds"][0]["sniffing"], profile->config["inbounds"][0]["sniffing"]);
  const auto& rules = (*doc)["routing"]["rules"];
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0].dump(), R"({"type":"field","ip":["103.10.124.0/23","45.121.184.0/24"],"outboundTag":"direct"})");
  EXPECT_EQ(rules[4].dump(), R"({"type":"field","process":["Steam","dota2","steam"],"outboundTag":"direct"})")
      << "block and direct rules keep priority; the program rule goes before the proxy rule";
  EXPECT_EQ(rules[5]["outboundTag"], "proxy");
}

TEST(PrepareConfig, BypassPicksOrAddsPlainDirectOutbound) {
  struct Case {
    const char* what;
    const char* config;
    const char* expected;
  } cases[] = {
      {"fragmenting freedom is not plain",
       R"({"outbounds":[{"tag":"proxy","protocol":"vless"},"junk",{"tag":"frag","protocol":"freedom","settings":{"fragment":{}}}]})",
       R"({"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"frag","protocol":"freedom","settings":{"fragment":{}}},{"protocol":"freedom","tag":"korvid-direct"}],)"
       R"("routing":{"rules":[{"type":"field","ip":["10.0.0.0/8"],"outboundTag":"korvid-direct"},{"type":"field","process":["app"],"outboundTag":"korvid-direct"}]}})"},
      {"chained and dialer-proxied freedoms are skipped; untagged too",
       R"({"outbounds":[{"protocol":"freedom"},{"tag":"c","protocol":"freedom","proxySettings":{"tag":"x"}},{"tag":"d","protocol":"freedom","streamSettings":{"sockopt":{"dialerProxy":"x"}}},{"tag":"ok","protocol":"freedom","streamSettings":{"sockopt":{"mark":1}},"settings":[]}],"routing":{"rules":[{"type":"field","outboundTag":"c","balancerTag":"b"}]}})",
       R"({"outbounds":[{"protocol":"freedom"},{"tag":"c","protocol":"freedom","proxySettings":{"tag":"x"}},{"tag":"d","protocol":"freedom","streamSettings":{"sockopt":{"dialerProxy":"x"}}},{"tag":"ok","protocol":"freedom","streamSettings":{"sockopt":{"mark":1}},"settings":[]}],)"
       R"("routing":{"rules":[{"type":"field","ip":["10.0.0.0/8"],"outboundTag":"ok"},{"type":"field","process":["app"],"outboundTag":"ok"},{"type":"field","outboundTag":"c","balancerTag":"b"}]}})"},
      {"blackhole rule first, then proxy; rule without outboundTag counts as proxy",
       R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],"routing":{"domainStrategy":"AsIs","rules":[7,{"outboundTag":"block"},{"ip":["1.1.1.1"]},{"outboundTag":"direct"}]}})",
       R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","ip":["10.0.0.0/8"],"outboundTag":"direct"},7,{"outboundTag":"block"},)"
       R"({"type":"field","process":["app"],"outboundTag":"direct"},{"ip":["1.1.1.1"]},{"outboundTag":"direct"}]}})"},
  };
  for (const auto& c : cases) {
    auto doc = prepareConfigDocument(Json::parse(c.config), {"10.0.0.0/8"}, {"app"}, tunSettings());
    ASSERT_TRUE(doc) << c.what << ": " << doc.error().message;
    Json expected = Json::parse(c.expected);
    EXPECT_EQ((*doc)["outbounds"].dump(), expected["outbounds"].dump()) << c.what;
    EXPECT_EQ((*doc)["routing"].dump(), expected["routing"].dump()) << c.what;
  }
}

TEST(PrepareConfig, OnlyNetsOrOnlyProcesses) {
  auto nets = build(R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"outboundTag":"x"}]}})", {"1.2.3.4/32"});
  EXPECT_NE(nets.find(R"("rules":[{"type":"field","ip":["1.2.3.4/32"],"outboundTag":"d"},{"outboundTag":"x"}])"), std::string::npos) << nets;
  auto procs = build(R"({"outbounds":[{"tag":"d","protocol":"freedom"}],"routing":{"rules":[{"outboundTag":"d"}]}})", {}, {"p"});
  EXPECT_NE(procs.find(R"("rules":[{"outboundTag":"d"},{"type":"field","process":["p"],"outboundTag":"d"}])"), std::string::npos) << procs;
}

TEST(PrepareConfig, WrongJsonKindsFail) {
  const char* bad[] = {
      R"({"inbounds":{}})",
      R"({"policy":[]})",
      R"({"policy":{"system":5}})",
      R"({"outbounds":{}})",
      R"({"routing":[]})",
      R"({"routing":{"rules":{}}})",
      R"({"outbounds":[{"tag":"d","protocol":"freedom","streamSettings":[]}]})",
      R"({"outbounds":[{"tag":"d","protocol":"freedom","streamSettings":{"sockopt":"x"}}]})",
  };
  for (const char* config : bad) {
    EXPECT_TRUE(build(config, {"1.2.3.4/32"}, {"p"}).starts_with("error: ")) << config;
  }
  // Null reads as absent, and kinds the builder never reads are left alone.
  EXPECT_FALSE(build(R"({"inbounds":null,"policy":null,"routing":null,"outbounds":null,"dns":7})", {"1.2.3.4/32"}).starts_with("error"));
  EXPECT_FALSE(build(R"({"routing":[]})").starts_with("error")) << "routing is only read for exclusions";
}

TEST(PrepareConfig, TextIsCompact) {
  Profile p{"n", Json::parse(R"({"remarks":"Привет"})"), std::nullopt};
  auto text = prepareConfig(p, {}, {}, tunSettings());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"remarks":"Привет","inbounds":[{"tag":"tun-in","protocol":"tun","port":0,"settings":{"name":"korvid0","MTU":1500}}],)"
                   R"("log":{"loglevel":"none","access":"none","dnsLog":false},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true}},"stats":{}})");
}

}  // namespace
