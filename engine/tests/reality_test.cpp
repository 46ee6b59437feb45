// Reality end to end on loopback: our client against the tests' own Reality
// server (reality_peer.h), which relays any hello it does not take to a real
// TLS site, as deployments do.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "crypto/crypto.h"
#include "crypto/curve25519.h"
#include "loopback_peer.h"
#include "net/asio_net.h"
#include "net/socket_factory.h"
#include "proto/client_hello.h"
#include "proto/reality.h"
#include "servers/reality_peer.h"
#include "transport/reality_client.h"
#include "transport/tls13_stream.h"
#include "transport/tls_stream.h"

namespace {

using namespace korvid::engine;
using namespace korvid::engine::net;
namespace tls = korvid::engine::proto::tls;

// Runs the handshake and, when it succeeds, an echo of "ping".
Result<std::string> pingThrough(std::uint16_t port, const transport::RealitySettings& settings,
                                std::uint16_t* group = nullptr) {
  asio::io_context io;
  Result<std::string> out = std::unexpected(Error{"never ran"});
  auto run = [](std::uint16_t port, transport::RealitySettings settings, Result<std::string>& out,
                std::uint16_t* group) -> awaitable<void> {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<IpAddress> loopback{*parseIpLiteral("127.0.0.1")};
    auto sock = co_await connectAny(std::move(loopback), port, deadline);
    if (!sock) {
      out = std::unexpected(sock.error());
      co_return;
    }
    auto stream = co_await transport::realityHandshake(std::move(*sock), settings, "127.0.0.1", deadline);
    if (!stream) {
      out = std::unexpected(stream.error());
      co_return;
    }
    if (group) *group = dynamic_cast<transport::Tls13Stream&>(**stream).client().group();
    std::string ping = "ping";
    co_await (*stream)->write(ping);
    std::string got;
    std::array<char, 64> buf;
    while (got.size() < 4) {
      std::size_t n = co_await (*stream)->read(buf);
      if (n == 0) break;
      got.append(buf.data(), n);
    }
    out = got;
  };
  asio::co_spawn(io, run(port, settings, out, group), [&out](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out = std::unexpected(Error{ex.what()});
    }
  });
  io.run();
  return out;
}

class Reality : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new loopback::Certs;
    ASSERT_TRUE(certs->makeCa());
    ASSERT_TRUE(certs->makeLeaf("site", "DNS:test.local"));
    ASSERT_TRUE(transport::trustCertificates(certs->dir + "/ca.pem"));
    untrusted = new loopback::Certs;
    ASSERT_TRUE(untrusted->makeSelfSigned("DNS:test.local"));
  }
  static void TearDownTestSuite() {
    delete certs;
    delete untrusted;
  }

  void SetUp() override {
    key = crypto::x25519Generate();
    site = std::make_unique<loopback::Server>(
        [this](loopback::Conn& c) {
          std::string request;
          while (request.find("\r\n\r\n") == std::string::npos && c.readSome(request, 4096)) {
          }
          {
            std::lock_guard lock(visitMutex);
            visits.push_back(request);
          }
          c.writeAll("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nreal site");
        },
        certs->dir + "/site.pem", certs->dir + "/site-key.pem");
    ASSERT_NE(site->port, 0);
  }

  reality_peer::Config config() const {
    reality_peer::Config c;
    c.privateKey = key.privateKey;
    c.shortIds = {std::string("\x6b\xa8\x51\x79\0\0\0\0", 8)};
    c.targetPort = site->port;
    return c;
  }
  transport::RealitySettings settings(const char* fingerprint = "chrome") const {
    transport::RealitySettings s;
    s.serverName = "test.local";
    s.fingerprint = fingerprint;
    s.publicKey = key.publicKey;
    s.shortId = std::string("\x6b\xa8\x51\x79\0\0\0\0", 8);
    return s;
  }

  static loopback::Certs* certs;
  static loopback::Certs* untrusted;
  crypto::X25519Key key;
  std::unique_ptr<loopback::Server> site;
  std::mutex visitMutex;
  std::vector<std::string> visits;  // what the real site was asked
};
loopback::Certs* Reality::certs = nullptr;
loopback::Certs* Reality::untrusted = nullptr;

