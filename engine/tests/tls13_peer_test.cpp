// Our TLS 1.3 client against OpenSSL's server on loopback: every suite, a
// HelloRetryRequest, RSA-PSS and ECDSA certificates, a KeyUpdate, and the
// certificate outcomes. The secrets we derive must equal the ones OpenSSL
// logs for the same connection.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "crypto/crypto.h"
#include "loopback_peer.h"
#include "net/asio_net.h"
#include "net/socket_factory.h"
#include "transport/tls13_stream.h"
#include "transport/tls_stream.h"

namespace {

using namespace korvid::engine;
using namespace korvid::engine::net;
namespace tls = korvid::engine::proto::tls;

using KeyLog = std::map<std::string, std::string>;  // "LABEL random" → secret, hex

std::mutex logMutex;
KeyLog serverLog;

void serverKeyLog(const SSL*, const char* line) {
  std::string l(line);
  const auto last = l.rfind(' ');
  std::lock_guard lock(logMutex);
  serverLog[l.substr(0, last)] = l.substr(last + 1);
}

struct Outcome {
  Result<std::string> reply = std::unexpected(Error{"never ran"});
  KeyLog clientLog;
  std::uint16_t suite = 0, group = 0;
  std::string alpn;
};

// Connects, shakes hands, sends "ping" and reads until the server closes,
// `readSize` bytes at most per read.
Outcome exchange(std::uint16_t port, tls::ClientOptions options, std::size_t readSize = 4096,
                 bool recordAtATime = false) {
  asio::io_context io;
  Outcome out;
  options.keyLog = [&out](std::string_view label, std::string_view random, std::string_view secret) {
    out.clientLog[std::string(label) + " " + crypto::hex(random)] = crypto::hex(secret);
  };
  auto run = [readSize, recordAtATime](std::uint16_t port, tls::ClientOptions options,
                                       Outcome& out) -> awaitable<void> {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<IpAddress> loopback{*parseIpLiteral("127.0.0.1")};
    auto sock = co_await connectAny(std::move(loopback), port, deadline);
    if (!sock) {
      out.reply = std::unexpected(sock.error());
      co_return;
    }
    auto stream = co_await transport::tls13Handshake(std::move(*sock), std::move(options), recordAtATime, deadline);
    if (!stream) {
      out.reply = std::unexpected(stream.error());
      co_return;
    }
    out.suite = (*stream)->client().cipherSuite();
    out.group = (*stream)->client().group();
    out.alpn = (*stream)->client().alpn();
    std::string ping = "ping";
    co_await (*stream)->write(ping);
    std::string got;
    std::vector<char> buf(readSize);
    for (;;) {
      std::size_t n = co_await (*stream)->read(buf);
      if (n == 0) break;
      got.append(buf.data(), n);
    }
    out.reply = got;
  };
  asio::co_spawn(io, run(port, std::move(options), out), [&out](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.reply = std::unexpected(Error{ex.what()});
    }
  });
  io.run();
  return out;
}

tls::ClientOptions trusting(const std::string& name, tls::Fingerprint fp = tls::Fingerprint::firefox) {
  tls::ClientOptions o;
  o.fingerprint = fp;
  o.serverName = name;
  o.checkCertificate = [name](const std::vector<std::string>& chain) { return transport::verifyChain(chain, name); };
  return o;
}

class Tls13Peer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs = new loopback::Certs;
    ASSERT_TRUE(certs->makeCa());
    ASSERT_TRUE(certs->makeLeaf("ec", "DNS:test.local"));
    ASSERT_TRUE(certs->makeLeaf("rsa", "DNS:test.local", "rsa:2048"));
    ASSERT_TRUE(transport::trustCertificates(certs->dir + "/ca.pem"));
  }
  static void TearDownTestSuite() { delete certs; }
  static loopback::Certs* certs;

  // Answers "ping" with "pong"; with `keyUpdate` it first asks us to update
  // our keys and then needs a second message under the new ones.
  static loopback::Server::Handler echo(bool keyUpdate) {
    return [keyUpdate](loopback::Conn& c) {
      std::string in;
      if (!c.readSome(in, 4)) return;
      if (keyUpdate) {
        SSL_key_update(c.ssl(), SSL_KEY_UPDATE_REQUESTED);
        c.writeAll("po");
        c.writeAll("ng");
        return;
      }
      c.writeAll("pong");
    };
  }
};
loopback::Certs* Tls13Peer::certs = nullptr;

