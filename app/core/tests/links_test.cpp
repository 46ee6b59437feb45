#include <gtest/gtest.h>

#include "korvid/appcore/links.h"
#include "korvid/appcore/text.h"

using namespace korvid::appcore;

namespace {

std::string b64(std::string_view raw) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (raw.size() - i == 1) {
    uint32_t v = uint8_t(raw[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (raw.size() - i == 2) {
    uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The proxy outbound of a link profile without its "tag", as compact JSON.
std::string outboundOf(const Profile& p) {
  Json o = p.config["outbounds"][0];
  o.erase("tag");
  return o.dump();
}

TEST(ShareLink, RecognisesSchemesInAnyCase) {
  for (const char* yes : {"vless://x", "VLESS://x", "vmess://x", "trojan://x", "ss://x", "hysteria2://x", "Hy2://x"}) {
    EXPECT_TRUE(isShareLink(yes)) << yes;
  }
  for (const char* no : {"://x", "http://x", "vless:/x", "vless", "", "sss://x", " vless://x"}) {
    EXPECT_FALSE(isShareLink(no)) << no;
  }
}

struct LinkCase {
  std::string what;
  std::string link;
  std::string name;      // empty: the link must give nothing
  std::string outbound;  // compact JSON without "tag"; empty: not checked
};

// Names the case in test listings instead of the bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.what;
}

class Links : public ::testing::TestWithParam<LinkCase> {};

TEST_P(Links, ParseExactly) {
  const auto& c = GetParam();
  auto p = profileFromLink(c.link);
  if (c.name.empty()) {
    EXPECT_FALSE(p) << c.what;
    return;
  }
  ASSERT_TRUE(p) << c.what;
  EXPECT_EQ(p->name, c.name) << c.what;
  EXPECT_EQ(p->config["remarks"], c.name) << c.what;
  EXPECT_EQ(p->link, c.link) << c.what;
  EXPECT_FALSE(p->isNotice());
  if (!c.outbound.empty()) {
    EXPECT_EQ(outboundOf(*p), c.outbound) << c.what;
  }
}

const std::string kVmessFull = b64(
    R"({"v":"2","ps":"VM","add":"v.example","port":"8443","id":"uid","aid":"0","scy":"aes-128-gcm","net":"grpc","type":"none","host":"h","path":"svc","tls":"tls","sni":"s","alpn":"h2","fp":"chrome"})");

INSTANTIATE_TEST_SUITE_P(
    Cases, Links,
    ::testing::Values(
        LinkCase{"vless reality with flow and fragment",
                 "vless://uu%2Bid@Host.Example:443?security=reality&pbk=PK&sid=01&sni=s.example&flow=xtls-rprx-vision&type=tcp&fp=chrome#%F0%9F%87%A9%F0%9F%87%AA%20Berlin",
                 "🇩🇪 Berlin",
                 R"({"protocol":"vless","settings":{"vnext":[{"address":"host.example","port":443,"users":[{"id":"uu+id","encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"s.example","fingerprint":"chrome","publicKey":"PK","shortId":"01"}}})"},
        LinkCase{"vless default name, ipv6 host, explicit encryption",
                 "VLESS://id@[2001:DB8::1]:8443?encryption=aes", "vless 2001:db8::1:8443",
                 R"({"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1","port":8443,"users":[{"id":"id","encryption":"aes"}]}]},"streamSettings":{"network":"tcp","security":"none"}})"},
        LinkCase{"query is form data; later key wins; bare key is empty",
                 "vless://id@h:1?type=ws&path=%2Fa+b&path=%2Fc+d&host#n", "n",
                 R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"id","encryption":"none"}]}]},"streamSettings":{"network":"ws","security":"none","wsSettings":{"path":"/c d","host":""}}})"},
        LinkCase{"fragment with bad escape is kept as written", "vless://id@h:1#50%25%zz", "50%25%zz", ""},
        LinkCase{"fragment that is not UTF-8 is kept as written", "vless://id@h:1#%FF%FE", "%FF%FE", ""},
        LinkCase{"vless without port", "vless://id@host.example", "", ""},
        LinkCase{"vless with empty host", "vless://id@:443", "", ""},
        LinkCase{"vless with a port that is not a number", "vless://id@h:44x3", "", ""},
        LinkCase{"vless with a port out of range", "vless://id@h:70000", "", ""},
        LinkCase{"vless with a bad host character", "vless://id@h<o>st:443", "", ""},
        LinkCase{"vless with reality and no pbk", "vless://id@h:1?security=reality", "", ""},
        LinkCase{"vless with unsupported transport", "vless://id@h:1?type=kcp", "", ""},
        LinkCase{"trojan defaults to tls with default name", "trojan://p%40ss@t.example:443", "trojan t.example:443",
                 R"({"protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,"password":"p@ss"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{}}})"},
        LinkCase{"trojan with security none has no tlsSettings", "trojan://pw@t:1?security=none&sni=x", "trojan t:1",
                 R"({"protocol":"trojan","settings":{"servers":[{"address":"t","port":1,"password":"pw"}]},"streamSettings":{"network":"tcp","security":"none"}})"},
        LinkCase{"trojan password keeps plus, colon and raw at-sign", "trojan://a+b:c@d@t:2", "trojan t:2",
                 R"({"protocol":"trojan","settings":{"servers":[{"address":"t","port":2,"password":"a+b:c@d"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{}}})"},
        LinkCase{"trojan without port", "trojan://pw@t", "", ""},
        LinkCase{"vmess full", "vmess://" + kVmessFull, "VM",
                 R"({"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":8443,"users":[{"id":"uid","security":"aes-128-gcm"}]}]},"streamSettings":{"network":"grpc","security":"tls","tlsSettings":{"serverName":"s","fingerprint":"chrome","alpn":["h2"]},"grpcSettings":{"serviceName":"svc","multiMode":false}}})"},
        LinkCase{"vmess numeric port, TLS upper case is none, no ps",
                 "VMESS://" + b64(R"({"add":"1.2.3.4","port":443,"id":"u","tls":"TLS","net":"ws","path":"/p","ps":""})"),
                 "vmess 1.2.3.4:443",
                 R"({"protocol":"vmess","settings":{"vnext":[{"address":"1.2.3.4","port":443,"users":[{"id":"u","security":"auto"}]}]},"streamSettings":{"network":"ws","security":"none","wsSettings":{"path":"/p"}}})"},
        LinkCase{"vmess url-safe unpadded base64",
                 "vmess://" + [] {
                   std::string s = b64(R"({"add":"a","port":"1","id":"u","ps":"?>?"})");
                   for (auto& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
                   while (!s.empty() && s.back() == '=') s.pop_back();
                   return s;
                 }(),
                 "?>?", ""},
        LinkCase{"vmess empty port", "vmess://" + b64(R"({"add":"a","port":"","id":"u"})"), "", ""},
        LinkCase{"vmess port not a number", "vmess://" + b64(R"({"add":"a","port":"x1","id":"u"})"), "", ""},
        LinkCase{"vmess float port", "vmess://" + b64(R"({"add":"a","port":443.0,"id":"u"})"), "", ""},
        LinkCase{"vmess without id", "vmess://" + b64(R"({"add":"a","port":1})"), "", ""},
        LinkCase{"vmess json list", "vmess://" + b64(R"([1])"), "", ""},
        LinkCase{"vmess not base64", "vmess://@@@", "", ""},
        LinkCase{"ss sip002 plain credentials with colon in password",
                 "ss://chacha20-ietf-poly1305:pa%3Ass:w@1.2.3.4:8388#Tokyo", "Tokyo",
                 R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"1.2.3.4","port":8388,"method":"chacha20-ietf-poly1305","password":"pa:ss:w"}]},"streamSettings":{"network":"tcp"}})"},
        LinkCase{"ss sip002 unpadded url-safe base64 credentials",
                 "ss://YWVzLTI1Ni1nY206cD8-cA@h.example:1", "shadowsocks h.example:1",
                 R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"h.example","port":1,"method":"aes-256-gcm","password":"p?>p"}]},"streamSettings":{"network":"tcp"}})"},
        LinkCase{"ss legacy with discarded plugin query",
                 "ss://" + b64("aes-128-gcm:secret@5.6.7.8:990") + "?plugin=obfs-local#Legacy", "Legacy",
                 R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"5.6.7.8","port":990,"method":"aes-128-gcm","password":"secret"}]},"streamSettings":{"network":"tcp"}})"},
        LinkCase{"ss sip002 plugin is refused", "ss://YWVzLTEyOC1nY206cA@h:1?plugin=v2ray", "", ""},
        LinkCase{"ss legacy not base64", "ss://%%%", "", ""},
        LinkCase{"ss credentials neither plain nor base64", "ss://not*base64@h:1", "", ""},
        LinkCase{"ss empty method", "ss://:pw@h:1", "", ""},
        LinkCase{"ss base64 credentials without colon", "ss://" + b64("nocolon") + "@h:1", "", ""},
        LinkCase{"hy2 full", "hy2://us%3Aer:pw@H.Example:443?sni=s&obfs=none&pinSHA256=AA:BB&pcs=CC&mport=20000-30000#Hy",
                 "Hy",
                 R"({"protocol":"hysteria","settings":{"version":2,"address":"h.example","port":443},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"s","alpn":["h3"],"pinnedPeerCertSha256":"aabb"},"hysteriaSettings":{"version":2,"auth":"us:er:pw"},"finalmask":{"quicParams":{"udpHop":{"ports":"20000-30000","interval":"30"}}}}})"},
        LinkCase{"hysteria2 minimal uses host as server name and pcs as pin",
                 "hysteria2://a@h:1?pcs=DE:AD", "hysteria h:1",
                 R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"h","alpn":["h3"],"pinnedPeerCertSha256":"dead"},"hysteriaSettings":{"version":2,"auth":"a"}}})"},
        LinkCase{"hy2 salamander obfs is refused", "hy2://a@h:1?obfs=salamander", "", ""},
        LinkCase{"mixed-case hy2 scheme", "Hy2://a@h:1", "hysteria h:1", ""},
        LinkCase{"query piece starting with = is ignored; bad escape stays literal",
                 "vless://id@h:1?=tls&path=%zz&type=ws", "vless h:1",
                 R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"id","encryption":"none"}]}]},"streamSettings":{"network":"ws","security":"none","wsSettings":{"path":"%zz"}}})"},
        LinkCase{"query escape that is not UTF-8", "vless://id@h:1?path=%FF", "", ""},
        LinkCase{"vmess hexadecimal port", "vmess://" + b64(R"({"add":"a","port":"0x1bb","id":"u"})"), "", ""},
        LinkCase{"unknown scheme", "http://a@h:1", "", ""},
        LinkCase{"starts with separator", "://a@h:1", "", ""}));

