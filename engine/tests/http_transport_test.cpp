// gRPC and XHTTP under every protocol that runs over a stream: the engine
// against real HTTP/2 stacks (grpcio) and our own loopback servers, with
// v2ray behind them as the protocol's server.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "interop_fixture.h"
#include "loopback_peer.h"
#include "servers/xhttp_peer.h"
#include "socks_front.h"

namespace {

using namespace interop;
using nlohmann::json;

// The user id that Backend's v2ray accepts and outboundFor sends, for both vless and vmess; the
// two sides must agree.
constexpr const char* kUuid = "6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90";

// The port a test server printed as "listening PORT" in its log; 0 when it
// did not within the limit (it crashed, or never came up).
std::uint16_t listeningPort(const std::string& log, const Process& p) {
  // Reopens the log on each pass and scans it from the start, so it needs no memory of how far it
  // had read. Testing p.running() ends the wait early when the process dies.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until && p.running()) {
    std::ifstream in(log);
    std::string word;
    unsigned port = 0;
    while (in >> word) {
      if (word == "listening" && in >> port) return static_cast<std::uint16_t>(port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A large echo, four tunnels at once (sharing connections where the
// transport does) and a datagram, all intact.
void carriesTraffic(const Engine& engine, const Echo& echo) {
  // Compared with EXPECT_TRUE and ==, here and for the threads through a counter, so that a
  // mismatch does not print hundreds of kilobytes. XhttpInterop counts on this function opening at
  // least six tunnels: one large, four parallel, one for UDP.
  std::string data = payload(300 * 1000 + 17);
  EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
  std::vector<std::thread> many;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. It gives each
    // tunnel its own length, 40000 to 40003 bytes, so an answer delivered to the wrong tunnel
    // cannot match.
    many.emplace_back([&, i] {
      std::string d = payload(40000 + static_cast<std::size_t>(i));
      if (tcpRoundTrip(engine.socksPort, echo.tcpPort, d) == d) ++good;
    });
  }
  for (auto& t : many) t.join();
  EXPECT_EQ(good.load(), 4);
  EXPECT_EQ(udpRoundTrip(engine.socksPort, echo.udpPort, "one datagram"), "one datagram");
}

// A tunnel the server refuses: the engine must close the client's
// connection (EOF or reset) rather than leave it hanging until the idle
// timeout. False when it is still open after the deadline.
bool refusedAndClosed(std::uint16_t socksPort, std::uint16_t destPort) {
  int fd = socksConnect(socksPort, destPort, 20);
  if (fd < 0) return true;  // refused before the SOCKS answer: closed too
  writeAll(fd, "hello");
  char buf[64];
  ssize_t n = 0;
  std::string got;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  // errno is read before ::close, which could overwrite it. A read that ends in any other error,
  // such as a timeout, counts as still open. Bytes that came back also make the result false,
  // since a refused tunnel has nothing to deliver.
  bool closed = n == 0 || errno == ECONNRESET;
  ::close(fd);
  return closed && got.empty();
}

// v2ray serving `protocol` over plain TCP: the HTTP layer in front of it is
// the test server's.
struct Backend {
  // Writes a config for one protocol and starts v2ray with it. The outcome is left in `up`,
  // because gtest's ASSERT macros cannot be used in a constructor; each test asserts it before
  // going on.
  Backend(const std::string& protocol, const Scratch& scratch) {
    port = freePort();
    json settings;
    if (protocol == "vless") settings = {{"clients", json::array({{{"id", kUuid}}})}, {"decryption", "none"}};
    if (protocol == "vmess") settings = {{"clients", json::array({{{"id", kUuid}, {"alterId", 0}}})}};
    if (protocol == "trojan") settings = {{"clients", json::array({{{"password", "v2-secret"}}})}};
    json cfg = {{"log", {{"loglevel", "warning"}}},
                {"inbounds", json::array({{{"listen", "127.0.0.1"},
                                           {"port", port},
                                           {"protocol", protocol},
                                           {"settings", settings},
                                           {"streamSettings", {{"network", "tcp"}}}}})},
                {"outbounds", json::array({{{"protocol", "freedom"}}})}};
    server = std::make_unique<Process>(
        std::vector<std::string>{"v2ray", "-config", scratch.write("v2ray-" + protocol + ".json", cfg.dump())},
        scratch.dir + "/v2ray-" + protocol + ".log");
    up = waitTcp(port);
  }
  std::uint16_t port = 0;
  bool up = false;
  std::unique_ptr<Process> server;
};

// The engine's side of the credentials in Backend. `port` is that of the gRPC or XHTTP server in
// front, not v2ray's own. Any protocol other than vless and vmess is given trojan's `servers`
// form. json::array is spelled out because nlohmann would turn a braced list of pairs into an
// object.
json outboundFor(const std::string& protocol, std::uint16_t port, json stream) {
  json settings;
  if (protocol == "vless") {
    settings = {{"vnext", json::array({{{"address", "127.0.0.1"},
                                        {"port", port},
                                        {"users", json::array({{{"id", kUuid}, {"encryption", "none"}}})}}})}};
  } else if (protocol == "vmess") {
    settings = {{"vnext", json::array({{{"address", "127.0.0.1"},
                                        {"port", port},
                                        {"users", json::array({{{"id", kUuid}, {"alterId", 0}}})}}})}};
  } else {
    settings = {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", port}, {"password", "v2-secret"}}})}};
  }
  return {{"protocol", protocol}, {"settings", settings}, {"streamSettings", stream}};
}

// The tests call makeCert before this, so that the pin belongs to the certificate their server
// presents.
json tlsPart(const Scratch& scratch) {
  return {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}};
}

// --- gRPC against grpcio ---

struct GrpcCase {
  std::string protocol;
  bool tls;
  bool multi;
  std::string fingerprint = "";  // a browser's hello through our own TLS client
  std::string name() const {
    return protocol + (tls ? "_tls" : "_h2c") + (multi ? "_multi" : "") +
           (fingerprint.empty() ? "" : "_" + fingerprint);
  }
};

// gtest finds this by argument-dependent lookup and prints the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const GrpcCase& c, std::ostream* os) {
  *os << c.name();
}

class GrpcInterop : public ::testing::TestWithParam<GrpcCase> {};

TEST_P(GrpcInterop, EveryProtocolOverGrpcio) {
  const GrpcCase& c = GetParam();
  Scratch scratch;
  ASSERT_TRUE(scratch.makeCert());
  Echo echo;
  Backend backend(c.protocol, scratch);
  ASSERT_TRUE(backend.up);
  std::vector<std::string> argv = {"/usr/bin/python3", KORVID_ENGINE_TESTS_DIR "/servers/grpc_peer.py",
                                   "--service",        "korvid.Tunnel",
                                   "--backend",        "127.0.0.1:" + std::to_string(backend.port)};
  if (c.tls) argv.insert(argv.end(), {"--cert", scratch.dir + "/cert.pem", "--key", scratch.dir + "/key.pem"});
  std::string log = scratch.dir + "/grpc.log";
  Process grpc(argv, log);
  std::uint16_t port = listeningPort(log, grpc);
  ASSERT_NE(port, 0) << "the gRPC server did not start";

  json stream = {{"network", "grpc"}, {"grpcSettings", {{"serviceName", "korvid.Tunnel"}, {"multiMode", c.multi}}}};
  if (c.tls) {
    stream["security"] = "tls";
    stream["tlsSettings"] = tlsPart(scratch);
    if (!c.fingerprint.empty()) stream["tlsSettings"]["fingerprint"] = c.fingerprint;
  }
  Engine engine(outboundFor(c.protocol, port, stream));
  ASSERT_EQ(engine.error, "");
  carriesTraffic(engine, echo);

  // Another service name is no method of the server's: status 12, no tunnel.
  stream["grpcSettings"]["serviceName"] = "other";
  Engine wrong(outboundFor(c.protocol, port, stream));
  ASSERT_EQ(wrong.error, "");
  EXPECT_TRUE(refusedAndClosed(wrong.socksPort, echo.tcpPort));
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "still served"), "still served");
}

std::vector<GrpcCase> grpcCases() {
  std::vector<GrpcCase> out;
  for (const char* p : {"vless", "vmess", "trojan"}) {
    out.push_back({p, false, false});
    out.push_back({p, true, false});
  }
  out.push_back({"vless", true, true});
  out.push_back({"vmess", false, true});
  out.push_back({"vless", true, false, "chrome"});
  out.push_back({"trojan", true, true, "firefox"});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, GrpcInterop, ::testing::ValuesIn(grpcCases()),
                         [](const auto& info) { return info.param.name(); });

// --- XHTTP against our own server ---

struct XhttpCase {
  std::string protocol;
  std::string mode;
  std::string http;  // "h1" (cleartext), "h1tls" (TLS with ALPN http/1.1), "h2" (TLS)
  std::string fingerprint = "";
  std::string name() const {
    std::string n = protocol + "_" + mode + "_" + http + (fingerprint.empty() ? "" : "_" + fingerprint);
    for (auto& ch : n) {
      if (ch == '-') ch = '_';
    }
    return n;
  }
};

void PrintTo(const XhttpCase& c, std::ostream* os) {
  *os << c.name();
}

json xhttpStream(const std::string& http, const Scratch& scratch, json settings, const std::string& fingerprint = "") {
  json stream = {{"network", "xhttp"}, {"xhttpSettings", settings}};
  if (http != "h1") {
    stream["security"] = "tls";
    stream["tlsSettings"] = tlsPart(scratch);
    if (http == "h1tls") stream["tlsSettings"]["alpn"] = json::array({"http/1.1"});
    if (!fingerprint.empty()) stream["tlsSettings"]["fingerprint"] = fingerprint;
  }
  return stream;
}

// Certificate and key stay empty for "h1"; for the other two they are the files whose pin tlsPart
// hands to the engine. The path has its trailing slash here, though the interop test configures
// the engine with "/tunnel", so the engine has to add it.
xhttp_peer::Options xhttpOptions(const std::string& http, const Scratch& scratch) {
  xhttp_peer::Options o;
  o.path = "/tunnel/";
  if (http != "h1") {
    o.certPem = loopback::readAll(scratch.dir + "/cert.pem");
    o.keyPem = loopback::readAll(scratch.dir + "/key.pem");
  }
  return o;
}

class XhttpInterop : public ::testing::TestWithParam<XhttpCase> {};

TEST_P(XhttpInterop, EveryModeCarriesTheProtocol) {
  const XhttpCase& c = GetParam();
  Scratch scratch;
  ASSERT_TRUE(scratch.makeCert());
  Echo echo;
  Backend backend(c.protocol, scratch);
  ASSERT_TRUE(backend.up);
  auto options = xhttpOptions(c.http, scratch);
  options.backend = "127.0.0.1:" + std::to_string(backend.port);
  options.host = "cdn.test";
  xhttp_peer::Server server(options);
  std::uint16_t port = server.start();
  ASSERT_NE(port, 0);

  json settings = {{"path", "/tunnel"}, {"host", "cdn.test"}, {"mode", c.mode}};
  Engine engine(outboundFor(c.protocol, port, xhttpStream(c.http, scratch, settings, c.fingerprint)));
  ASSERT_EQ(engine.error, "");
  carriesTraffic(engine, echo);

  auto stats = server.stats();
  EXPECT_GE(stats.sessions, 6);
  if (c.http == "h2") {
    EXPECT_EQ(stats.h1Connections, 0);
    EXPECT_LE(stats.h2Connections, 3);  // tunnels share the default three connections
  } else {
    EXPECT_EQ(stats.h2Connections, 0);
  }
  if (c.mode == "packet-up") {
    EXPECT_FALSE(stats.postsPerSession.empty());
  }
  auto last = server.lastRequest();
  std::string referer = last.header("referer");
  auto padding = referer.find("?x_padding=");
  ASSERT_NE(padding, std::string::npos) << referer;
  EXPECT_EQ(referer.substr(0, padding), std::string(c.http == "h1" ? "http" : "https") + "://cdn.test/tunnel/");
  EXPECT_FALSE(last.header("user-agent").empty());
}

std::vector<XhttpCase> xhttpCases() {
  std::vector<XhttpCase> out;
  for (const char* mode : {"packet-up", "stream-up", "stream-one"}) {
    for (const char* http : {"h1", "h2"}) out.push_back({"vless", mode, http});
  }
  out.push_back({"vless", "auto", "h1tls"});
  out.push_back({"vmess", "packet-up", "h2"});
  out.push_back({"vmess", "stream-one", "h1"});
  out.push_back({"trojan", "stream-up", "h2"});
  out.push_back({"trojan", "packet-up", "h1"});
  out.push_back({"vless", "stream-up", "h2", "chrome"});
  out.push_back({"vless", "auto", "h1tls", "firefox"});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, XhttpInterop, ::testing::ValuesIn(xhttpCases()),
                         [](const auto& info) { return info.param.name(); });

// What the server refuses ends the tunnel; tiny download pieces, uploads
// over several POSTs and connection limits all arrive intact.
TEST(XhttpTransport, RefusalsTinyChunksAndConnectionLimits) {
  Scratch scratch;
  ASSERT_TRUE(scratch.makeCert());
  Echo echo;
  Backend backend("vless", scratch);
  ASSERT_TRUE(backend.up);
  for (const char* http : {"h1", "h2"}) {
    SCOPED_TRACE(http);
    auto options = xhttpOptions(http, scratch);
    options.backend = "127.0.0.1:" + std::to_string(backend.port);
    options.downloadChunk = 1;
    // Fixes the server to one mode, which the stream-one and stream-up engines further down depend
    // on for their refusal.
    options.pinnedMode = xhttp_peer::Mode::packetUp;
    // Above the 4000 bytes the engine is told to put in a POST, so an engine that ignored its own
    // limit could go over the server's.
    options.maxPostBytes = 5000;
    xhttp_peer::Server server(options);
    std::uint16_t port = server.start();
    ASSERT_NE(port, 0);
    // Small POSTs and one-byte download pieces; a request limit per
    // connection that makes HTTP/2 move on to new connections.
    json settings = {{"path", "/tunnel/"},
                     {"mode", "packet-up"},
                     {"scMaxEachPostBytes", 4000},
                     {"scMinPostsIntervalMs", 1},
                     {"xmux", {{"maxConcurrency", 1}, {"hMaxRequestTimes", 6}}}};
    Engine engine(outboundFor("vless", port, xhttpStream(http, scratch, settings)));
    ASSERT_EQ(engine.error, "");
    std::string data = payload(20000);
    EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "again"), "again");
    // Taken before the refused engines start, so the counts below come only from the tunnels that
    // worked.
    auto stats = server.stats();
    int most = 0;
    // The short "again" tunnels need few POSTs, so the largest count is the one that belongs to
    // the 20000-byte upload.
    for (const auto& [id, posts] : stats.postsPerSession) most = std::max(most, posts);
    EXPECT_GE(most, 5);  // 20000 bytes in POSTs of at most 4000
    if (std::string(http) == "h2") {
      // The large upload takes at least five POSTs and the three short tunnels at least one each.
      // That makes eight requests or more, which cannot fit on one connection limited to six.
      EXPECT_GE(stats.h2Connections, 2);
      for (int n : stats.requestsPerConnection) EXPECT_LE(n, 6);
    }

    // Path and server are the same as before and only the mode differs, so a refusal here is due
    // to the mode. The wrong-path engine below does the reverse: right mode, other path.
    for (const char* mode : {"stream-one", "stream-up"}) {
      json refused = {{"path", "/tunnel/"}, {"mode", mode}};
      Engine wrongMode(outboundFor("vless", port, xhttpStream(http, scratch, refused)));
      ASSERT_EQ(wrongMode.error, "");
      EXPECT_TRUE(refusedAndClosed(wrongMode.socksPort, echo.tcpPort)) << mode;
    }
    json elsewhere = {{"path", "/other/"}, {"mode", "packet-up"}};
    Engine wrongPath(outboundFor("vless", port, xhttpStream(http, scratch, elsewhere)));
    ASSERT_EQ(wrongPath.error, "");
    EXPECT_TRUE(refusedAndClosed(wrongPath.socksPort, echo.tcpPort));
  }
}

}  // namespace
