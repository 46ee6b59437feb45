// Wire codecs below the seam: SOCKS addresses, DNS messages, sniffers.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <string>

#include "config/config.h"
#include "dispatcher.h"
#include "korvid/common/dns_message.h"
#include "net/socket_factory.h"
#include "proto/socks.h"
#include "quic_initial_seal.h"
#include "sniff/sniff.h"

namespace ke = korvid::engine;
using ke::sniff::Status;

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A real ClientHello as OpenSSL writes it, for `sni`.
std::string clientHello(const char* sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_tlsext_host_name(ssl, sni);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data;
  long n = BIO_get_mem_data(out, &data);
  std::string record(data, static_cast<std::size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return record;
}

}  // namespace

TEST(SocksCodec, AddressesRoundTripAndSplitAnywhere) {
  for (const char* host : {"10.1.2.3", "2001:db8::1", "example.com"}) {
    std::string wire = ke::proto::encodeSocksAddress(host, 8443);
    for (std::size_t cut = 0; cut < wire.size(); ++cut) {
      ke::proto::SocksAddress a;
      EXPECT_EQ(ke::proto::parseSocksAddress(wire.substr(0, cut), a), ke::proto::Parse::needMore) << host << cut;
    }
    ke::proto::SocksAddress a;
    ASSERT_EQ(ke::proto::parseSocksAddress(wire + "tail", a), ke::proto::Parse::ok);
    EXPECT_EQ(a.host, host);
    EXPECT_EQ(a.port, 8443);
    EXPECT_EQ(a.length, wire.size());
  }
  ke::proto::SocksAddress a;
  EXPECT_EQ(ke::proto::parseSocksAddress(std::string("\x02\x01\x02\x03\x04\x00\x50", 7), a), ke::proto::Parse::bad);
  EXPECT_EQ(ke::proto::parseSocksAddress(std::string("\x03\x00\x00\x50", 4), a), ke::proto::Parse::bad);
  EXPECT_EQ(ke::proto::parseSocksAddress(std::string("\x03\x03" "a\0b" "\x00\x50", 7), a), ke::proto::Parse::bad);

  std::string_view payload;
  std::string udp = std::string("\0\0\0", 3) + ke::proto::encodeSocksAddress("1.2.3.4", 53) + "query";
  ASSERT_EQ(ke::proto::parseSocksUdp(udp, a, payload), ke::proto::Parse::ok);
  EXPECT_EQ(payload, "query");
  udp[2] = 1;  // fragmented
  EXPECT_EQ(ke::proto::parseSocksUdp(udp, a, payload), ke::proto::Parse::bad);
}

TEST(DnsCodec, QueryAnswerRoundTripAndMalformedInput) {
  std::string q = korvid::dns::buildQuery(0x1234, "Example.COM.", korvid::dns::kTypeA);
  auto question = korvid::dns::parseQuery(q);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->id, 0x1234);
  EXPECT_EQ(question->name, "example.com");
  EXPECT_EQ(question->type, korvid::dns::kTypeA);
  std::vector<ke::IpAddress> addrs{*ke::net::parseIpLiteral("192.0.2.7"), *ke::net::parseIpLiteral("2001:db8::7"),
                                   *ke::net::parseIpLiteral("192.0.2.8")};
  std::string reply = korvid::dns::buildResponse(*question, addrs, 300);
  auto answer = korvid::dns::parseResponse(reply, korvid::dns::kTypeA);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 0x1234);
  ASSERT_EQ(answer->addresses.size(), 2u) << "only the asked family";
  EXPECT_EQ(answer->ttl, 300u);
  EXPECT_EQ(answer->addresses[1].bytes[3], 8);
  // A query is not a response and the other way round; every truncation is refused.
  EXPECT_FALSE(korvid::dns::parseResponse(q, korvid::dns::kTypeA));
  EXPECT_FALSE(korvid::dns::parseQuery(reply));
  for (std::size_t cut = 0; cut < reply.size(); ++cut) {
    auto partial = korvid::dns::parseResponse(reply.substr(0, cut), korvid::dns::kTypeA);
    if (partial) {
      EXPECT_LE(partial->addresses.size(), 2u);
    }
  }
  // A compression pointer loop ends instead of spinning.
  std::string loop = q.substr(0, 12) + std::string("\xc0\x0c\x00\x01\x00\x01", 6);
  EXPECT_FALSE(korvid::dns::parseQuery(loop));
  EXPECT_TRUE(korvid::dns::buildQuery(1, std::string(64, 'a') + ".com", korvid::dns::kTypeA).empty())
      << "label too long";
}