TEST(ProfilesFromLinks, ReadsLinesAndBase64Bodies) {
  const std::string plain = "vless://a@h:1#One\r\n\r\n  trojan://p@t:2#Two  \rjunk\nss://YWVzLTEyOC1nY206cA@h:3#Three";
  auto list = profilesFromLinks(plain);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "One");
  EXPECT_EQ(list[1].name, "Two");
  EXPECT_EQ(*list[1].link, "trojan://p@t:2#Two") << "links are kept after line trimming";
  EXPECT_EQ(list[2].name, "Three");

  // A Base64 body wrapped over several lines, with a byte-order mark and blanks around it.
  std::string encoded = b64("vless://a@h:1#One\nvless://a@h:1#One\n");
  std::string wrapped = "\xEF\xBB\xBF " + encoded.substr(0, 10) + "\n" + encoded.substr(10, 7) + "\r\n" + encoded.substr(17) + "\n";
  auto decoded = profilesFromLinks(wrapped);
  ASSERT_EQ(decoded.size(), 2u) << "duplicates are kept";
  EXPECT_EQ(decoded[0].name, decoded[1].name);

  // With "://" anywhere the text is read as lines, so Base64 lines give nothing.
  EXPECT_EQ(profilesFromLinks(encoded + "\nvless://a@h:1").size(), 1u);
  EXPECT_TRUE(profilesFromLinks("").empty());
  EXPECT_TRUE(profilesFromLinks("not base64 at all!").empty());
}

