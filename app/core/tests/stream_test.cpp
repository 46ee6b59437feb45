#include <gtest/gtest.h>

#include "korvid/appcore/outbound.h"

using namespace korvid::appcore;

namespace {

struct StreamCase {
  const char* what;
  StreamParams params;
  const char* expected;  // compact JSON, or the failure message when `fails`
  bool fails = false;
};

// Names the case in test listings instead of the bytes of the struct.
void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << c.what;
}

class StreamSettings : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamSettings, BuildsExactObject) {
  const auto& c = GetParam();
  auto result = streamSettings(c.params);
  if (c.fails) {
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.expected) << c.what;
  } else {
    ASSERT_TRUE(result) << c.what << ": " << result.error().message;
    EXPECT_EQ(result->dump(), c.expected) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StreamSettings,
    ::testing::Values(
        StreamCase{"no keys", {}, R"({"network":"tcp","security":"none"})"},
        StreamCase{"raw is tcp", {{"type", "raw"}}, R"({"network":"tcp","security":"none"})"},
        StreamCase{"splithttp is xhttp",
                   {{"type", "splithttp"}},
                   R"({"network":"xhttp","security":"none","xhttpSettings":{"path":"/","mode":"auto"}})"},
        StreamCase{"tls takes host as server name",
                   {{"security", "tls"}, {"host", "h.example"}},
                   R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"h.example"}})"},
        StreamCase{"tls with neither sni nor host",
                   {{"security", "tls"}},
                   R"({"network":"tcp","security":"tls","tlsSettings":{}})"},
        StreamCase{"empty sni counts as present",
                   {{"security", "tls"}, {"sni", ""}, {"host", "h"}},
                   R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":""}})"},
        StreamCase{
            "tls full order",
            {{"security", "tls"}, {"pcs", "AB:CD:EF"}, {"alpn", "h2,,http/1.1, x"}, {"fp", "firefox"}, {"sni", "s"}},
            R"({"network":"tcp","security":"tls","tlsSettings":{"serverName":"s","fingerprint":"firefox","alpn":["h2","http/1.1"," x"],"pinnedPeerCertSha256":"abcdef"}})"},
        StreamCase{"empty alpn is an empty list",
                   {{"security", "tls"}, {"alpn", ""}},
                   R"({"network":"tcp","security":"tls","tlsSettings":{"alpn":[]}})"},
        StreamCase{
            "reality defaults ignore host",
            {{"security", "reality"}, {"host", "h"}, {"pbk", "KEY"}, {"alpn", "h2"}, {"pcs", "AA"}},
            R"({"network":"tcp","security":"reality","realitySettings":{"serverName":"","fingerprint":"chrome","publicKey":"KEY","shortId":""}})"},
        StreamCase{
            "reality full",
            {{"security", "reality"}, {"sni", "s"}, {"fp", "ios"}, {"pbk", "K"}, {"sid", "ab"}, {"spx", "/x"}},
            R"({"network":"tcp","security":"reality","realitySettings":{"serverName":"s","fingerprint":"ios","publicKey":"K","shortId":"ab","spiderX":"/x"}})"},
        StreamCase{"reality without pbk", {{"security", "reality"}}, "reality: pbk", true},
        StreamCase{"upper-case TLS", {{"security", "TLS"}}, "security TLS", true},
        StreamCase{"unknown network", {{"type", "kcp"}}, "network kcp", true},
        StreamCase{"security checked before network", {{"type", "quic"}, {"security", "xtls"}}, "security xtls", true},
        StreamCase{
            "tcp http header without host",
            {{"headerType", "http"}},
            R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http","request":{"path":["/"],"headers":{"Host":[]}}}}})"},
        StreamCase{
            "tcp http header with host and path",
            {{"type", "tcp"}, {"headerType", "http"}, {"host", "a.b"}, {"path", "/p"}},
            R"({"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http","request":{"path":["/p"],"headers":{"Host":["a.b"]}}}}})"},
        StreamCase{"tcp other header type", {{"headerType", "none"}}, R"({"network":"tcp","security":"none"})"},
        StreamCase{
            "ws default path", {{"type", "ws"}}, R"({"network":"ws","security":"none","wsSettings":{"path":"/"}})"},
        StreamCase{"ws with host",
                   {{"type", "ws"}, {"host", "h"}, {"path", "/w"}},
                   R"({"network":"ws","security":"none","wsSettings":{"path":"/w","host":"h"}})"},
        StreamCase{"httpupgrade",
                   {{"type", "httpupgrade"}, {"host", "h"}},
                   R"({"network":"httpupgrade","security":"none","httpupgradeSettings":{"path":"/","host":"h"}})"},
        StreamCase{
            "xhttp mode",
            {{"type", "xhttp"}, {"mode", "packet-up"}, {"host", "h"}},
            R"({"network":"xhttp","security":"none","xhttpSettings":{"path":"/","host":"h","mode":"packet-up"}})"},
        StreamCase{"grpc defaults",
                   {{"type", "grpc"}},
                   R"({"network":"grpc","security":"none","grpcSettings":{"serviceName":"","multiMode":false}})"},
        StreamCase{"grpc multi",
                   {{"type", "grpc"}, {"mode", "multi"}, {"serviceName", "svc"}},
                   R"({"network":"grpc","security":"none","grpcSettings":{"serviceName":"svc","multiMode":true}})"}));

TEST(ClientConfig, WrapsOutboundInFixedDocument) {
  Json outbound = Json::parse(
      R"({"protocol":"vless","settings":{"vnext":[{"address":"a","port":1}]},"streamSettings":{"network":"tcp","security":"none"}})");
  Json doc = clientConfig(outbound, "Name");
  EXPECT_EQ(
      doc.dump(),
      R"({"remarks":"Name","dns":{"queryStrategy":"UseIPv4","servers":["1.1.1.1","1.0.0.1"]},)"
      R"("inbounds":[{"tag":"socks","listen":"127.0.0.1","port":10808,"protocol":"socks","settings":{"udp":true},)"
      R"("sniffing":{"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false}}],)"
      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"a","port":1}]},"streamSettings":{"network":"tcp","security":"none"},"tag":"proxy"},)"
      R"({"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],)"
      R"("routing":{"domainStrategy":"IPOnDemand","rules":[{"type":"field","ip":["::/0"],"outboundTag":"block"},)"
      R"({"type":"field","domain":["geosite:category-bank-ru","geosite:category-gov-ru"],"outboundTag":"direct"},)"
      R"({"type":"field","ip":["geoip:private","geoip:ru"],"outboundTag":"direct"},)"
      R"({"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})");
  EXPECT_FALSE(outbound.contains("tag")) << "the given outbound must not change";
}

TEST(Address, FirstServerOfEachShape) {
  EXPECT_EQ(
      outboundAddress(Json::parse(R"({"settings":{"vnext":[{"address":"a","port":1},{"address":"b","port":2}]}})")),
      "a:1");
  EXPECT_EQ(outboundAddress(Json::parse(R"({"settings":{"servers":[{"address":"c","port":3}]}})")), "c:3");
  EXPECT_EQ(outboundAddress(Json::parse(R"({"settings":{"version":2,"address":"2001:db8::1","port":443}})")),
            "2001:db8::1:443");
}

}  // namespace