TEST(Sniff, HttpHost) {
  struct Case {
    std::string data;
    Status status;
    std::string domain;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.com:8080\r\nAccept: */*\r\n\r\n", Status::found, "example.com"},
      {"POST /x HTTP/1.1\r\nuser-agent: t\r\nhost:api.test\r\n\r\n", Status::found, "api.test"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", Status::found, "2001:db8::1"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", Status::needMore, ""},
      {"GE", Status::needMore, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", Status::notThis, ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", Status::notThis, ""},
      {"GET / HTTP/1.1\r\nHost: bad host/\r\n\r\n", Status::notThis, ""},
  };
  for (const auto& c : cases) {
    auto r = ke::sniff::sniffHttp(c.data);
    EXPECT_EQ(r.status, c.status) << c.data;
    EXPECT_EQ(r.domain, c.domain) << c.data;
    if (r.status == Status::found) {
      EXPECT_EQ(r.protocol, "http");
    }
  }
}

TEST(Sniff, TlsServerNameFromARealClientHelloSplitAnywhere) {
  std::string hello = clientHello("Video.Example.org");
  auto r = ke::sniff::sniffTls(hello);
  ASSERT_EQ(r.status, Status::found);
  EXPECT_EQ(r.domain, "video.example.org");
  EXPECT_EQ(r.protocol, "tls");
  for (std::size_t cut = 0; cut < hello.size(); ++cut) {
    EXPECT_EQ(ke::sniff::sniffTls(hello.substr(0, cut)).status, Status::needMore) << cut;
  }
  EXPECT_EQ(ke::sniff::sniffTls("GET / HTTP/1.1\r\n").status, Status::notThis);
  std::string noSni = clientHello("");
  EXPECT_EQ(ke::sniff::sniffTls(noSni).status, Status::notThis);
  // A damaged length inside the hello is refused, not read past.
  std::string broken = hello;
  broken[9 + 2 + 32] = '\x7f';  // session id length
  EXPECT_NE(ke::sniff::sniffTls(broken).status, Status::found);
}

TEST(Sniff, QuicInitialKeysMatchTheProtocolVectors) {
  // The client keys for connection ID 8394c8f03e515708 (QUIC v1 and v2 test vectors).
  auto v1 = ke::sniff::quicClientKeys(unhex("8394c8f03e515708"), false);
  EXPECT_EQ(hex(v1.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(hex(v1.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(hex(v1.hp), "9f50449e04a0e810283a1e9933adedd2");
  auto v2 = ke::sniff::quicClientKeys(unhex("8394c8f03e515708"), true);
  EXPECT_EQ(hex(v2.key), "8b1a0bc121284290a29e0971b5cd045d");
  EXPECT_EQ(hex(v2.iv), "91f73e2351d8fa91660e909f");
  EXPECT_EQ(hex(v2.hp), "45b95e15235d6f45a6b19cbcb0294ba9");
}

namespace {

using korvid::engine::testing::sealQuicInitial;

std::string cryptoFrame(std::size_t offset, std::string_view data) {
  std::string f("\x06", 1);
  f.push_back(static_cast<char>(0x40 | (offset >> 8)));
  f.push_back(static_cast<char>(offset & 0xff));
  f.push_back(static_cast<char>(0x40 | (data.size() >> 8)));
  f.push_back(static_cast<char>(data.size() & 0xff));
  return f + std::string(data);
}

}  // namespace

TEST(Sniff, QuicInitialWithScatteredCryptoFrames) {
  // The handshake message without its TLS record header, split in two
  // CRYPTO frames sent out of order with a PING between them.
  std::string message = clientHello("quic.example.net").substr(5);
  std::size_t half = message.size() / 2;
  std::string frames = cryptoFrame(half, std::string_view(message).substr(half)) + std::string("\x01", 1) +
                       cryptoFrame(0, std::string_view(message).substr(0, half));
  std::string packet = sealQuicInitial(unhex("0011223344556677"), frames);
  auto r = ke::sniff::sniffQuic(packet);
  ASSERT_EQ(r.status, Status::found);
  EXPECT_EQ(r.domain, "quic.example.net");
  EXPECT_EQ(r.protocol, "quic");
  // Any flipped byte breaks the AEAD tag or the header: never a false name.
  for (std::size_t i = 0; i < packet.size(); i += 97) {
    std::string bad = packet;
    bad[i] ^= 0x20;
    EXPECT_NE(ke::sniff::sniffQuic(bad).domain, "quic.example.net") << i;
  }
  EXPECT_EQ(ke::sniff::sniffQuic(packet.substr(0, 40)).status, Status::notThis);
  EXPECT_EQ(ke::sniff::sniffQuic("").status, Status::notThis);
}

// Every inbound's datagram flows are routed in one place, so a QUIC name the
// inbound excludes from sniffing never steers its routing, whichever inbound.
TEST(Sniff, ExcludedQuicNamesDoNotSteerDatagramRouting) {
  namespace config = ke::config;
  auto cfg = config::parse(
      R"({"inbounds":[)"
      R"({"tag":"plain","protocol":"socks","port":1,"sniffing":{"enabled":true,"destOverride":["quic"]}},)"
      R"({"tag":"excluding","protocol":"socks","port":2,"sniffing":{"enabled":true,"destOverride":["quic"],)"
      R"("domainsExcluded":["domain:example.net"]}}],)"
      R"("outbounds":[{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole","tag":"block"}],)"
      R"("routing":{"rules":[{"type":"field","domain":["full:quic.example.net"],"outboundTag":"block"}]}})");
  ASSERT_TRUE(cfg) << cfg.error().message;
  auto router = ke::route::Router::build(cfg->outbounds, cfg->rules, cfg->balancers, cfg->routingStrategy, "");
  ASSERT_TRUE(router) << router.error().message;
  boost::asio::thread_pool pool(1);
  ke::dns::DnsClient dns(cfg->dns, pool);
  ke::stats::Stats stats;
  ke::Dispatcher dispatcher(*cfg, **router, dns, stats, pool, pool);

  std::string message = clientHello("quic.example.net").substr(5);
  std::string initial = sealQuicInitial(unhex("0011223344556677"), cryptoFrame(0, message));
  struct Case {
    std::size_t inbound;
    const char* outbound;  // "" when the flow is dropped
  } cases[] = {{0, ""}, {1, "direct"}};
  for (const auto& c : cases) {
    boost::asio::io_context io;
    ke::DatagramRoute route;
    auto task = [&]() -> boost::asio::awaitable<void> {
      ke::Destination dest{"127.0.0.1", 443};
      route = co_await dispatcher.routeDatagram(cfg->inbounds[c.inbound], dest, std::nullopt, 0, initial);
    };
    boost::asio::co_spawn(io, task(), boost::asio::detached);
    io.run();
    EXPECT_EQ(route.outbound ? route.outbound->tag : std::string(), c.outbound) << cfg->inbounds[c.inbound].tag;
  }
  pool.join();
}