TEST(Profile, NoticeAndBalancerPredicates) {
  auto p = [](const char* json) { return Profile{"x", Json::parse(json), std::nullopt}; };
  EXPECT_TRUE(p(R"({"outbounds":[{"protocol":"freedom"},{"protocol":"blackhole"},{"protocol":"dns"},3]})").isNotice());
  EXPECT_TRUE(p(R"({})").isNotice());
  EXPECT_FALSE(p(R"({"outbounds":[{"protocol":"freedom"},{"protocol":"vless"}]})").isNotice());
  EXPECT_FALSE(p(R"({"outbounds":[{"tag":"no protocol"}]})").isNotice());
  EXPECT_TRUE(p(R"({"routing":{"balancers":[{"tag":"b"}]}})").isBalancer());
  EXPECT_FALSE(p(R"({"routing":{"balancers":[]}})").isBalancer());
  EXPECT_FALSE(p(R"({"routing":[]})").isBalancer());
}

TEST(LenientBase64, AcceptsBothAlphabetsAndMissingPadding) {
  EXPECT_EQ(decodeBase64Text(" YQ "), "a");
  EXPECT_EQ(decodeBase64Text("YWI"), "ab");
  EXPECT_EQ(decodeBase64Text("YWI="), "ab");
  EXPECT_EQ(decodeBase64Text("-_8"), decodeBase64Text("+/8="));
  EXPECT_FALSE(decodeBase64Text("Y"));       // one leftover character cannot be Base64
  EXPECT_FALSE(decodeBase64Text("YQ==YQ"));  // padding only at the end
  EXPECT_FALSE(decodeBase64Text("/w"));      // 0xFF is not UTF-8
  EXPECT_EQ(decodeBase64Text(""), "");
}

}  // namespace