TEST_F(Tls13Peer, HandshakesMatchOpenSslsSecrets) {
  struct Case {
    const char* what;
    const char* cert;
    const char* suites;  // the server's only TLS 1.3 suites
    const char* groups;  // the server's only groups
    tls::Fingerprint fp;
    std::uint16_t suite, group;
    bool keyUpdate;
  };
  const Case cases[] = {
      {"aes128 x25519 ecdsa", "ec", "TLS_AES_128_GCM_SHA256", "X25519", tls::Fingerprint::firefox, 0x1301, 0x001d,
       false},
      {"aes256 sha384", "ec", "TLS_AES_256_GCM_SHA384", "X25519", tls::Fingerprint::firefox, 0x1302, 0x001d, false},
      {"chacha20", "rsa", "TLS_CHACHA20_POLY1305_SHA256", "X25519", tls::Fingerprint::firefox, 0x1303, 0x001d, false},
      {"p256 share", "rsa", "TLS_AES_128_GCM_SHA256", "P-256", tls::Fingerprint::firefox, 0x1301, 0x0017, false},
      // Safari and Chromium send no P-256 share: P-256 takes a HelloRetryRequest.
      {"retry for p256", "ec", "TLS_AES_256_GCM_SHA384", "P-256", tls::Fingerprint::safari, 0x1302, 0x0017, false},
      {"chrome, retry for p256", "rsa", "TLS_AES_128_GCM_SHA256", "P-256", tls::Fingerprint::chrome, 0x1301, 0x0017,
       false},
      {"chrome x25519", "ec", "TLS_CHACHA20_POLY1305_SHA256", "X25519", tls::Fingerprint::chrome, 0x1303, 0x001d,
       false},
      {"key update", "ec", "TLS_AES_128_GCM_SHA256", "X25519", tls::Fingerprint::firefox, 0x1301, 0x001d, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cert = certs->dir + "/" + c.cert;
    loopback::Server server(echo(c.keyUpdate), cert + ".pem", cert + "-key.pem");
    ASSERT_NE(server.port, 0);
    SSL_CTX_set_ciphersuites(server.context(), c.suites);
    SSL_CTX_set1_groups_list(server.context(), c.groups);
    SSL_CTX_set_keylog_callback(server.context(), serverKeyLog);
    SSL_CTX_set_alpn_select_cb(
        server.context(),
        [](SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
          return SSL_select_next_proto(const_cast<unsigned char**>(out), outLen,
                                       reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9, in,
                                       inLen) == OPENSSL_NPN_NEGOTIATED
                     ? SSL_TLSEXT_ERR_OK
                     : SSL_TLSEXT_ERR_NOACK;
        },
        nullptr);

    auto out = exchange(server.port, trusting("test.local", c.fp));
    ASSERT_TRUE(out.reply) << out.reply.error().message;
    EXPECT_EQ(*out.reply, "pong");
    EXPECT_EQ(out.suite, c.suite);
    EXPECT_EQ(out.group, c.group);
    EXPECT_EQ(out.alpn, "http/1.1");
    ASSERT_EQ(out.clientLog.size(), 4u);
    std::lock_guard lock(logMutex);
    for (const auto& [key, secret] : out.clientLog) EXPECT_EQ(serverLog[key], secret) << key;
  }
}

// Records of every size, read back through buffers
// smaller than one record and larger than many, in bulk and one record at a
// time: every byte arrives, in order.
TEST_F(Tls13Peer, ReadsAreWholeAtEveryBufferSize) {
  std::string payload(700 * 1000 + 3, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  loopback::Server server(
      [&payload](loopback::Conn& c) {
        std::string in;
        if (!c.readSome(in, 4)) return;
        static constexpr std::size_t sizes[] = {1, 700, 16384, 50000, 2048, 16383};
        std::size_t at = 0;
        for (int i = 0; at < payload.size(); ++i) {
          const std::size_t n = std::min(sizes[i % std::size(sizes)], payload.size() - at);
          if (!c.writeAll(std::string_view(payload).substr(at, n))) return;
          at += n;
        }
      },
      certs->dir + "/ec.pem", certs->dir + "/ec-key.pem");
  for (const bool oneByOne : {false, true}) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{333}, std::size_t{16384}, std::size_t{65536}}) {
      SCOPED_TRACE((oneByOne ? "record at a time, reads of " : "bulk, reads of ") + std::to_string(size));
      auto out = exchange(server.port, trusting("test.local", tls::Fingerprint::chrome), size, oneByOne);
      ASSERT_TRUE(out.reply) << out.reply.error().message;
      EXPECT_TRUE(*out.reply == payload) << out.reply->size();
    }
  }
}