TEST_F(Reality, EveryFingerprintSuiteAndGroupGetsThrough) {
  struct Case {
    const char* fingerprint;
    std::uint16_t suite;
    std::uint16_t group;  // 0: the server's preference (the hybrid when offered)
    std::uint16_t expectGroup;
    bool coalesce;
    std::size_t padding;
    int emptyRecords;
    std::uint16_t compress = 0;
  };
  const Case cases[] = {
      {"chrome", tls::kAes128GcmSha256, 0, crypto::kGroupX25519MlKem768, false, 0, 1},
      {"chrome", tls::kAes256GcmSha384, crypto::kGroupX25519, crypto::kGroupX25519, true, 0, 0, 2},
      {"edge", tls::kChacha20Poly1305Sha256, 0, crypto::kGroupX25519MlKem768, true, 300, 3},
      {"firefox", tls::kAes256GcmSha384, 0, crypto::kGroupX25519MlKem768, false, 17, 2, 3},
      // Firefox's X25519 share and its hybrid's X25519 half are one key.
      {"firefox", tls::kAes128GcmSha256, crypto::kGroupX25519, crypto::kGroupX25519, false, 0, 1, 1},
      {"safari", tls::kAes128GcmSha256, 0, crypto::kGroupX25519MlKem768, false, 0, 1, 1},
      {"safari", tls::kChacha20Poly1305Sha256, crypto::kGroupX25519, crypto::kGroupX25519, true, 0, 0},
      {"randomized", tls::kChacha20Poly1305Sha256, 0, crypto::kGroupX25519MlKem768, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + " " + std::to_string(c.suite));
    auto cfg = config();
    cfg.suite = c.suite;
    cfg.group = c.group;
    cfg.coalesce = c.coalesce;
    cfg.recordPadding = c.padding;
    cfg.emptyRecordsAfter = c.emptyRecords;
    cfg.compressCertificate = c.compress;
    reality_peer::Server server(cfg);
    std::uint16_t group = 0;
    auto got = pingThrough(server.port, settings(c.fingerprint), &group);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "ping");
    EXPECT_EQ(group, c.expectGroup);
    EXPECT_EQ(server.stats.accepted, 1);
  }
}

