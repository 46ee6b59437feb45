// Matchers, the geo data reader and routing decisions, below the seam.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "config/config.h"
#include "korvid/engine/engine.h"
#include "net/socket_factory.h"
#include "route/domain_set.h"
#include "route/geo_data.h"
#include "route/ip_set.h"
#include "route/router.h"

namespace ke = korvid::engine;
namespace rt = korvid::engine::route;

namespace {

// Protobuf pieces, written the way the public geo files lay them out.
std::string varint(std::uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC
  // 02. Zero still gives one byte.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
// Wire type 2: the tag, the length, then the bytes. field(1, "RU") gives 0A 02 52 55. Nested
// messages are built by passing one field's output as another's bytes.
std::string field(int n, std::string_view bytes) { return varint(n << 3 | 2) + varint(bytes.size()) + std::string(bytes); }
// Wire type 0, a bare varint: number(2, 16) gives 10 10.
std::string number(int n, std::uint64_t v) { return varint(n << 3) + varint(v); }

std::string cidr(const char* text) {
  auto c = rt::parseCidr(text);
  std::string ip(reinterpret_cast<const char*>(c->first.bytes.data()), c->first.family == AF_INET ? 4 : 16);
  return field(1, ip) + number(2, c->second);
}
// The type is the file format's number, not a DomainKind: the GeoData test below expects 2 to read
// back as domain and 1 as regexp. An attribute is a nested message with its name in field 1 and a
// value in field 2.
std::string domain(int type, const char* value, const char* attr = nullptr) {
  std::string d = number(1, type) + field(2, value);
  if (attr) d += field(3, field(1, attr) + number(2, 1));
  return d;
}

// The process id in the name keeps parallel test programs apart. Within one process all instances
// share the path, and the first destructor removes it for the others, so keep one alive at a time.
struct GeoDir {
  std::filesystem::path dir;
  GeoDir() {
    dir = std::filesystem::temp_directory_path() / ("rook-geo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Each outer field 1 is one list: its code, then a field 2 for each prefix. The codes are
    // stored in mixed case on purpose of the look-up tests, and "cn" must stay last because the
    // damaged-file check cuts the tail.
    std::string ip = field(1, field(1, "RU") + field(2, cidr("5.8.0.0/16")) + field(2, cidr("2a00:1fa0::/32"))) +
                     field(1, field(1, "PRIVATE") + field(2, cidr("10.0.0.0/8")) + field(2, cidr("192.168.0.0/16")) +
                                  field(2, cidr("fc00::/7"))) +
                     field(1, field(1, "cn") + field(2, cidr("1.0.1.0/24")));
    std::string site =
        field(1, field(1, "CATEGORY-GOV-RU") + field(2, domain(2, "gosuslugi.ru")) +
                     field(2, domain(3, "www.kremlin.ru")) + field(2, domain(0, "mos")) +
                     field(2, domain(1, "^nalog\\.(gov\\.)?ru$", "tax")));
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete when the constructor returns.
    std::ofstream(dir / "geoip.dat", std::ios::binary) << ip;
    std::ofstream(dir / "geosite.dat", std::ios::binary) << site;
  }
  ~GeoDir() { std::filesystem::remove_all(dir); }
};

// For literals known to be valid; the result is used unchecked.
ke::IpAddress ip(const char* text) { return *ke::net::parseIpLiteral(text); }

}  // namespace

TEST(DomainSet, EveryKindOfEntry) {
  rt::DomainSet set;
  ASSERT_TRUE(set.add(rt::DomainKind::domain, "Example.com"));
  ASSERT_TRUE(set.add(rt::DomainKind::full, "exact.org"));
  ASSERT_TRUE(set.add(rt::DomainKind::keyword, "tracker"));
  ASSERT_TRUE(set.add(rt::DomainKind::regexp, "^ads[0-9]+\\."));
  // A pattern that does not compile is turned down by add, and the entries added before it must go
  // on matching.
  EXPECT_FALSE(set.add(rt::DomainKind::regexp, "(unclosed"));
  // A domain entry covers the name and its subdomains, but only at a dot, so "badexample.com"
  // stays out. A full entry takes no subdomain, a keyword matches anywhere, and the regexp's ^
  // keeps "xads1.net" out. Case and one trailing dot make no difference, and an empty host matches
  // nothing.
  struct {
    const char* host;
    bool match;
  } cases[] = {
      {"example.com", true},     {"WWW.EXAMPLE.COM", true}, {"a.b.example.com.", true}, {"badexample.com", false},
      {"example.com.evil", false}, {"exact.org", true},       {"www.exact.org", false},   {"mytracker.net", true},
      {"ads12.net", true},       {"xads1.net", false},      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.matches(c.host), c.match) << c.host;
}

TEST(IpSet, PrefixesOfBothFamilies) {
  rt::IpSet set;
  for (const char* c : {"10.0.0.0/8", "192.168.1.0/24", "192.168.2.0/24", "2001:db8::/32", "8.8.8.8"}) {
    auto p = rt::parseCidr(c);
    ASSERT_TRUE(p) << c;
    set.add(p->first, p->second);
  }
  // Prefixes are all added first, then the set is sealed, and only then is it asked.
  set.seal();
  EXPECT_TRUE(set.contains(ip("10.255.0.1")));
  EXPECT_TRUE(set.contains(ip("192.168.2.255")));
  EXPECT_FALSE(set.contains(ip("192.168.3.0")));
  EXPECT_TRUE(set.contains(ip("8.8.8.8")));
  EXPECT_FALSE(set.contains(ip("8.8.8.9")));
  EXPECT_TRUE(set.contains(ip("2001:db8:ffff::1")));
  EXPECT_FALSE(set.contains(ip("2001:db9::1")));
  // The families are kept apart even for a prefix of length 0. The profile below relies on this:
  // its first rule blocks ::/0 and must leave IPv4 alone.
  rt::IpSet all;
  all.add(rt::parseCidr("::/0")->first, 0);
  all.seal();
  EXPECT_TRUE(all.contains(ip("::1")));
  EXPECT_FALSE(all.contains(ip("127.0.0.1"))) << "::/0 is IPv6 only";
  // In turn: a length over 32, an address with three parts, a length over 128, no length at all,
  // and a zone name.
  for (const char* bad : {"10.0.0.0/33", "1.2.3/8", "::/129", "10.0.0.0/", "fe80::1%lo/64"}) {
    EXPECT_FALSE(rt::parseCidr(bad)) << bad;
  }
}

TEST(GeoData, ReadsOnlyTheNamedCodeCaseInsensitively) {
  GeoDir geo;
  auto ipFile = rt::readFile((geo.dir / "geoip.dat").string());
  ASSERT_TRUE(ipFile);
  auto ru = rt::readGeoIp(*ipFile, "ru");
  ASSERT_TRUE(ru);
  EXPECT_TRUE(ru->contains(ip("5.8.1.1")));
  EXPECT_TRUE(ru->contains(ip("2a00:1fa0::5")));
  EXPECT_FALSE(ru->contains(ip("10.0.0.1")));
  // "ru" was found though stored as "RU", and here "CN" finds "cn", so case is ignored in both
  // directions.
  EXPECT_TRUE(rt::readGeoIp(*ipFile, "CN"));
  auto missing = rt::readGeoIp(*ipFile, "de");
  ASSERT_FALSE(missing);
  // The message quotes the code as the caller wrote it, so a user can find it in the
  // configuration.
  EXPECT_NE(missing.error().message.find("\"de\""), std::string::npos);
  // The three missing bytes belong to the last list, "cn", whose stated length now runs past the
  // end of the data.
  EXPECT_FALSE(rt::readGeoIp(ipFile->substr(0, ipFile->size() - 3), "cn")) << "a cut file is damaged";

  auto siteFile = rt::readFile((geo.dir / "geosite.dat").string());
  ASSERT_TRUE(siteFile);
  auto gov = rt::readGeoSite(*siteFile, "category-gov-ru");
  ASSERT_TRUE(gov);
  // Entries come back in file order, which the indexes below depend on. The last one is the
  // regexp, and it alone was written with an attribute.
  ASSERT_EQ(gov->size(), 4u);
  EXPECT_EQ((*gov)[0].kind, rt::DomainKind::domain);
  EXPECT_EQ((*gov)[3].kind, rt::DomainKind::regexp);
  EXPECT_EQ((*gov)[3].attributes, std::vector<std::string>{"tax"});
  EXPECT_FALSE(rt::readFile((geo.dir / "nope.dat").string()));
}

namespace {

// Routes one destination through a configuration; "?" when the router asks
// for addresses first.
struct Routing {
  // Declared before router, so it is destroyed after the router built from its lists.
  ke::config::Config cfg;
  std::unique_ptr<rt::Router> router;
  Routing(const std::string& json, const std::string& assetDir) {
    auto parsed = ke::config::parse(json);
    // EXPECT and not ASSERT, because a constructor cannot use the return statement inside ASSERT.
    EXPECT_TRUE(parsed) << parsed.error().message;
    cfg = std::move(*parsed);
    auto built = rt::Router::build(cfg.outbounds, cfg.rules, cfg.balancers, cfg.routingStrategy, assetDir);
    EXPECT_TRUE(built) << built.error().message;
    router = std::move(*built);
  }
  std::string route(const std::string& host, std::uint16_t port, ke::Network net = ke::Network::tcp,
                    const std::vector<ke::IpAddress>* resolved = nullptr, std::string inbound = "socks",
                    std::string protocol = "", std::string exe = "") {
    rt::RouteContext ctx;
    ctx.inboundTag = std::move(inbound);
    ctx.network = net;
    ctx.port = port;
    ctx.protocol = std::move(protocol);
    // An address literal fills destIp and anything else fills domain, so one call sets just one of
    // the two.
    if (auto literal = ke::net::parseIpLiteral(host)) ctx.destIp = *literal;
    else ctx.domain = host;
    // Null means that no look-up has been made yet. The caller passes addresses to play the second
    // round, after a "?".
    ctx.resolved = resolved;
    ctx.process = [exe] { return exe; };
    auto d = router->route(ctx);
    // Tested before the outbound, because a request for addresses is not yet a decision. "-" means
    // the router named no outbound.
    if (d.needIps) return "?";
    return d.outbound ? d.outbound->tag : "-";
  }
};

// The per-profile document the app writes, with a freedom stand-in for the proxy.
std::string profile(const char* strategy) {
  // The strategy is spliced between two raw strings. The order of the rules matters: IPv6 is
  // blocked first, then come the domain lists, then the address lists, and the last rule takes all
  // the rest over TCP or UDP.
  return std::string(R"({"dns":{"queryStrategy":"UseIPv4","servers":["1.1.1.1","1.0.0.1"]},
    "inbounds":[{"tag":"socks","listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"udp":true},
                 "sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}}],
    "outbounds":[{"protocol":"freedom","tag":"proxy"},{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],
    "routing":{"domainStrategy":")") + strategy + R"(","rules":[
      {"type":"field","ip":["::/0"],"outboundTag":"block"},
      {"type":"field","domain":["geosite:category-bank-ru","geosite:category-gov-ru"],"outboundTag":"direct"},
      {"type":"field","ip":["geoip:private","geoip:ru"],"outboundTag":"direct"},
      {"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})";
}

}  // namespace

TEST(Router, PerProfileDocumentDecisions) {
  GeoDir geo;
  // The profile names category-bank-ru, which this small file lacks.
  auto cfg = ke::config::parse(profile("IPOnDemand"));
  ASSERT_TRUE(cfg);
  // The document parses without the geo files, and a missing list shows up only when the router is
  // built.
  auto missing = rt::Router::build(cfg->outbounds, cfg->rules, cfg->balancers, cfg->routingStrategy, geo.dir.string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("category-bank-ru"), std::string::npos);

  // Lists are repeated fields of one message, so bytes appended to the file simply add another
  // list. The stream closes within the statement, before the router is built.
  std::ofstream(geo.dir / "geosite.dat", std::ios::binary | std::ios::app)
      << field(1, field(1, "category-bank-ru") + field(2, domain(2, "sberbank.ru")));
  Routing r(profile("IPOnDemand"), geo.dir.string());
  // One answer for each way an address can fall: in geoip:ru, in no list, and IPv6.
  std::vector<ke::IpAddress> ruAddr{ip("5.8.3.4")}, foreign{ip("93.184.216.34")}, v6{ip("2606:4700::1")};
  struct {
    std::string host;
    const std::vector<ke::IpAddress>* resolved;
    std::string want;
  } cases[] = {
      {"2001:db8::1", nullptr, "block"},     // rule 1: every IPv6 destination
      {"10.1.2.3", nullptr, "direct"},       // geoip:private
      {"5.8.9.9", nullptr, "direct"},        // geoip:ru
      {"8.8.8.8", nullptr, "proxy"},         // the catch-all
      {"www.gosuslugi.ru", nullptr, "?"},    // IPOnDemand: rule 1 needs addresses first
      {"www.gosuslugi.ru", &foreign, "direct"},
      {"online.sberbank.ru", &foreign, "direct"},
      {"news.example", &ruAddr, "direct"},
      {"news.example", &foreign, "proxy"},
      {"news.example", &v6, "block"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.route(c.host, 443, ke::Network::tcp, c.resolved), c.want) << c.host;

  // Under AsIs an address rule simply does not match a bare name, so rule 1 is passed over and the
  // domain rule decides.
  Routing asIs(profile("AsIs"), geo.dir.string());
  EXPECT_EQ(asIs.route("www.gosuslugi.ru", 443), "direct");
  EXPECT_EQ(asIs.route("news.example", 443), "proxy") << "AsIs never resolves";
  // IPIfNonMatch asks for addresses only when a full pass finds no rule, and the catch-all at the
  // end means that does not happen here.
  Routing ifNonMatch(profile("IPIfNonMatch"), geo.dir.string());
  EXPECT_EQ(ifNonMatch.route("www.gosuslugi.ru", 443), "direct") << "a domain rule matches without addresses";
  EXPECT_EQ(ifNonMatch.route("news.example", 443), "proxy") << "the network rule matches before resolving";
}

TEST(Router, FieldConditionsAndBalancers) {
  GeoDir geo;
  // There is no catch-all here, so what falls through shows: an address goes to the first
  // outbound, "direct", and a name gives "?", because IPIfNonMatch wants addresses for a second
  // pass. Conditions within a rule must all hold, while the entries of one list are alternatives.
  Routing r(R"({"outbounds":[{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"},
      {"tag":"p-1","protocol":"freedom"},{"tag":"p-2","protocol":"freedom"},{"tag":"dns-out","protocol":"dns"}],
    "routing":{"domainStrategy":"IPIfNonMatch",
      "balancers":[{"tag":"pool","selector":["p-"],"strategy":{"type":"roundRobin"}}],
      "rules":[
      {"inboundTag":["dns-in"],"outboundTag":"dns-out"},
      {"network":"udp","port":"53","outboundTag":"dns-out"},
      {"protocol":["bittorrent"],"outboundTag":"block"},
      {"process":["curl","/opt/app/bin/tool"],"outboundTag":"block"},
      {"domain":["full:exact.test","keyword:ads","regexp:^cdn[0-9]\\.","domain:corp.test","geosite:category-gov-ru@tax"],"outboundTag":"direct"},
      {"port":"1000-2000,3000","outboundTag":"block"},
      {"ip":["geoip:!cn","10.0.0.0/8"],"domain":["balanced.test"],"outboundTag":"block"},
      {"domain":["balanced.test"],"balancerTag":"pool"},
      {"ip":["geoip:private"],"outboundTag":"direct"}]}})",
            geo.dir.string());
  EXPECT_EQ(r.route("1.1.1.1", 80, ke::Network::tcp, nullptr, "dns-in"), "dns-out");
  EXPECT_EQ(r.route("1.1.1.1", 53, ke::Network::udp), "dns-out");
  // The port fits the second rule but the network does not, so the rule fails as a whole.
  EXPECT_EQ(r.route("1.1.1.1", 53, ke::Network::tcp), "direct") << "an address needs no look-up: the default";
  EXPECT_EQ(r.route("peer.test", 6881, ke::Network::tcp, nullptr, "socks", "bittorrent"), "block");
  // A bare program name matches in any directory, as the next two checks show. An entry with a
  // path matches that path only, so "/usr/bin/tool" gets past "/opt/app/bin/tool".
  EXPECT_EQ(r.route("x.test", 80, ke::Network::tcp, nullptr, "socks", "", "/usr/bin/curl"), "block");
  EXPECT_EQ(r.route("x.test", 80, ke::Network::tcp, nullptr, "socks", "", "/usr/local/bin/curl"), "block");
  EXPECT_EQ(r.route("x.test", 80, ke::Network::tcp, nullptr, "socks", "", "/opt/app/bin/tool"), "block");
  EXPECT_EQ(r.route("x.test", 80, ke::Network::tcp, nullptr, "socks", "", "/usr/bin/tool"), "?");
  EXPECT_EQ(r.route("x.test", 80, ke::Network::tcp, nullptr, "socks", "", "/usr/bin/Curl"), "?") << "names are exact";
  // One host for each entry of the domain rule, in the same order. The last goes through the
  // geosite list, where the pattern marked "tax" accepts "nalog.ru". An unmatched name would give
  // "?", so "direct" proves the match.
  for (const char* host : {"exact.test", "my-ads.example", "cdn7.example", "a.corp.test", "nalog.ru"}) {
    EXPECT_EQ(r.route(host, 80), "direct") << host;
  }
  EXPECT_EQ(r.route("www.gosuslugi.ru", 80), "?") << "only entries with the attribute";
  // A full entry does not reach subdomains.
  EXPECT_EQ(r.route("sub.exact.test", 80), "?");
  // 1500 lies inside the range 1000-2000 and 3000 is listed by itself, while 2001 is the first
  // port past the range.
  EXPECT_EQ(r.route("9.9.9.9", 1500), "block");
  EXPECT_EQ(r.route("9.9.9.9", 3000), "block");
  EXPECT_EQ(r.route("9.9.9.9", 2001), "direct") << "the default: the first outbound";
  EXPECT_EQ(r.route("192.168.0.1", 2001), "direct");
  // geoip:!cn matches every address outside the list.
  std::vector<ke::IpAddress> cn{ip("1.0.1.5")}, other{ip("9.9.9.9")};
  EXPECT_EQ(r.route("balanced.test", 80, ke::Network::tcp, &other), "block");
  std::string first = r.route("balanced.test", 80, ke::Network::tcp, &cn);
  std::string second = r.route("balanced.test", 80, ke::Network::tcp, &cn);
  // The two picks must differ, but which member comes first is left open.
  EXPECT_TRUE(first.starts_with("p-") && second.starts_with("p-") && first != second) << first << second;
}

TEST(Router, PerProfileDocumentWithTheBuiltGeoData) {
  // The files tools/geodata builds into <build>/geo.
  std::string assets = std::string(KORVID_BIN_DIR_DEFAULT) + "/../geo";
  if (!std::filesystem::exists(assets + "/geoip.dat")) GTEST_SKIP() << "geo data not built";
  // Building the router already checks that the files hold all four lists the profile names.
  Routing r(profile("IPOnDemand"), assets);
  std::vector<ke::IpAddress> foreign{ip("93.184.216.34")};
  EXPECT_EQ(r.route("77.88.8.8", 53), "direct") << "a Russian address";
  EXPECT_EQ(r.route("192.168.1.10", 80), "direct");
  EXPECT_EQ(r.route("8.8.8.8", 443), "proxy");
  // Names are given an address here because under IPOnDemand rule 1 would otherwise answer "?".
  EXPECT_EQ(r.route("www.gosuslugi.ru", 443, ke::Network::tcp, &foreign), "direct");
  EXPECT_EQ(r.route("online.sberbank.ru", 443, ke::Network::tcp, &foreign), "direct");
  EXPECT_EQ(r.route("example.org", 443, ke::Network::tcp, &foreign), "proxy");

  // The real document's proxy outbound is a protocol still to come: refused by name.
  std::string vless = profile("IPOnDemand");
  // 36 is the exact length of the outbound text being replaced. If that text in profile() changes,
  // this number must change with it.
  vless.replace(vless.find(R"({"protocol":"freedom","tag":"proxy"})"), 36,
                R"({"protocol":"vless","settings":{"vnext":[]},"tag":"proxy"})");
  // Instance::create takes no directory, so the assets are set beforehand through this
  // process-wide call.
  ke::setAssetDir(assets);
  auto inst = ke::Instance::create(vless);
  ASSERT_FALSE(inst);
  // The message must name the protocol, which shows that the refusal is about the outbound and not
  // about the geo files.
  EXPECT_NE(inst.error().message.find("\"vless\""), std::string::npos) << inst.error().message;
  ke::setAssetDir("");
}
