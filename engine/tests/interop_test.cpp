// The outbounds against Debian's own servers: ss-server, trojan and v2ray,
// each started per test on loopback and ended by its PID; a fingerprint's
// TLS client against OpenSSL's server, one that stops at TLS 1.2 included.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "coro_run.h"
#include "crypto/crypto.h"
#include "interop_fixture.h"
#include "loopback_peer.h"
#include "outbound/proxy_outbound.h"
#include "socks_front.h"
#include "transport/tls_stream.h"
#include "transport/ws_frame.h"

namespace {

using namespace interop;
using nlohmann::json;

// json::array is spelled out because nlohmann reads nested braces of pairs as an object, while
// "servers" has to be a list.
json ssOutbound(std::uint16_t port, const std::string& method, const std::string& password) {
  return {{"protocol", "shadowsocks"},
          {"settings",
           {{"servers",
             json::array({{{"address", "127.0.0.1"}, {"port", port}, {"method", method}, {"password", password}}})}}},
          {"streamSettings", {{"network", "tcp"}}}};
}

class ShadowsocksInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(ShadowsocksInterop, TcpAndUdpThroughSsServer) {
  // Declaration order matters: at the end the engines go first, then the server, then the echo,
  // whose destructor waits for its connections to close, and last the directory holding the log.
  Scratch scratch;
  Echo echo;
  std::uint16_t port = freePort();
  // Without -u, ss-server relays TCP only and the datagram checks below would get no answer.
  Process server(
      {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "s3cret-pass", "-m", GetParam(), "-u"},
      scratch.dir + "/ss.log");
  ASSERT_TRUE(waitTcp(port));
  Engine engine(ssOutbound(port, GetParam(), "s3cret-pass"));
  // A config the engine refuses stops the test here, instead of showing up later as a data
  // mismatch.
  ASSERT_EQ(engine.error, "");
  // Big enough for many chunks, with a size that is not a multiple of one.
  std::string data = payload(1 << 20 | 12345);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
  // The shift binds before the OR, which makes the size 1048576 + 12345 = 1060921.
  EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
  // A single byte has to get through by itself, without waiting for more data to fill a chunk.
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "x"), "x");
  EXPECT_EQ(udpRoundTrip(engine.socksPort, echo.udpPort, "datagram one"), "datagram one");
  std::string big = payload(1400);
  EXPECT_TRUE(udpRoundTrip(engine.socksPort, echo.udpPort, big) == big);

  // A wrong password gets nothing through, and the server still serves the
  // right one afterwards.
  Engine wrong(ssOutbound(port, GetParam(), "wrong-pass"));
  // The config is valid, so a wrong password is no load error; it shows only once traffic flows.
  ASSERT_EQ(wrong.error, "");
  // The server may hold the connection open instead of closing it, so the read gives up after 2
  // seconds. A refused connection and an empty or short answer all count as passing.
  EXPECT_NE(tcpRoundTrip(wrong.socksPort, echo.tcpPort, "hello", 2), "hello");
  // One try, because with no answer expected each further one would just add 2 seconds.
  EXPECT_EQ(udpRoundTrip(wrong.socksPort, echo.udpPort, "lost", 1), "");
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "again"), "again");
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksInterop,
                         ::testing::Values("aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                           "xchacha20-ietf-poly1305"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // aes-128-gcm is listed as aes_128_gcm.
                           std::string n = info.param;
                           for (auto& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

// --- trojan (Debian's trojan server) ---

json trojanOutbound(std::uint16_t port, const std::string& password, json tls) {
  // The TLS settings come from the caller, so the tests can change the pin while everything else
  // stays the same.
  return {
      {"protocol", "trojan"},
      {"settings", {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", port}, {"password", password}}})}}},
      {"streamSettings", {{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", std::move(tls)}}}};
}

// With a fingerprint the link runs our own TLS client; without, the library's.
class TrojanInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(TrojanInterop, PinnedCertificateCarriesTcpAndUdp) {
  const std::string fp = GetParam();
  // The TLS settings of one engine, the fingerprint added to each.
  auto tlsWith = [&fp](json tls) {
    if (!fp.empty()) tls["fingerprint"] = fp;
    return tls;
  };
  Scratch scratch;
  ASSERT_TRUE(scratch.makeCert());
  Echo echo;
  std::uint16_t port = freePort();
  // Whatever is not trojan goes to the fallback; nothing listens there, so a
  // wrong password ends in a closed connection.
  json cfg = {{"run_type", "server"},
              {"local_addr", "127.0.0.1"},
              {"local_port", port},
              {"remote_addr", "127.0.0.1"},
              {"remote_port", freePort()},
              {"password", json::array({"tr0jan-pass"})},
              {"log_level", 1},
              {"ssl", {{"cert", scratch.dir + "/cert.pem"}, {"key", scratch.dir + "/key.pem"}}}};
  Process server({"trojan", "-c", scratch.write("trojan.json", cfg.dump())}, scratch.dir + "/trojan.log");
  ASSERT_TRUE(waitTcp(port));

  json pinned = tlsWith({{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}});
  Engine engine(trojanOutbound(port, "tr0jan-pass", pinned));
  ASSERT_EQ(engine.error, "");
  std::string data = payload(1 << 20 | 777);
  EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "x"), "x");
  EXPECT_EQ(udpRoundTrip(engine.socksPort, echo.udpPort, "trojan datagram"), "trojan datagram");

  // A self-signed certificate is refused without a pin (it is in no trust
  // store), and so is a pin of another certificate.
  Engine unpinned(trojanOutbound(port, "tr0jan-pass", tlsWith({{"serverName", "test.local"}})));
  ASSERT_EQ(unpinned.error, "");
  EXPECT_NE(tcpRoundTrip(unpinned.socksPort, echo.tcpPort, "hello", 2), "hello");
  Engine otherPin(trojanOutbound(
      port, "tr0jan-pass", tlsWith({{"serverName", "test.local"}, {"pinnedPeerCertSha256", std::string(64, 'a')}})));
  ASSERT_EQ(otherPin.error, "");
  EXPECT_NE(tcpRoundTrip(otherPin.socksPort, echo.tcpPort, "hello", 2), "hello");

  Engine wrong(trojanOutbound(port, "wrong-pass", pinned));
  ASSERT_EQ(wrong.error, "");
  EXPECT_NE(tcpRoundTrip(wrong.socksPort, echo.tcpPort, "hello", 2), "hello");
  EXPECT_EQ(udpRoundTrip(wrong.socksPort, echo.udpPort, "lost", 1), "");
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "again"), "again");
  EXPECT_TRUE(server.running());
}

INSTANTIATE_TEST_SUITE_P(Fingerprints, TrojanInterop, ::testing::Values("", "chrome", "firefox"),
                         [](const auto& info) { return std::string(*info.param ? info.param : "library"); });

// --- v2ray: every protocol over every transport it shares with us ---

constexpr const char* kUuid = "6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90";
// A well-formed id that the server is not given, so the engine loads it and the refusal has to
// come from the server.
constexpr const char* kOtherUuid = "0c4f5e8a-9b2d-4e61-8a37-5d6c7b8e9f01";

struct V2rayCase {
  std::string protocol;   // vless, vmess, trojan, shadowsocks
  std::string transport;  // tcp, http (tcp with the http header), ws
  bool tls;
  std::string vmessSecurity = "auto";
  std::string fingerprint = "";  // with TLS: a browser's hello through our own TLS client
  std::string name() const {
    std::string n = protocol + "_" + transport + (tls ? "_tls" : "");
    if (vmessSecurity != "auto") n += "_" + vmessSecurity;
    if (!fingerprint.empty()) n += "_" + fingerprint;
    for (auto& c : n) {
      if (c == '-') c = '_';
    }
    return n;
  }
};

json streamFor(const V2rayCase& c, const Scratch& scratch, bool server) {
  json ss = {{"network", c.transport == "ws" ? "ws" : "tcp"}};
  if (c.transport == "ws") ss["wsSettings"] = {{"path", "/tunnel"}};
  if (c.transport == "http") {
    ss["tcpSettings"] = {{"header", {{"type", "http"}, {"request", {{"path", json::array({"/index.html"})}}}}}};
  }
  if (c.tls) {
    ss["security"] = "tls";
    if (server) {
      ss["tlsSettings"] = {{"certificates", json::array({{{"certificateFile", scratch.dir + "/cert.pem"},
                                                          {"keyFile", scratch.dir + "/key.pem"}}})}};
    } else {
      ss["tlsSettings"] = {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}};
      if (!c.fingerprint.empty()) ss["tlsSettings"]["fingerprint"] = c.fingerprint;
    }
  }
  return ss;
}

// One of the four conditions matches; a protocol outside them would leave the settings null, so a
// new one in the matrix needs its branch here and in engineOutbound.
json v2rayInbound(const V2rayCase& c, std::uint16_t port, const Scratch& scratch) {
  json settings;
  if (c.protocol == "vless") settings = {{"clients", json::array({{{"id", kUuid}}})}, {"decryption", "none"}};
  if (c.protocol == "vmess") settings = {{"clients", json::array({{{"id", kUuid}, {"alterId", 0}}})}};
  if (c.protocol == "trojan") settings = {{"clients", json::array({{{"password", "v2-secret"}}})}};
  if (c.protocol == "shadowsocks") {
    // The network list turns on UDP as well as TCP, which the datagram check needs. Method and
    // password must equal those in engineOutbound.
    settings = {{"method", "chacha20-ietf-poly1305"}, {"password", "v2-secret"}, {"network", "tcp,udp"}};
  }
  return {{"listen", "127.0.0.1"},
          {"port", port},
          {"protocol", c.protocol},
          {"settings", settings},
          {"streamSettings", streamFor(c, scratch, true)}};
}

// wrongSecret swaps both the password and the id. Each protocol uses one of them: vless and vmess
// the id, trojan and shadowsocks the password.
json engineOutbound(const V2rayCase& c, std::uint16_t port, const Scratch& scratch, bool wrongSecret) {
  std::string secret = wrongSecret ? "not-the-secret" : "v2-secret";
  std::string id = wrongSecret ? kOtherUuid : kUuid;
  json settings;
  if (c.protocol == "vless") {
    settings = {{"vnext", json::array({{{"address", "127.0.0.1"},
                                        {"port", port},
                                        {"users", json::array({{{"id", id}, {"encryption", "none"}}})}}})}};
  } else if (c.protocol == "vmess") {
    settings = {
        {"vnext",
         json::array({{{"address", "127.0.0.1"},
                       {"port", port},
                       {"users", json::array({{{"id", id}, {"alterId", 0}, {"security", c.vmessSecurity}}})}}})}};
  } else {
    json server = {{"address", "127.0.0.1"}, {"port", port}, {"password", secret}};
    // Trojan has no method to choose, so the key is added for shadowsocks alone.
    if (c.protocol == "shadowsocks") server["method"] = "chacha20-ietf-poly1305";
    settings = {{"servers", json::array({server})}};
  }
  return {{"protocol", c.protocol}, {"settings", settings}, {"streamSettings", streamFor(c, scratch, false)}};
}

// GoogleTest finds this by argument type and prints the case's name in its messages instead of the
// struct's raw bytes.
void PrintTo(const V2rayCase& c, std::ostream* os) {
  *os << c.name();
}

class V2rayInterop : public ::testing::TestWithParam<V2rayCase> {};

TEST_P(V2rayInterop, TcpAndUdp) {
  const V2rayCase& c = GetParam();
  Scratch scratch;
  // Made for the cases without TLS too, which keeps one path through the test; streamFor uses the
  // files only when tls is set.
  ASSERT_TRUE(scratch.makeCert());
  Echo echo;
  std::uint16_t port = freePort();
  // The freedom outbound connects straight to the address the client asked for, which is the echo
  // here.
  json cfg = {{"log", {{"loglevel", "warning"}}},
              {"inbounds", json::array({v2rayInbound(c, port, scratch)})},
              {"outbounds", json::array({{{"protocol", "freedom"}}})}};
  Process server({"v2ray", "-config", scratch.write("v2ray.json", cfg.dump())}, scratch.dir + "/v2ray.log");
  ASSERT_TRUE(waitTcp(port));

  Engine engine(engineOutbound(c, port, scratch, false));
  ASSERT_EQ(engine.error, "");
  // 300017 bytes is more than a 16-bit length can describe, so the data must cross in several
  // pieces whatever the transport.
  std::string data = payload(300 * 1000 + 17);
  EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "x"), "x");
  EXPECT_EQ(udpRoundTrip(engine.socksPort, echo.udpPort, "one datagram"), "one datagram");

  // Differs from the working engine in its secret alone, so a failure to connect cannot come from
  // the transport or from TLS.
  Engine wrong(engineOutbound(c, port, scratch, true));
  ASSERT_EQ(wrong.error, "");
  EXPECT_NE(tcpRoundTrip(wrong.socksPort, echo.tcpPort, "hello", 1), "hello");
  EXPECT_TRUE(server.running());
  EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "still served"), "still served");
}