// A streaming flow makes the reader wait for batches; a short piece after
// it, which the peer follows with nothing until we answer, must still come
// out of the wait.
TEST_F(Tls13Peer, AShortPieceAfterAStreamArrives) {
  const std::string bulk(4 << 20, 'b');
  loopback::Server server(
      [&bulk](loopback::Conn& c) {
        std::string in;
        if (!c.readSome(in, 4)) return;
        for (std::size_t at = 0; at < bulk.size(); at += 16384) {
          if (!c.writeAll(std::string_view(bulk).substr(at, 16384))) return;
        }
        c.writeAll("tail!");
        std::string ack;
        while (ack.size() < 3 && c.readSome(ack, 3 - ack.size())) {
        }
        if (ack == "ack") c.writeAll("end");
      },
      certs->dir + "/ec.pem", certs->dir + "/ec-key.pem");
  asio::io_context io;
  std::string got, failure;
  auto run = [&]() -> awaitable<void> {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<IpAddress> loopback{*parseIpLiteral("127.0.0.1")};
    auto sock = co_await connectAny(std::move(loopback), server.port, deadline);
    if (!sock) throw std::runtime_error(sock.error().message);
    auto stream = co_await transport::tls13Handshake(std::move(*sock), trusting("test.local"), false, deadline);
    if (!stream) throw std::runtime_error(stream.error().message);
    std::string ping = "ping";
    co_await (*stream)->write(ping);
    std::vector<char> buf(64 * 1024);
    while (got.size() < bulk.size() + 5) {
      std::size_t n = co_await (*stream)->read(buf);
      if (n == 0) co_return;
      got.append(buf.data(), n);
    }
    std::string ack = "ack";
    co_await (*stream)->write(ack);
    for (;;) {
      std::size_t n = co_await (*stream)->read(buf);
      if (n == 0) co_return;
      got.append(buf.data(), n);
    }
  };
  asio::co_spawn(io, run(), [&failure](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      failure = ex.what();
    }
  });
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(got == bulk + "tail!end") << got.size();
}

TEST_F(Tls13Peer, CertificateOutcomes) {
  loopback::Certs other;
  ASSERT_TRUE(other.makeSelfSigned("DNS:test.local"));
  loopback::Server trusted(echo(false), certs->dir + "/ec.pem", certs->dir + "/ec-key.pem");
  loopback::Server untrusted(echo(false), other.dir + "/cert.pem", other.dir + "/key.pem");

  auto wrongName = exchange(trusted.port, trusting("other.local"));
  ASSERT_FALSE(wrongName.reply);
  EXPECT_NE(wrongName.reply.error().message.find("certificate rejected"), std::string::npos)
      << wrongName.reply.error().message;

  auto selfSigned = exchange(untrusted.port, trusting("test.local"));
  ASSERT_FALSE(selfSigned.reply);
  EXPECT_NE(selfSigned.reply.error().message.find("certificate rejected"), std::string::npos);

  // A judge that refuses gets the last word, whatever the chain.
  auto opts = trusting("test.local");
  opts.checkCertificate = [](const std::vector<std::string>&) -> Result<void> {
    return std::unexpected(Error{"judged: no"});
  };
  auto refused = exchange(trusted.port, opts);
  ASSERT_FALSE(refused.reply);
  EXPECT_EQ(refused.reply.error().message, "judged: no");
}

}  // namespace
