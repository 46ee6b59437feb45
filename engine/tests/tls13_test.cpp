// The TLS 1.3 client pieces against published answers (RFC 8448 section 3,
// RFC 5869, RFC 7748, RFC 8032).

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "crypto/certificate.h"
#include "crypto/curve25519.h"
#include "crypto/key_exchange.h"
#include "crypto/tls_kdf.h"
#include "proto/client_hello.h"
#include "proto/spider.h"
#include "proto/tls13_client.h"
#include "proto/tls_record.h"

namespace kc = korvid::engine::crypto;
namespace tls = korvid::engine::proto::tls;

namespace {

// Hex with any spacing, as the RFCs print it.
std::string unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return kc::hex(bytes);
}

}  // namespace

TEST(TlsKdf, Rfc5869Sha256) {
  const std::string ikm(22, '\x0b');
  const auto prk = kc::hkdfExtract(kc::HashKind::sha256, unhex("000102030405060708090a0b0c"), ikm);
  EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(hex(kc::hkdfExpand(kc::HashKind::sha256, prk, unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(TlsKdf, Rfc8448KeySchedule) {
  kc::Tls13Schedule s(kc::HashKind::sha256);
  s.handshake(unhex("8b d4 05 4f b5 5b 9d 63 fd fb ac f9 f0 4b 9f 0d 35 e6 d6 3f 53 75 63 ef d4 62 72 90 0f 89 49 2d"),
              unhex("86 0c 06 ed c0 78 58 ee 8e 78 f0 e7 42 8c 58 ed d6 b4 3f 2c a3 e6 e9 5f 02 ed 06 3c f0 e1 ca d8"));
  EXPECT_EQ(hex(std::string_view(s.handshakeSecret)),
            "1dc826e93606aa6fdc0aadc12f741b01046aa6b99f691ed221a9f0ca043fbeac");
  EXPECT_EQ(hex(std::string_view(s.clientHandshake)),
            "b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  EXPECT_EQ(hex(std::string_view(s.serverHandshake)),
            "b67b7d690cc16c4e75e54213cb2d37b4e9c912bcded9105d42befd59d391ad38");
  EXPECT_EQ(hex(kc::hkdfExpandLabel(kc::HashKind::sha256, s.serverHandshake, "key", "", 16)),
            "3fce516009c21727d0f2e4e86ee403bc");
  EXPECT_EQ(hex(kc::hkdfExpandLabel(kc::HashKind::sha256, s.serverHandshake, "iv", "", 12)),
            "5d313eb2671276ee13000b30");

  // Server Finished covers ClientHello..CertificateVerify; the client's covers
  // everything up to and including the server Finished.
  EXPECT_EQ(
      hex(s.finished(s.serverHandshake, unhex("edb7725fa7a3473b031ec8ef65a2485493900138a2b91291407d7951a06110ed"))),
      "9b9b141d906337fbd2cbdce71df4deda4ab42c309572cb7fffee5454b78f0718");
  const std::string throughFinished =
      unhex("96 08 10 2a 0f 1c cc 6d b6 25 0b 7b 7e 41 7b 1a 00 0e aa da 3d aa e4 77 7a 76 86 c9 ff 83 df 13");
  EXPECT_EQ(hex(s.finished(s.clientHandshake, throughFinished)),
            "a8ec436d677634ae525ac1fcebe11a039ec17694fac6e98527b642f2edd5ce61");

  s.application(throughFinished);
  EXPECT_EQ(hex(std::string_view(s.masterSecret)), "18df06843d13a08bf2a449844c5f8a478001bc4d4c627984d5a41da8d0402919");
  EXPECT_EQ(hex(std::string_view(s.clientApplication)),
            "9e40646ce79a7f9dc05af8889bce6552875afa0b06df0087f792ebb7c17504a5");
  EXPECT_EQ(hex(std::string_view(s.serverApplication)),
            "a11af9f05531f856ad47116b45a950328204b4f44bfb6b3a4b4f1f3fcb631643");
}

TEST(TlsKdf, TranscriptReadsWithoutEnding) {
  kc::TranscriptHash t(kc::HashKind::sha384);
  t.add("abc");
  const auto first = t.current();
  EXPECT_EQ(first, kc::digest(kc::HashKind::sha384, "abc"));
  t.add("def");
  EXPECT_EQ(t.current(), kc::digest(kc::HashKind::sha384, "abcdef"));
}

TEST(TlsRecord, Rfc8448ClientFinishedRecord) {
  const auto suite = *tls::suiteById(tls::kAes128GcmSha256);
  const std::string secret = unhex("b3eddb126e067f35a780b3abf45e2d8f3b1a950738f52e9600746a0e27a55a21");
  const std::string finished = unhex(
      "14 00 00 20 a8 ec 43 6d 67 76 34 ae 52 5a c1 fc eb e1 1a 03 9e c1 76 94 fa c6 e9 85 27 b6 42 f2 ed d5 ce 61");
  const std::string wire = unhex(
      "17 03 03 00 35 75 ec 4d c2 38 cc e6 0b 29 80 44 a7 1e 21 9c 56 cc 77 b0 51 7f e9 b9 3c 7a 4b fc 44 d8 7f 38 f8 "
      "03 38 ac 98 fc 46 de b3 84 bd 1c ae ac ab 68 67 d7 26 c4 05 46");

  tls::RecordCipher writer(suite, secret);
  std::string out;
  writer.seal(out, tls::ContentType::handshake, finished);
  EXPECT_EQ(hex(out), hex(wire));

  tls::Record rec;
  ASSERT_EQ(tls::parseRecord(wire, rec), korvid::engine::proto::Parse::ok);
  tls::RecordCipher reader(suite, secret);
  std::string body(rec.body);
  std::uint8_t type = 0;
  ASSERT_TRUE(reader.open(wire.substr(0, 5), body, type));
  EXPECT_EQ(type, 22);
  EXPECT_EQ(body, finished);

  // The next record uses sequence 1: the same bytes must not open twice.
  tls::RecordCipher replay(suite, secret);
  std::string again(rec.body);
  ASSERT_TRUE(replay.open(wire.substr(0, 5), again, type));
  again.assign(rec.body);
  EXPECT_FALSE(replay.open(wire.substr(0, 5), again, type));
}

TEST(TlsRecord, PaddingAndEveryFlippedBit) {
  for (std::uint16_t id : {tls::kAes128GcmSha256, tls::kAes256GcmSha384, tls::kChacha20Poly1305Sha256}) {
    SCOPED_TRACE(id);
    const auto suite = *tls::suiteById(id);
    const std::string secret(kc::hashSize(suite.hash), 's');
    tls::RecordCipher w(suite, secret);
    std::string wire;
    w.seal(wire, tls::ContentType::applicationData, "", 40);  // an empty, padded record is legal
    w.seal(wire, tls::ContentType::applicationData, std::string("a\0b\0", 4), 3);
    tls::RecordCipher r(suite, secret);
    tls::Record rec;
    std::string_view rest = wire;
    for (std::string_view want : {std::string_view(), std::string_view("a\0b\0", 4)}) {
      ASSERT_EQ(tls::parseRecord(rest, rec), korvid::engine::proto::Parse::ok);
      std::string body(rec.body);
      std::uint8_t type = 0;
      ASSERT_TRUE(r.open(rest.substr(0, 5), body, type));
      EXPECT_EQ(type, 23);
      EXPECT_EQ(body, want);  // trailing zeros of content survive, padding goes
      rest.remove_prefix(rec.size);
    }
    // Any changed byte, header included, fails the tag.
    for (std::size_t i = 0; i < 5 + 16; ++i) {
      std::string bad = wire;
      bad[i] ^= 1;
      tls::Record br;
      if (tls::parseRecord(bad, br) != korvid::engine::proto::Parse::ok) continue;
      tls::RecordCipher rr(suite, secret);
      std::string body(br.body);
      std::uint8_t type = 0;
      EXPECT_FALSE(rr.open(std::string_view(bad).substr(0, 5), body, type)) << i;
    }
  }
}

TEST(Curve25519, Rfc7748AndRfc8032) {
  const auto alice = kc::x25519FromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(alice);
  EXPECT_EQ(hex(alice->publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto shared =
      kc::x25519(alice->privateKey, unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A small-order point gives an all-zero secret, which is refused.
  EXPECT_FALSE(kc::x25519(alice->privateKey, std::string(32, '\0')));

  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "65"
      "5141438e7a100b");
  EXPECT_TRUE(kc::ed25519Verify(pub, "", sig));
  sig[10] ^= 1;
  EXPECT_FALSE(kc::ed25519Verify(pub, "", sig));
}

namespace {

struct Sent {
  std::string message;
  tls::ParsedClientHello hello;
};

// What the client puts on the wire for a fingerprint, read back.
Sent firstHello(tls::Fingerprint fp, std::uint32_t seed) {
  tls::ClientOptions o;
  o.fingerprint = fp;
  o.serverName = "www.example.com";
  o.random = [seed]() mutable { return seed = seed * 1664525u + 1013904223u; };
  o.checkCertificate = [](const std::vector<std::string>&) -> korvid::engine::Result<void> { return {}; };
  tls::Client client(o);
  auto record = client.start();
  EXPECT_TRUE(record);
  Sent s;
  s.message = record->substr(5);
  EXPECT_EQ(record->substr(0, 3), std::string("\x16\x03\x01", 3));
  EXPECT_TRUE(tls::parseClientHello(s.message, s.hello));
  return s;
}

std::vector<std::uint16_t> types(const tls::ParsedClientHello& h) {
  std::vector<std::uint16_t> out;
  for (const auto& e : h.extensions) out.push_back(e.type);
  return out;
}

}  // namespace

TEST(ClientHello, ShapesReadBackAsTheBrowsersSendThem) {
  using tls::ext::keyShare;
  struct Case {
    tls::Fingerprint fp;
    std::size_t suites;
    bool grease;    // GREASE first in suites, groups, shares, versions and as the first and last extension
    bool shuffled;  // the extension order changes between connections
    std::vector<std::pair<std::uint16_t, std::size_t>> shares;  // group, key size (GREASE left out)
  };
  const Case cases[] = {
      {tls::Fingerprint::chrome, 16, true, true, {{0x11ec, 1216}, {0x001d, 32}}},
      {tls::Fingerprint::edge, 16, true, true, {{0x11ec, 1216}, {0x001d, 32}}},
      {tls::Fingerprint::firefox, 16, false, false, {{0x11ec, 1216}, {0x001d, 32}, {0x0017, 65}}},
      {tls::Fingerprint::safari, 21, true, false, {{0x11ec, 1216}, {0x001d, 32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fp));
    const Sent a = firstHello(c.fp, 1);
    const Sent b = firstHello(c.fp, 2);
    const auto& h = a.hello;
    EXPECT_EQ(h.serverName, "www.example.com");
    EXPECT_EQ(h.sessionId.size(), 32u);
    EXPECT_EQ(h.cipherSuites.size(), c.suites);
    EXPECT_EQ(h.alpn, (std::vector<std::string>{"h2", "http/1.1"}));
    std::vector<std::pair<std::uint16_t, std::size_t>> shares;
    for (const auto& s : h.shares)
      if (!tls::isGrease(s.group)) shares.emplace_back(s.group, s.keyExchange.size());
    EXPECT_EQ(shares, c.shares);
    // Chromium draws the hybrid's X25519 key apart from the standalone one;
    // Firefox uses one key for both.
    const std::size_t hybrid = c.grease ? 1 : 0;
    EXPECT_EQ(h.shares[hybrid].keyExchange.substr(1184) == h.shares[hybrid + 1].keyExchange,
              c.fp == tls::Fingerprint::firefox);

    const auto ext = types(h);
    EXPECT_EQ(tls::isGrease(h.cipherSuites[0]), c.grease);
    EXPECT_EQ(tls::isGrease(ext.front()), c.grease);
    if (c.grease) {
      EXPECT_EQ(h.groups[0], h.shares[0].group);  // one GREASE value for the group and its share
      EXPECT_TRUE(tls::isGrease(h.versions[0]));
      const std::uint16_t last = ext.back();
      EXPECT_TRUE(tls::isGrease(last));
      EXPECT_NE(last, ext.front());
    }
    std::size_t greaseCount = std::count_if(ext.begin(), ext.end(), tls::isGrease);
    EXPECT_EQ(greaseCount, c.grease ? 2u : 0u);
    // Same set every time; the order moves only where the browser shuffles.
    auto sa = ext, sb = types(b.hello);
    std::erase_if(sa, tls::isGrease);
    std::erase_if(sb, tls::isGrease);
    EXPECT_EQ(std::set(sa.begin(), sa.end()), std::set(sb.begin(), sb.end()));
    EXPECT_EQ(sa != sb, c.shuffled);
    EXPECT_EQ(std::count(sa.begin(), sa.end(), keyShare), 1);
    // Length fields agree with the bytes (parse would fail otherwise) and
    // the whole hello fits the sizes browsers send.
    // (With the hybrid share no hello is small enough to need padding.)
    EXPECT_GT(a.message.size(), 1500u);
  }
}

TEST(ClientHello, UnknownFingerprintNamesAreRefused) {
  EXPECT_EQ(tls::fingerprintByName(""), tls::Fingerprint::chrome);
  EXPECT_EQ(tls::fingerprintByName("randomized"), tls::Fingerprint::randomized);
  EXPECT_FALSE(tls::fingerprintByName("qq"));
  EXPECT_FALSE(tls::fingerprintByName("Chrome"));
}

// The page request a refused Reality client sends the real site, read by a
// real HTTP/2 server library: a valid connection start and one GET.
TEST(Spider, Http2RequestParsesAsOneGet) {
  struct Seen {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ended = false;
  } seen;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t nameLen,
                    const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
        static_cast<Seen*>(user)->headers.emplace_back(std::string(reinterpret_cast<const char*>(name), nameLen),
                                                       std::string(reinterpret_cast<const char*>(value), valueLen));
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
          static_cast<Seen*>(user)->ended = true;
        return 0;
      });
  nghttp2_session* server = nullptr;
  nghttp2_session_server_new(&server, callbacks, &seen);
  const std::string bytes = korvid::engine::proto::spider::http2Get("test.local", "/news");
  const auto used = nghttp2_session_mem_recv(server, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  nghttp2_session_del(server);
  nghttp2_session_callbacks_del(callbacks);
  EXPECT_EQ(used, static_cast<long>(bytes.size()));
  EXPECT_TRUE(seen.ended);
  const std::vector<std::pair<std::string, std::string>> pseudo(seen.headers.begin(), seen.headers.begin() + 4);
  EXPECT_EQ(pseudo, (std::vector<std::pair<std::string, std::string>>{
                        {":method", "GET"}, {":authority", "test.local"}, {":scheme", "https"}, {":path", "/news"}}));
  EXPECT_EQ(korvid::engine::proto::spider::pathOf("/a/b?p=10-20&r=500"), "/a/b");
}

TEST(Tls13Client, RefusesToStartWithoutACertificateCheck) {
  tls::ClientOptions o;
  o.serverName = "www.example.com";
  tls::Client client(o);
  auto record = client.start();
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().message.find("no certificate check"), std::string::npos);
}

namespace {

// A self-signed certificate (DER) for a fresh key on `curve`, and a
// signature of `content` with `md` by that key.
struct Signed {
  std::string certificate, signature;
};

Signed signOn(const char* curve, const EVP_MD* md, std::string_view content) {
  Signed out;
  EVP_PKEY* key = EVP_EC_gen(curve);
  X509* cert = X509_new();
  if (!key || !cert) return out;
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len > 0) out.certificate.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t sigLen = 0;
  if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &sigLen, reinterpret_cast<const unsigned char*>(content.data()), content.size()) ==
          1) {
    out.signature.resize(sigLen);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.signature.data()), &sigLen,
                   reinterpret_cast<const unsigned char*>(content.data()), content.size());
    out.signature.resize(sigLen);
  }
  EVP_MD_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

// Each ECDSA scheme checks only with its own curve, even when the hash and
// the signature are right for the key.
TEST(HandshakeSignature, EcdsaSchemesTakeOnlyTheirCurve) {
  const std::string content = "TLS 1.3, server CertificateVerify";
  struct Scheme {
    std::uint16_t id;
    const EVP_MD* md;
    const char* curve;
  } schemes[] = {{0x0403, EVP_sha256(), "P-256"}, {0x0503, EVP_sha384(), "P-384"}, {0x0603, EVP_sha512(), "P-521"}};
  for (const auto& scheme : schemes) {
    for (const char* curve : {"P-256", "P-384", "P-521"}) {
      const Signed s = signOn(curve, scheme.md, content);
      ASSERT_FALSE(s.certificate.empty() || s.signature.empty()) << curve;
      const bool own = std::string_view(curve) == scheme.curve;
      EXPECT_EQ(kc::verifyHandshakeSignature(s.certificate, scheme.id, content, s.signature), own)
          << std::hex << scheme.id << " with " << curve;
    }
  }
}