std::vector<V2rayCase> v2rayCases() {
  std::vector<V2rayCase> out;
  for (const char* p : {"vless", "vmess", "trojan", "shadowsocks"}) {
    for (const char* t : {"tcp", "http", "ws"}) {
      for (bool tls : {false, true}) out.push_back({p, t, tls});
    }
  }
  for (const char* sec : {"aes-128-gcm", "chacha20-poly1305", "none", "zero"})
    out.push_back({"vmess", "tcp", false, sec});
  for (const char* fp : {"chrome", "firefox"}) {
    for (const char* p : {"vless", "trojan", "vmess"}) {
      for (const char* t : {"tcp", "ws"}) out.push_back({p, t, true, "auto", fp});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Matrix, V2rayInterop, ::testing::ValuesIn(v2rayCases()),
                         [](const auto& info) { return info.param.name(); });

// --- failed dials toward the server, counted apart from failures behind it ---

constexpr const char* kDialErrors = "outbound>>>proxy>>>dial>>>errors";

std::int64_t dialErrors(const Engine& e) {
  return e.instance->counter(kDialErrors).value_or(-1);
}

// A destination that refuses behind a working server is not the server's
// failure; a refused TLS handshake and a server that is gone are, once per dial.
TEST(DialErrors, CountTheServerNotTheDestination) {
  for (const V2rayCase& c : {V2rayCase{"vless", "tcp", true}, V2rayCase{"trojan", "tcp", true},
                             V2rayCase{"vmess", "ws", false}, V2rayCase{"shadowsocks", "tcp", false}}) {
    SCOPED_TRACE(c.name());
    Scratch scratch;
    ASSERT_TRUE(scratch.makeCert());
    Echo echo;
    std::uint16_t port = freePort();
    json cfg = {{"log", {{"loglevel", "warning"}}},
                {"inbounds", json::array({v2rayInbound(c, port, scratch)})},
                {"outbounds", json::array({{{"protocol", "freedom"}}})}};
    auto server =
        std::make_unique<Process>(std::vector<std::string>{"v2ray", "-config", scratch.write("v2ray.json", cfg.dump())},
                                  scratch.dir + "/v2ray.log");
    ASSERT_TRUE(waitTcp(port));
    Engine engine(engineOutbound(c, port, scratch, false));
    ASSERT_EQ(engine.error, "");
    EXPECT_EQ(tcpRoundTrip(engine.socksPort, echo.tcpPort, "x"), "x");
    EXPECT_NE(tcpRoundTrip(engine.socksPort, freePort(), "x", 2), "x");
    EXPECT_EQ(dialErrors(engine), 0);

    if (c.tls) {
      json other = engineOutbound(c, port, scratch, false);
      other["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"] = json::array({std::string(64, '0')});
      Engine mistrusted(other);
      ASSERT_EQ(mistrusted.error, "");
      EXPECT_NE(tcpRoundTrip(mistrusted.socksPort, echo.tcpPort, "x", 2), "x");
      EXPECT_EQ(dialErrors(mistrusted), 1);
    }

    server.reset();  // ended by its PID
    EXPECT_NE(tcpRoundTrip(engine.socksPort, echo.tcpPort, "x", 2), "x");
    EXPECT_EQ(dialErrors(engine), 1);
  }
}

// ss-server killed by its PID: its closed ports refuse both the stream and
// the datagram session, and each counts.
TEST(DialErrors, ShadowsocksServerKilled) {
  Scratch scratch;
  Echo echo;
  std::uint16_t port = freePort();
  const char* method = "aes-256-gcm";
  auto server =
      std::make_unique<Process>(std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port),
                                                         "-k", "s3cret-pass", "-m", method, "-u"},
                                scratch.dir + "/ss.log");
  ASSERT_TRUE(waitTcp(port));
  Engine engine(ssOutbound(port, method, "s3cret-pass"));
  ASSERT_EQ(engine.error, "");
  EXPECT_EQ(udpRoundTrip(engine.socksPort, echo.udpPort, "datagram"), "datagram");
  EXPECT_NE(tcpRoundTrip(engine.socksPort, freePort(), "x", 2), "x");
  EXPECT_EQ(dialErrors(engine), 0);
  server.reset();
  EXPECT_NE(tcpRoundTrip(engine.socksPort, echo.tcpPort, "x", 2), "x");
  EXPECT_EQ(dialErrors(engine), 1);

  // The datagram session learns of it from the kernel's refusal on its
  // socket, at its first receive, and says so instead of waiting.
  korvid::engine::outbound::ProxySettings ps;
  ps.protocol = "shadowsocks";
  ps.address = "127.0.0.1";
  ps.port = port;
  ps.method = method;
  ps.password = "s3cret-pass";
  ps.stream.network = "tcp";
  boost::asio::thread_pool pool(1);
  auto ob = korvid::engine::outbound::ProxyOutbound::create(ps, pool);
  ASSERT_TRUE(ob);
  korvid::engine::stats::Counter counted{0};
  ob->countDialErrorsIn(&counted);
  korvid::engine::testing::run([&]() -> korvid::engine::net::awaitable<void> {
    auto session = co_await ob->openUdp(korvid::Clock::now() + std::chrono::seconds(10));
    if (!session) throw std::runtime_error(session.error().message);
    const std::string host = "127.0.0.1";
    co_await (*session)->send(host, echo.udpPort, "lost");
    bool refused = false;
    try {
      co_await (*session)->receive();
    } catch (const boost::system::system_error& e) {
      refused = e.code() == boost::asio::error::connection_refused;
    }
    EXPECT_TRUE(refused);
    (*session)->close();
  });
  EXPECT_EQ(counted, 1);
}

