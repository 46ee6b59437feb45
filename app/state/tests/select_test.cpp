// Pure pieces: endpoints, ranking, speed arithmetic and the link helpers.
#include <gtest/gtest.h>

#include "korvid/appcore/diag.h"
#include "korvid/appstate/import_links.h"
#include "korvid/appstate/select.h"

using namespace korvid::appstate;
using korvid::appcore::Json;

namespace {

Profile withOutbounds(Json outbounds) {
  Json config = Json::object();
  config["outbounds"] = std::move(outbounds);
  return Profile{"p", std::move(config), std::nullopt};
}

TEST(Endpoint, ReadsTheSingleProxyOutbound) {
  struct Case {
    const char* what;
    Json outbounds;
    std::optional<Endpoint> expected;
  };
  const Json direct = {{"protocol", "freedom"}, {"tag", "direct"}};
  const Json block = {{"protocol", "blackhole"}};
  std::vector<Case> cases = {
      {"vnext",
       Json::array({direct,
                    {{"protocol", "vless"}, {"settings", {{"vnext", {{{"address", "a.net"}, {"port", 443}}}}}}},
                    block}),
       Endpoint{"a.net", 443, false}},
      {"servers",
       Json::array(
           {{{"protocol", "shadowsocks"}, {"settings", {{"servers", {{{"address", "1.2.3.4"}, {"port", 8388}}}}}}}}),
       Endpoint{"1.2.3.4", 8388, false}},
      {"flat settings, hysteria",
       Json::array({{{"protocol", "hysteria"}, {"settings", {{"address", "h.net"}, {"port", 8443}}}}}),
       Endpoint{"h.net", 8443, true}},
      {"kcp transport",
       Json::array({{{"protocol", "vmess"},
                     {"settings", {{"vnext", {{{"address", "k.net"}, {"port", 1}}}}}},
                     {"streamSettings", {{"network", "kcp"}}}}}),
       Endpoint{"k.net", 1, true}},
      {"a chain of two proxies",
       Json::array({{{"protocol", "vless"}, {"settings", {{"address", "x"}, {"port", 1}}}},
                    {{"protocol", "trojan"}, {"settings", {{"address", "y"}, {"port", 2}}}}}),
       std::nullopt},
      {"only direct", Json::array({direct}), std::nullopt},
      {"port as text",
       Json::array({{{"protocol", "trojan"}, {"settings", {{"servers", {{{"address", "t"}, {"port", "443"}}}}}}}}),
       std::nullopt},
      {"outbounds not a list", Json::object(), std::nullopt},
      {"empty vnext falls back to settings",
       Json::array({{{"protocol", "vless"}, {"settings", {{"vnext", Json::array()}, {"address", "s"}, {"port", 5}}}}}),
       Endpoint{"s", 5, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpointOf(withOutbounds(c.outbounds)), c.expected) << c.what;
  }
  EXPECT_FALSE(tcpEndpointOf(withOutbounds(cases[2].outbounds)));
  EXPECT_TRUE(tcpEndpointOf(withOutbounds(cases[0].outbounds)));
}

ProbeMap results(std::vector<std::tuple<std::string, bool, int64_t, int64_t, int64_t>> rows) {
  ProbeMap m;
  for (auto& [name, ok, ttfb, ms, bytes] : rows) m.put(name, ProbeResult{ok, ttfb, ms, bytes, ok ? "" : "timeout"});
  return m;
}

TEST(PickBest, RanksWithinFifteenPercentByFavouriteThenThroughput) {
  // 115 ms is within 1.15 × 100 ms; 116 ms is not, however fast its download.
  EXPECT_EQ(pickBest(results({{"best", true, 100, 1000, 65536}, {"edge", true, 115, 100, 65536}}), {}), "edge");
  EXPECT_EQ(pickBest(results({{"best", true, 100, 1000, 65536}, {"out", true, 116, 10, 65536}}), {}), "best");
  // A favourite wins over a faster server that is not one.
  EXPECT_EQ(pickBest(results({{"fast", true, 100, 100, 65536}, {"fav", true, 110, 1000, 65536}}), {"fav"}), "fav");
  // Failed results never count.
  EXPECT_EQ(pickBest(results({{"down", false, 1, 1, 0}, {"up", true, 300, 400, 65536}}), {}), "up");
  EXPECT_EQ(pickBest(results({{"a", false, 0, 0, 0}, {"b", false, 0, 0, 0}}), {}), std::nullopt);
  EXPECT_EQ(pickBest(ProbeMap{}, {}), std::nullopt);
  // TCP pings carry no bytes: equal throughput keeps the latency order.
  EXPECT_EQ(pickBest(results({{"slow", true, 105, 105, 0}, {"quick", true, 100, 100, 0}}), {}), "quick");
  // Zero time counts as no throughput rather than dividing by zero.
  EXPECT_EQ(pickBest(results({{"zero", true, 100, 0, 65536}, {"real", true, 101, 200, 1}}), {}), "real");
}

TEST(ProbeMapOrder, ReplacingAResultKeepsItsPlace) {
  ProbeMap m;
  m.put("a", {true, 1, 1, 0, ""});
  m.put("b", {true, 2, 2, 0, ""});
  m.put("a", {false, 0, 0, 0, "timeout"});
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.entries()[0].first, "a");
  EXPECT_FALSE(m.entries()[0].second.ok);
}

TEST(SpeedTest, NeedsAMebibyteAndSomeTime) {
  EXPECT_FALSE(speedOf({true, 10, 1000, 1048575, ""}));
  EXPECT_NEAR(*speedOf({true, 10, 1000, 1048576, ""}), 8.388608, 1e-9);
  EXPECT_FALSE(speedOf({true, 10, 0, 10485760, ""}));
}

TEST(Links, ImportAndDeepLinks) {
  const std::string site(korvid::appcore::siteHost());
  EXPECT_EQ(parseImportLink("  https://" + site + "/sub/abc \n")->toString().toStdString(),
            "https://" + site + "/sub/abc");
  EXPECT_EQ(parseImportLink("korvidvpn://import?url=https%3A%2F%2Fother.net%2Fs%3Fa%3D1%26b%3D2")->toString(),
            "https://other.net/s?a=1&b=2");
  EXPECT_EQ(parseImportLink("KORVIDVPN://IMPORT?url=https://x.net/a")->host(), "x.net");
  EXPECT_FALSE(parseImportLink("http://" + site + "/sub/abc"));
  EXPECT_FALSE(parseImportLink("korvidvpn://other?url=https://x.net/a"));
  EXPECT_FALSE(parseImportLink("korvidvpn://import?link=https://x.net/a"));
  EXPECT_FALSE(parseImportLink("just words"));

  const std::string vless = "vless://0b6f8a2e-7d1c-4a5e-9f3b-2c8d1e4f5a6b@de.example.net:443?security=tls&type=ws#DE 1";
  const std::string encoded = QUrl::toPercentEncoding(QString::fromStdString(vless)).toStdString();
  EXPECT_EQ(parseServerDeepLink("korvidvpn://import?url=" + encoded), vless);
  EXPECT_FALSE(parseServerDeepLink("korvidvpn://import?url=https%3A%2F%2Fx.net%2Fa"));
  EXPECT_FALSE(parseServerDeepLink(vless));

  EXPECT_TRUE(isTrusted(QUrl(QString::fromStdString("https://WWW." + site + "/sub/x"))));
  EXPECT_FALSE(isTrusted(QUrl(QString::fromStdString("https://evil" + site + "/sub/x"))));
}

TEST(Links, ExternalAddressesAndTheBot) {
  for (const char* ok : {"https://example.net/help", "tg://resolve?domain=x"})
    EXPECT_TRUE(isSafeExternalUrl(QUrl(ok))) << ok;
  for (const char* bad :
       {"http://example.net", "mailto:a@b.c", "file:///etc/passwd", "javascript:alert(1)", "https:///nohost"}) {
    EXPECT_FALSE(isSafeExternalUrl(QUrl(bad))) << bad;
  }
  const QString bot = QString::fromUtf8(botUsername().data(), botUsername().size());
  EXPECT_EQ(botAppUri().toString(), "tg://resolve?domain=" + bot);
  EXPECT_EQ(botAppUri("link_a b&c").toString(QUrl::FullyEncoded), "tg://resolve?domain=" + bot + "&start=link_a+b%26c");
  EXPECT_EQ(botWebUri("app").toString(), "https://t.me/" + bot + "?start=app");
  EXPECT_EQ(botWebUri().toString(), "https://t.me/" + bot);
}

}  // namespace