TEST_F(Reality, ARefusedHelloMeetsTheRealSiteAndNeverATunnel) {
  const auto other = crypto::x25519Generate();
  struct Case {
    const char* what;
    std::function<void(reality_peer::Config&, transport::RealitySettings&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"another server key", [&](auto&, auto& s) { s.publicKey = other.publicKey; }, "answered as the real site"},
      {"unknown short id", [](auto&, auto& s) { s.shortId = std::string(8, '\x01'); }, "answered as the real site"},
      {"clock two minutes off", [](auto& c, auto&) { c.clockSkew = 120; }, "answered as the real site"},
      {"version under the floor", [](auto& c, auto&) { c.minVersion = std::string("\x1a\x04\x00", 3); },
       "answered as the real site"},
      {"a hello byte changed after sealing", [](auto& c, auto&) { c.tamperHello = true; }, "answered as the real site"},
      // The site's certificate is for test.local, not for the name we sent.
      {"server name not listed", [](auto&, auto& s) { s.serverName = "other.local"; }, "neither ours nor valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config();
    auto s = settings();
    c.change(cfg, s);
    reality_peer::Server server(cfg);
    auto got = pingThrough(server.port, s);
    ASSERT_FALSE(got) << *got;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
    EXPECT_EQ(server.stats.relayed, 1);
    EXPECT_EQ(server.stats.accepted, 0);
  }
  // Where the site's certificate held, the client went on like a browser:
  // one page request, nothing of ours.
  std::lock_guard lock(visitMutex);
  ASSERT_EQ(visits.size(), 5u);
  for (const auto& v : visits) EXPECT_TRUE(v.starts_with("GET / HTTP/1.1\r\nHost: test.local\r\n")) << v;
}

TEST_F(Reality, CertificateOutcomes) {
  loopback::Server fake([](loopback::Conn& c) { c.writeAll("x"); }, untrusted->dir + "/cert.pem",
                        untrusted->dir + "/key.pem");
  struct Case {
    const char* what;
    std::function<void(reality_peer::Config&, transport::RealitySettings&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"wrong key, untrusted site",
       [&](auto& c, auto& s) {
         s.publicKey = crypto::x25519Generate().publicKey;
         c.targetPort = fake.port;
       },
       "neither ours nor valid"},
      {"bad CertificateVerify", [](auto& c, auto&) { c.badCertificateVerify = true; },
       "CertificateVerify does not check"},
      {"bad Finished", [](auto& c, auto&) { c.badFinished = true; }, "Finished does not check"},
      // Ed448: neither in the hello nor taken beside it.
      {"a scheme we did not offer", [](auto& c, auto&) { c.verifyScheme = 0x0808; }, "scheme we did not offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config();
    auto s = settings();
    c.change(cfg, s);
    reality_peer::Server server(cfg);
    auto got = pingThrough(server.port, s);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
  }
}

// Records a TLS 1.3 server may not send: handshake bytes after a message
// that changes keys in the same record, and alerts of any length but two.
TEST_F(Reality, RecordsAfterAChangeOfKeysOrMalformedAlertsFail) {
  // A NewSessionTicket, which the client would otherwise drop unread.
  const std::string ticket = std::string("\x04\x00\x00\x09", 4) + std::string(9, '\0');
  const std::string keyUpdate("\x18\x00\x00\x01\x00", 5);
  // After the client's "ping", one record and then the end without close_notify.
  const auto sending = [](tls::ContentType type, std::string body) {
    return [type, body](reality_peer::Link& link) {
      std::string ping;
      if (link.read(ping)) link.writeRecord(type, body);
      link.closeWrite(true);
    };
  };
  struct Case {
    const char* what;
    std::function<void(reality_peer::Config&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"a ticket in the Finished's record", [&](auto& c) { c.afterFinished = ticket; }, "unexpected_message"},
      {"a ticket in a KeyUpdate's record",
       [&](auto& c) { c.service = sending(tls::ContentType::handshake, keyUpdate + ticket); }, "unexpected_message"},
      {"a one-byte alert", [&](auto& c) { c.service = sending(tls::ContentType::alert, std::string(1, '\0')); },
       "decode_error"},
      {"a three-byte alert",
       [&](auto& c) { c.service = sending(tls::ContentType::alert, std::string("\x01\x00\x00", 3)); }, "decode_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cfg = config();
    c.change(cfg);
    reality_peer::Server server(cfg);
    auto got = pingThrough(server.port, settings());
    EXPECT_FALSE(got) << "the client took it, read \"" << (got ? *got : "") << "\"";
    if (got) continue;
    EXPECT_NE(got.error().message.find(c.error), std::string::npos) << got.error().message;
  }
}

// The sealed session id recomputed with OpenSSL's own HKDF and AES-GCM, so
// that a slip shared by our sealing and our test server's opening (a wrong
// salt or nonce slice, a wrong AAD) cannot hide.
TEST(RealitySeal, MatchesAnIndependentComputation) {
  const auto client = crypto::x25519Generate();
  const auto server = crypto::x25519Generate();
  tls::HelloShape shape =
      tls::shapeFor(tls::Fingerprint::chrome, [n = 7u]() mutable { return n = n * 1103515245u + 12345u; });
  tls::HelloParams p;
  p.random = crypto::randomBytes(32);
  p.sessionId = std::string(32, '\0');
  p.serverName = "test.local";
  p.shares = {{0x11ec, std::string(1216, 'k')}, {0x001d, client.publicKey}};
  const std::string hello = tls::encodeClientHello(shape, p);
  const std::string version("\x1a\x03\x1b", 3), shortId("\x01\x02\x03\0\0\0\0\0", 8);
  auto sealed = proto::reality::seal(hello, client.privateKey, server.publicKey, version, 0x65000000, shortId);
  ASSERT_TRUE(sealed);

  const auto shared = *crypto::x25519(client.privateKey, server.publicKey);
  unsigned char authKey[32];
  std::size_t authLen = sizeof authKey;
  EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EVP_PKEY_derive_init(kdf);
  EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256());
  EVP_PKEY_CTX_set1_hkdf_salt(kdf, reinterpret_cast<const unsigned char*>(hello.data() + 6), 20);
  EVP_PKEY_CTX_set1_hkdf_key(kdf, reinterpret_cast<const unsigned char*>(shared.data()), 32);
  EVP_PKEY_CTX_add1_hkdf_info(kdf, reinterpret_cast<const unsigned char*>("REALITY"), 7);
  ASSERT_EQ(EVP_PKEY_derive(kdf, authKey, &authLen), 1);
  EVP_PKEY_CTX_free(kdf);
  EXPECT_EQ(sealed->authKey, std::string(reinterpret_cast<char*>(authKey), 32));

  const std::string plain = version + std::string(1, '\0') + std::string("\x65\0\0\0", 4) + shortId;
  unsigned char out[32];
  int n = 0;
  EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(aes, EVP_aes_256_gcm(), nullptr, authKey,
                     reinterpret_cast<const unsigned char*>(hello.data() + 26));
  EVP_EncryptUpdate(aes, nullptr, &n, reinterpret_cast<const unsigned char*>(hello.data()),
                    static_cast<int>(hello.size()));
  EVP_EncryptUpdate(aes, out, &n, reinterpret_cast<const unsigned char*>(plain.data()), 16);
  EVP_EncryptFinal_ex(aes, out + 16, &n);
  EVP_CIPHER_CTX_ctrl(aes, EVP_CTRL_GCM_GET_TAG, 16, out + 16);
  EVP_CIPHER_CTX_free(aes);
  EXPECT_EQ(crypto::hex(sealed->sessionId), crypto::hex(std::string(reinterpret_cast<char*>(out), 32)));
}

}  // namespace