// A server whose closed TCP port refuses but whose UDP port swallows datagrams
// (a dead server whose kernel's ICMP errors are rate-limited away): a name
// looked up through it ends on the refusal, not on its deadline, so a probe
// through a dead server fails as soon as its dial does.
TEST(DialErrors, ALookupThroughASilentServerEndsOnItsRefusal) {
  const std::uint16_t port = freePort(SOCK_DGRAM);
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  json proxy = ssOutbound(port, "aes-256-gcm", "s3cret-pass");
  proxy["tag"] = "proxy";
  // Routing that needs the name's addresses, and a name server reached through the proxy (on
  // loopback all the same, should anything send to it directly).
  const json cfg = {
      {"dns", {{"servers", json::array({"127.0.0.53"})}, {"queryStrategy", "UseIPv4"}}},
      {"outbounds", json::array({proxy, {{"tag", "direct"}, {"protocol", "freedom"}}})},
      {"routing",
       {{"domainStrategy", "IPIfNonMatch"},
        {"rules",
         json::array({{{"type", "field"}, {"ip", json::array({"10.0.0.0/8"})}, {"outboundTag", "direct"}}})}}}};
  auto made = korvid::engine::Instance::create(cfg.dump());
  ASSERT_TRUE(made) << made.error().message;
  auto& instance = **made;
  ASSERT_TRUE(instance.start());
  // Shorter than one attempt of the lookup: waiting on the datagram alone would end in a timeout.
  auto r =
      instance.dial(korvid::engine::Network::tcp, "probe.example", 80, korvid::Clock::now() + std::chrono::seconds(3));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().timeout) << r.error().message;
  EXPECT_GE(instance.counter(kDialErrors).value_or(0), 1);
  (void)instance.close();
  ::close(silent);
}

// --- httpupgrade and ws early data: no Debian server speaks them, so a small
// VLESS server on loopback stands in, checking what the client sends ---

struct HeadSeen {
  std::string requestLine, host, protocol;
};

// Plays both the proxy and the destination: it answers the upgrade, strips the VLESS request
// header and sends the remaining bytes straight back, without connecting to the address asked for.
// It serves one connection at a time on a single thread, and ws_ chooses between WebSocket frames
// and the raw stream.
class VlessUpgradeServer {
 public:
  explicit VlessUpgradeServer(bool websocket) : ws_(websocket) {
    port = freePort();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // Started last, once the socket is listening, so the port can be used as soon as the
    // constructor returns and needs no waitTcp.
    thread_ = std::thread([this] { serve(); });
  }
  // The join waits for the connection in progress, which ends when the client closes or stays
  // silent for 5 seconds. Destroy the engine first to keep this short.
  ~VlessUpgradeServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port = 0;
  HeadSeen seen;  // of the last connection, read after it ended
  // What the client packed into Sec-WebSocket-Protocol; left empty when no connection sends that
  // header.
  std::string earlyDecoded;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Bounds each read in handle, so a silent client cannot hold up the destructor's join for
      // good.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      handle(c);
      ::close(c);
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    // The leading line break ties the match to the start of a line, so a name inside another
    // header's value is not found. The 4 added below covers that break and the ": ". Names are
    // matched with exact case, and a missing header gives an empty string.
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }

  void handle(int c) {
    std::string in;
    char buf[65536];
    // One read may bring part of the head, or the head and the first stream bytes together, so it
    // collects until the blank line.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = in.find("\r\n\r\n") + 4;
    std::string head = in.substr(0, end);
    // What is left in `in` already belongs to the stream and is handled before the first read
    // below.
    in.erase(0, end);
    seen.requestLine = head.substr(0, head.find("\r\n"));
    seen.host = header(head, "Host");
    seen.protocol = header(head, "Sec-WebSocket-Protocol");
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    // Only a WebSocket handshake carries a key that the server must answer; httpupgrade stops at
    // the 101 itself.
    if (ws_)
      answer +=
          "Sec-WebSocket-Accept: " + korvid::engine::transport::wsAccept(header(head, "Sec-WebSocket-Key")) + "\r\n";
    // A WebSocket client expects the server to pick a subprotocol it offered, so the value goes
    // back unchanged even though it holds data.
    if (!seen.protocol.empty()) answer += "Sec-WebSocket-Protocol: " + seen.protocol + "\r\n";
    writeAll(c, answer + "\r\n");

    // The client's bytes: early data from the header first, then frames
    // (ws) or the raw stream (httpupgrade).
    std::string plain;
    if (!seen.protocol.empty()) {
      std::string b64 = seen.protocol;
      // The header uses the URL-safe alphabet without padding. Swapping two characters and filling
      // up to a multiple of four gives what the decoder takes: 26 characters get "==".
      for (auto& ch : b64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
      while (b64.size() % 4) b64 += '=';
      // The marker is 12 characters long, so a failed decode also fails the test's check for at
      // least 18 bytes.
      earlyDecoded = korvid::engine::crypto::base64Decode(b64).value_or("<bad base64>");
      plain = earlyDecoded;
    }
    // Set once the VLESS request header has been removed; from then on everything in `plain` is
    // payload to echo.
    bool answered = false;
    for (;;) {
      if (ws_) {
        // Unmask whole client frames from `in`.
        for (;;) {
          if (in.size() < 2) break;
          // Read as unsigned, so bytes from 0x80 up do not become negative in the length
          // arithmetic.
          auto b = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
          // The top bit of the second byte is the mask flag and the low seven are the length. 126
          // means that two length bytes follow and 127 that eight do: 0x01 0x2c after 126 is 300.
          std::size_t len = b(1) & 0x7f, at = 2;
          if (len == 126) {
            if (in.size() < 4) break;
            len = b(2) << 8 | b(3);
            at = 4;
          } else if (len == 127) {
            if (in.size() < 10) break;
            len = 0;
            for (int i = 2; i < 10; ++i) len = len << 8 | b(static_cast<std::size_t>(i));
            at = 10;
          }
          // Four mask bytes sit between the length and the payload. An incomplete frame stays in
          // `in` untouched and is parsed again from its start after the next read.
          if (in.size() < at + 4 + len) break;
          if ((b(0) & 0x0f) == 8) return;  // close
          // Each payload byte is XORed with one of the four mask bytes in turn; clients must mask,
          // servers must not.
          for (std::size_t i = 0; i < len; ++i) plain.push_back(static_cast<char>(in[at + 4 + i] ^ in[at + i % 4]));
          in.erase(0, at + 4 + len);
        }
      } else {
        plain += in;
        in.clear();
      }
      if (!answered) {
        // version | uuid | addons | command | port | address
        if (plain.size() < 18) goto more;
        // Byte 17 is the length of the addons; after them come one command byte and two port
        // bytes. With no addons the address type is at 18 + 0 + 3 = 21.
        std::size_t at = 18 + static_cast<unsigned char>(plain[17]) + 3;
        if (plain.size() < at + 1) goto more;
        unsigned char type = static_cast<unsigned char>(plain[at]);
        std::size_t need = at + 1 + (type == 1 ? 4 : type == 3 ? 16 : 1);
        // The name's length is added once its byte has arrived; until then `need` already exceeds
        // what is there and the loop reads on.
        if (type == 2 && plain.size() > at + 1) need += static_cast<unsigned char>(plain[at + 1]);
        if (plain.size() < need) goto more;
        plain.erase(0, need);
        answered = true;
        // The VLESS response header, version 0 and no addons, goes out once and before any
        // payload. The explicit size keeps the two NULs.
        if (!sendBack(c, std::string("\0\0", 2))) return;
      }
      if (!plain.empty()) {
        if (!sendBack(c, plain)) return;
        plain.clear();
      }
    // An incomplete request header lands here with `plain` kept whole, so parsing starts over with
    // more bytes. A closed connection and the 5-second timeout both end the handler.
    more:
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

  bool sendBack(int c, const std::string& data) {
    if (!ws_) return writeAll(c, data);
    // 0x82 marks a final binary frame. Its length byte has no mask bit, as server frames go
    // unmasked.
    std::string frame(1, '\x82');
    if (data.size() < 126) {
      frame.push_back(static_cast<char>(data.size()));
    } else if (data.size() < 65536) {
      // Lengths from 126 to 65535 take the marker 126 and two bytes, high byte first: 300 goes out
      // as 0x7e 0x01 0x2c. Longer data takes 127 and eight bytes.
      frame += {'\x7e', static_cast<char>(data.size() >> 8), static_cast<char>(data.size())};
    } else {
      frame.push_back('\x7f');
      for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>(data.size() >> (8 * i)));
    }
    return writeAll(c, frame + data);
  }

  bool ws_;
  int fd_ = -1;
  // Written by the destructor's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

json vlessTo(std::uint16_t port, json stream) {
  return {{"protocol", "vless"},
          {"settings",
           {{"vnext", json::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", json::array({{{"id", kUuid}, {"encryption", "none"}}})}}})}}},
          {"streamSettings", std::move(stream)}};
}

TEST(UpgradeTransports, HttpUpgradeAndWebSocketEarlyDataCarryVless) {
  // The server sends the data back itself, so this echo just supplies a destination port for the
  // SOCKS request.
  Echo echo;
  {
    VlessUpgradeServer server(false);
    // Declared after the server, so at the end of the block the engine goes first and its
    // connection is closed before the server waits for its handler.
    Engine engine(vlessTo(server.port, {{"network", "httpupgrade"},
                                        {"httpupgradeSettings", {{"path", "/up"}, {"host", "cdn.example"}}}}));
    ASSERT_EQ(engine.error, "");
    std::string data = payload(200 * 1000 + 3);
    EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
    EXPECT_EQ(server.seen.requestLine, "GET /up HTTP/1.1");
    EXPECT_EQ(server.seen.host, "cdn.example");
  }
  {
    VlessUpgradeServer server(true);
    // ed=2048 in the path asks the engine to put up to that many first bytes into the handshake.
    Engine engine(vlessTo(server.port, {{"network", "ws"}, {"wsSettings", {{"path", "/ws?ed=2048"}}}}));
    ASSERT_EQ(engine.error, "");
    std::string data = payload(200 * 1000 + 5);
    EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
    // The query that asks for early data is ours, not the server's; the
    // request header itself went in the handshake.
    EXPECT_EQ(server.seen.requestLine, "GET /ws HTTP/1.1");
    // With no host configured, the Host header falls back to the server's address.
    EXPECT_EQ(server.seen.host, "127.0.0.1");
    // 18 bytes reach through the version, the 16-byte id and the addons length, the fixed start of
    // a VLESS request. The assertion also guards the index below, where byte 0 is the version and
    // must be 0.
    ASSERT_GE(server.earlyDecoded.size(), 18u);
    EXPECT_EQ(server.earlyDecoded[0], '\0');
  }
}

}  // namespace

// --- a fingerprint's TLS client against OpenSSL's server: names checked as
// the library client checks them, and a server that speaks TLS 1.2 only ---

// A trojan server of the test's own behind OpenSSL's TLS: it reads the
// request head and echoes every byte after it.
loopback::Server::Handler trojanEcho() {
  return [](loopback::Conn& c) {
    std::string in;
    // hex SHA-224 (56), CRLF, command, address type, address, port, CRLF.
    auto headEnd = [&in]() -> std::size_t {
      if (in.size() < 61) return std::string::npos;
      const auto atyp = static_cast<std::uint8_t>(in[59]);
      const std::size_t addr = atyp == 1 ? 4 : atyp == 4 ? 16 : 1 + static_cast<std::uint8_t>(in[60]);
      const std::size_t end = 60 + addr + 4;
      return in.size() >= end ? end : std::string::npos;
    };
    while (headEnd() == std::string::npos) {
      if (!c.readSome(in, 4096)) return;
    }
    if (!c.writeAll(std::string_view(in).substr(headEnd()))) return;
    for (;;) {
      std::string chunk;
      if (!c.readSome(chunk, 65536) || !c.writeAll(chunk)) return;
    }
  };
}

// The hellos a server saw, and how many of them led with a GREASE suite
// (ours with Chrome's shape; OpenSSL never sends one).
struct HelloCount {
  std::atomic<int> all{0}, greased{0};
  static int onHello(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<HelloCount*>(arg);
    const unsigned char* suites = nullptr;
    const std::size_t n = SSL_client_hello_get0_ciphers(ssl, &suites);
    ++self->all;
    if (n >= 2 && (suites[0] & 0x0f) == 0x0a && suites[0] == suites[1]) ++self->greased;
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  void watch(SSL_CTX* ctx) { SSL_CTX_set_client_hello_cb(ctx, &HelloCount::onHello, this); }
};

struct Notices {
  std::mutex mutex;
  std::vector<std::string> lines;
  Notices() {
    korvid::engine::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  ~Notices() { korvid::engine::setLogSink(nullptr); }
  int count(const std::string& part) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
};

TEST(BrowserTls, NamesAreCheckedAndOlderServersGetTheLibraryClient) {
  loopback::Certs certs;
  ASSERT_TRUE(certs.makeCa());
  ASSERT_TRUE(certs.makeLeaf("server", "DNS:test.local"));
  ASSERT_TRUE(korvid::engine::transport::trustCertificates(certs.dir + "/ca.pem"));
  const std::string pem = certs.dir + "/server.pem", key = certs.dir + "/server-key.pem";
  Echo echo;  // never reached: the server echoes itself
  auto link = [](std::uint16_t port, const std::string& name) {
    return trojanOutbound(port, "tr0jan-pass", {{"serverName", name}, {"fingerprint", "chrome"}});
  };
  const std::string data = payload(1 << 20 | 333);

  {
    HelloCount hellos;
    loopback::Server modern(trojanEcho(), pem, key);
    hellos.watch(modern.context());
    Engine engine(link(modern.port, "test.local"));
    ASSERT_EQ(engine.error, "");
    EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data);
    // The trust store vouches for test.local alone.
    Engine wrongName(link(modern.port, "other.local"));
    ASSERT_EQ(wrongName.error, "");
    EXPECT_NE(tcpRoundTrip(wrongName.socksPort, echo.tcpPort, "hello", 2), "hello");
    EXPECT_EQ(hellos.greased.load(), hellos.all.load());
    EXPECT_EQ(hellos.all.load(), 2);
  }

  Notices notices;
  HelloCount hellos;
  loopback::Server older(trojanEcho(), pem, key);
  SSL_CTX_set_max_proto_version(older.context(), TLS1_2_VERSION);
  hellos.watch(older.context());
  Engine engine(link(older.port, "test.local"));
  ASSERT_EQ(engine.error, "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tcpRoundTrip(engine.socksPort, echo.tcpPort, data) == data) << i;
  // Our hello once, then the library's for every connection: the server is
  // remembered, and logged once.
  EXPECT_EQ(hellos.all.load(), 4);
  EXPECT_EQ(hellos.greased.load(), 1);
  EXPECT_EQ(notices.count("127.0.0.1 port " + std::to_string(older.port) + " answers with TLS 1.2"), 1);
  EXPECT_EQ(notices.count("TLS 1.2"), 1);
}
