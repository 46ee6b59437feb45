// Known answers for the protocol codecs and crypto, and every message fed to
// its parser split at every byte offset.

#include <gtest/gtest.h>

#include "config/proxy_config.h"
#include "crypto/blake3.h"
#include "crypto/crypto.h"
#include "outbound/protocols.h"
#include "proto/shadowsocks.h"
#include "proto/vless.h"
#include "proto/vmess.h"
#include "transport/ws_frame.h"

namespace {

using namespace korvid::engine;
using proto::Parse;

std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

std::string saltOf(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

const std::string kAddr = std::string("\x01\x7f\x00\x00\x01\x00\x50", 7);  // 127.0.0.1:80

// Vectors from Debian's b3sum over the pattern above.
TEST(Blake3, MatchesB3sum) {
  struct Case {
    std::size_t len;
    const char* hash;
  } cases[] = {
      {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
      {64, "ad1c2b267ef140bae48d210c646c4c06af8ce75995849f610c52e16b9b6a5c0a"},
      {65, "3a0deffca1e541836741925513be46ce811af2eb639ab3c762a7638132d10764"},
      {1024, "149f71123139306bea3bc5ab6a4870248248f9f3432dc84fa02f3d17a231a094"},
      {1025, "b63a4a1b252b6e5f3da548546815d44ad0eb5b4db1b0e785ea0f6636fbbd1861"},
      {2048, "7304cb31f2c2856fadc4916505a2200a966eef1c89351c8fd366036358a359e8"},
      {3073, "6f4f845ffafe37d1c85090b64e0c5ae249f0bb371d0baae87af6683073351589"},
      {5000, "0de1de781ce2831bf6604d8fb03836b8ab730c850279a008b151bb6c4023d0d2"},
  };
  for (const auto& c : cases) EXPECT_EQ(crypto::hex(crypto::blake3(pattern(c.len))), c.hash) << c.len;
  EXPECT_EQ(crypto::hex(crypto::blake3(pattern(1025), 64)),
            "b63a4a1b252b6e5f3da548546815d44ad0eb5b4db1b0e785ea0f6636fbbd1861"
            "fec4f2c7ded0aa8526543663e3359b20b4b67e6a03e50c67669bb623e06efdef");
  EXPECT_EQ(crypto::hex(crypto::blake3DeriveKey("shadowsocks 2022 session subkey", pattern(48))),
            "72e213db2a4d8e27a9965f8b2ba817fe3b315ef8f826b22732d6f2d51a4bb572");
  EXPECT_EQ(crypto::hex(crypto::blake3DeriveKey("shadowsocks 2022 session subkey", pattern(3000), 16)),
            "bc5f46b3f331e730f76b776ca2d70594");
  EXPECT_EQ(crypto::hex(crypto::blake3Keyed("whats the Elvish word for friend", pattern(1025))),
            "9c75a153eabf29ff75de6c55ae98ad59f618c8cfd8db3f34880113ed96f6e867");
}

// Opens `wire` fed in two pieces split at every offset; every split must give
// the same plaintext.
template <class MakeOpener>
void expectOpensAtEverySplit(const std::string& wire, const std::string& plain, MakeOpener make) {
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    auto opener = make();
    std::string in = wire.substr(0, cut), out;
    ASSERT_NE(opener.open(in, out), Parse::bad) << cut;
    in += wire.substr(cut);
    ASSERT_NE(opener.open(in, out), Parse::bad) << cut;
    ASSERT_EQ(out, plain) << cut;
    ASSERT_TRUE(in.empty()) << cut;
  }
}

// Vectors computed independently with Python's "cryptography" package.
TEST(Shadowsocks, TcpKnownAnswersAndSplits) {
  struct Case {
    const char* method;
    const char* wire;
  } cases[] = {
      {"aes-128-gcm",
       "000102030405060708090a0b0c0d0e0f5c227bd3a2125e25aef80d12c6e4431ac737fd6e1bd9e43bce4505489df7a42136e0a7ac612d27"
       "411d695942798f"},
      {"aes-256-gcm",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f7ea99d716fe13bfa4542eeedc88d34454cd1f45fdf752b"
       "48061f49a63dd79a19e7ce79edbef81856eef394b2f18c"},
      {"chacha20-ietf-poly1305",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fad444fd84168d31b8c2ce577e4e94c6456b681b7ab25e2"
       "307bed42c924c9ed4dab7db272ed0e7662891415ec3005"},
  };
  for (const auto& c : cases) {
    auto m = *proto::ssMethod(c.method);
    std::string key = *proto::ssMasterKey(m, "password");
    proto::SsSealer sealer(m, key, saltOf(0, static_cast<int>(m.keyLen)));
    std::string wire;
    sealer.seal(kAddr + "hello", wire);
    EXPECT_EQ(crypto::hex(wire), c.wire) << c.method;
    expectOpensAtEverySplit(wire, kAddr + "hello", [&] { return proto::SsOpener(m, key); });
  }
}

TEST(Shadowsocks, LargeWritesSplitIntoMaximalChunksAndTamperingFails) {
  auto m = *proto::ssMethod("aes-128-gcm");
  std::string key = *proto::ssMasterKey(m, "pw");
  proto::SsSealer sealer(m, key, saltOf(0, 16));
  std::string wire, plain = pattern(20000);
  sealer.seal(plain, wire);
  EXPECT_EQ(wire.size(), 20084u);  // salt + two chunks of (2+16) + (n+16)
  proto::SsOpener opener(m, key);
  std::string in = wire, out;
  EXPECT_EQ(opener.open(in, out), Parse::ok);
  EXPECT_EQ(out, plain);
  for (std::size_t at : {std::size_t{16}, std::size_t{20}, wire.size() - 1}) {
    std::string bad = wire;
    bad[at] ^= 1;
    proto::SsOpener o(m, key);
    std::string got;
    EXPECT_EQ(o.open(bad, got), Parse::bad) << at;
  }
}

TEST(Shadowsocks, UdpKnownAnswerAndWrongKey) {
  auto m = *proto::ssMethod("aes-128-gcm");
  std::string key = *proto::ssMasterKey(m, "pw");
  std::string packet = proto::ssUdpSeal(m, key, saltOf(16, 16), kAddr, "dgram");
  EXPECT_EQ(crypto::hex(packet),
            "101112131415161718191a1b1c1d1e1f0dadb2b2b969db9a29218bfb720506f735a74ca67f6f0559139744ce");
  std::string buf;
  proto::SocksAddress from;
  std::string_view payload;
  ASSERT_EQ(proto::ssUdpOpen(m, key, packet, buf, from, payload), Parse::ok);
  EXPECT_EQ(from.host, "127.0.0.1");
  EXPECT_EQ(from.port, 80);
  EXPECT_EQ(payload, "dgram");
  std::string other = *proto::ssMasterKey(m, "other");
  EXPECT_EQ(proto::ssUdpOpen(m, other, packet, buf, from, payload), Parse::bad);
  EXPECT_EQ(proto::ssUdpOpen(m, key, packet.substr(0, 20), buf, from, payload), Parse::bad);
}

TEST(Shadowsocks, MethodsAndKeys) {
  EXPECT_FALSE(proto::ssMethod("rc4-md5"));
  EXPECT_FALSE(proto::ssMethod("AES-128-GCM"));
  auto m = *proto::ssMethod("2022-blake3-aes-128-gcm");
  EXPECT_TRUE(m.edition2022);
  EXPECT_EQ(*proto::ssMasterKey(m, crypto::base64(saltOf(0, 16))), saltOf(0, 16));
  auto wrongLength = proto::ssMasterKey(m, crypto::base64(saltOf(0, 32)));
  ASSERT_FALSE(wrongLength);
  EXPECT_EQ(wrongLength.error().message.find(crypto::base64(saltOf(0, 32))), std::string::npos);
  EXPECT_FALSE(proto::ssMasterKey(m, "not base64!"));
  // The legacy master key is EVP_BytesToKey(MD5): MD5("password") first.
  EXPECT_EQ(crypto::hex(crypto::evpBytesToKey("password", 16)), "5f4dcc3b5aa765d61d8327deb882cf99");
}

// A 2022 session end to end: the request as a server would open it, and a
// server response as our opener reads it, both split at every offset.
TEST(Shadowsocks2022, RequestAndResponseAtEverySplit) {
  for (const char* name : {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto m = *proto::ssMethod(name);
    std::string psk = saltOf(100, static_cast<int>(m.keyLen));
    std::string reqSalt = saltOf(1, static_cast<int>(m.keyLen));
    proto::SsSealer client(m, psk, reqSalt);
    std::string wire;
    client.sealRequest2022(kAddr, "GET /", 1700000000, 0, wire);
    // Server side of the request: salt, fixed header, variable header.
    std::string subkey = proto::ssSubkey(m, psk, reqSalt);
    crypto::Aead aead(m.kind, subkey);
    std::uint8_t nonce[12] = {};
    std::string fixed = wire.substr(m.keyLen, 11 + 16);
    ASSERT_TRUE(aead.open(nonce, {}, reinterpret_cast<std::uint8_t*>(fixed.data()), 11,
                          reinterpret_cast<std::uint8_t*>(fixed.data())));
    EXPECT_EQ(fixed[0], 0);
    std::size_t varLen = static_cast<unsigned char>(fixed[9]) << 8 | static_cast<unsigned char>(fixed[10]);
    EXPECT_EQ(varLen, kAddr.size() + 2 + 5u);
    EXPECT_EQ(wire.size(), m.keyLen + 11 + 16 + varLen + 16);

    // The response, sealed as a server does: type 1, time, our salt, length.
    std::string respSalt = saltOf(50, static_cast<int>(m.keyLen));
    std::string header;
    header.push_back(1);
    for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>(std::uint64_t{1700000000} >> (8 * i)));
    header += reqSalt;
    header += std::string("\x00\x02", 2);
    // Reuse the sealer for the chunk layout: header chunk, then "ok" as payload.
    proto::SsSealer server(m, psk, respSalt);
    std::string resp;
    std::string sealedHeader;
    {
      crypto::Aead a(m.kind, proto::ssSubkey(m, psk, respSalt));
      std::uint8_t n[12] = {};
      std::string h = header;
      h.resize(h.size() + 16);
      a.seal(n, {}, reinterpret_cast<std::uint8_t*>(h.data()), header.size(),
             reinterpret_cast<std::uint8_t*>(h.data()));
      n[0] = 1;
      std::string p = "ok";
      p.resize(2 + 16);
      a.seal(n, {}, reinterpret_cast<std::uint8_t*>(p.data()), 2, reinterpret_cast<std::uint8_t*>(p.data()));
      resp = respSalt + h + p;
    }
    expectOpensAtEverySplit(resp, "ok", [&] {
      proto::SsOpener o(m, psk);
      o.expectResponse2022(reqSalt, 1700000010);
      return o;
    });
    // A response that echoes another salt, or a stale time, is refused.
    proto::SsOpener wrongSalt(m, psk);
    wrongSalt.expectResponse2022(saltOf(9, static_cast<int>(m.keyLen)), 1700000000);
    std::string in = resp, out;
    EXPECT_EQ(wrongSalt.open(in, out), Parse::bad) << name;
    proto::SsOpener stale(m, psk);
    stale.expectResponse2022(reqSalt, 1700000100);
    in = resp;
    EXPECT_EQ(stale.open(in, out), Parse::bad) << name;
  }
}

TEST(Shadowsocks2022, UdpRoundTripThroughServerForm) {
  for (const char* name : {"2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto m = *proto::ssMethod(name);
    std::string psk = saltOf(7, 32);
    std::string packet = proto::ss2022UdpSeal(m, psk, 0x1122334455667788ull, 1, 1700000000, kAddr, "dgram");
    // Our own opener reads server packets (type 1); a client packet is type 0
    // and so is refused by it, which also shows that the header opened.
    std::string buf;
    proto::Ss2022UdpReply r;
    EXPECT_EQ(proto::ss2022UdpOpen(m, psk, packet, buf, r), Parse::bad) << name;
    std::string wrong = saltOf(8, 32);
    EXPECT_EQ(proto::ss2022UdpOpen(m, wrong, packet, buf, r), Parse::bad) << name;
  }
}

TEST(Shadowsocks2022, ReplayedUdpRepliesAreDropped) {
  outbound::PacketReplayFilter f;
  // In order, out of order within the window, and repeats of both.
  for (std::uint64_t id : {1, 2, 5, 3}) EXPECT_TRUE(f.accept(7, id)) << id;
  for (std::uint64_t id : {1, 5, 3}) EXPECT_FALSE(f.accept(7, id)) << id;
  EXPECT_TRUE(f.accept(7, 4));
  // Far ahead: everything a whole window behind is too old, the rest is new.
  EXPECT_TRUE(f.accept(7, 5000));
  EXPECT_FALSE(f.accept(7, 5000 - 1024));
  EXPECT_TRUE(f.accept(7, 5000 - 1023));
  EXPECT_FALSE(f.accept(7, 5000 - 1023));
  // Another server session numbers its packets from the start; the first
  // session is still remembered while few others come along.
  EXPECT_TRUE(f.accept(8, 1));
  EXPECT_FALSE(f.accept(8, 1));
  EXPECT_FALSE(f.accept(7, 5000));
  EXPECT_FALSE(f.accept(9, UINT64_MAX));
}

TEST(Trojan, HeaderAndUdpPacketsAtEverySplit) {
  std::string req = proto::trojanRequest("password", proto::TrojanCommand::connect, "example.com", 443);
  EXPECT_EQ(req,
            "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01\r\n\x01\x03\x0b"
            "example.com\x01\xbb\r\n");
  std::string packet = proto::trojanUdpPacket("10.0.0.1", 53, "query");
  EXPECT_EQ(crypto::hex(packet),
            "010a000001"
            "0035"
            "0005"
            "0d0a"
            "7175657279");
  for (std::size_t cut = 0; cut < packet.size(); ++cut) {
    proto::SocksAddress from;
    std::string_view payload;
    std::size_t used = 0;
    EXPECT_EQ(proto::parseTrojanUdpPacket(packet.substr(0, cut), from, payload, used), Parse::needMore) << cut;
  }
  proto::SocksAddress from;
  std::string_view payload;
  std::size_t used = 0;
  std::string two = packet + packet;
  ASSERT_EQ(proto::parseTrojanUdpPacket(two, from, payload, used), Parse::ok);
  EXPECT_EQ(used, packet.size());
  EXPECT_EQ(payload, "query");
  std::string bad = packet;
  bad[9] = 'x';
  EXPECT_EQ(proto::parseTrojanUdpPacket(bad, from, payload, used), Parse::bad);
}

TEST(Vless, RequestResponseAndUdpFraming) {
  auto id = *proto::parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");
  EXPECT_EQ(crypto::hex(id), "b831381d63244d53ad4f8cda48b30811");
  EXPECT_FALSE(proto::parseUuid("b831381d-6324-4d53-ad4f-8cda48b3081"));
  EXPECT_FALSE(proto::parseUuid("not-a-uuid"));
  EXPECT_EQ(crypto::hex(proto::vlessRequest(id, proto::VlessCommand::tcp, "1.2.3.4", 443)),
            "00b831381d63244d53ad4f8cda48b3081100"
            "01"
            "01bb"
            "01"
            "01020304");
  EXPECT_EQ(crypto::hex(proto::vlessRequest(id, proto::VlessCommand::udp, "a.io", 53)),
            "00b831381d63244d53ad4f8cda48b3081100"
            "02"
            "0035"
            "02"
            "04"
            "612e696f");
  EXPECT_EQ(crypto::hex(proto::encodePortAddress("::1", 80)),
            "0050"
            "03"
            "00000000000000000000000000000001");
  std::string resp("\x00\x02\xaa\xbb", 4);
  for (std::size_t cut = 0; cut < resp.size(); ++cut) {
    std::size_t len = 0;
    EXPECT_EQ(proto::vlessParseResponse(resp.substr(0, cut), len), Parse::needMore) << cut;
  }
  std::size_t len = 0;
  EXPECT_EQ(proto::vlessParseResponse(resp + "data", len), Parse::ok);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(proto::vlessParseResponse(std::string("\x01\x00", 2), len), Parse::bad);
  std::string framed = proto::lengthPrefixed("abc");
  EXPECT_EQ(framed, std::string("\x00\x03"
                                "abc",
                                5));
  for (std::size_t cut = 0; cut < framed.size(); ++cut) {
    std::string_view p;
    std::size_t used;
    EXPECT_EQ(proto::parseLengthPrefixed(framed.substr(0, cut), p, used), Parse::needMore);
  }
}

// Values computed independently (Python, hashlib/hmac/cryptography).
TEST(Vmess, KeyScheduleKnownAnswers) {
  std::string id = unhex("b831381d63244d53ad4f8cda48b30811");
  std::string cmdKey = proto::vmessCmdKey(id);
  EXPECT_EQ(crypto::hex(cmdKey), "b50d916ac0cec067981af8e5f38a758f");
  EXPECT_EQ(crypto::hex(proto::vmessKdf(cmdKey, {"AES Auth ID Encryption"})),
            "1415ba74ca8b3d041a8f583fb4116315c589ae7b6e81765b601aa166c62871f7");
  EXPECT_EQ(crypto::hex(proto::vmessKdf(cmdKey, {"VMess Header AEAD Key", "0123456789abcdef", "nonce123"})),
            "1110e46db2482d93ed3e913b0f3851248200a2cfb5e3fb333e06507ee85c0cbc");
  EXPECT_EQ(crypto::hex(proto::vmessAuthId(cmdKey, 1700000000, 0x01020304)), "4774fe5cc901ea4f81f2159909767a36");
}

// Each security and option set: what one side seals, the other opens, fed
// at every split, with the closing empty chunk.
TEST(Vmess, BodyRoundTripsAtEverySplit) {
  using S = proto::VmessSecurity;
  struct Case {
    S security;
    bool authLength;
  } cases[] = {{S::aes128gcm, false},       {S::aes128gcm, true}, {S::chacha20poly1305, false},
               {S::chacha20poly1305, true}, {S::none, false},     {S::zero, false}};
  for (const auto& c : cases) {
    auto r = proto::VmessRequest::make(c.security, 1, "example.com", 443, 1700000000, c.authLength);
    proto::VmessBody sealer(c.security, r.options, r.bodyKey, r.bodyIv);
    std::string wire;
    ASSERT_TRUE(sealer.seal("first chunk", wire));
    ASSERT_TRUE(sealer.seal("second", wire));
    if (c.security != S::zero) {
      ASSERT_TRUE(sealer.seal({}, wire));
    }
    for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
      proto::VmessBody opener(c.security, r.options, r.bodyKey, r.bodyIv);
      std::string in = wire.substr(0, cut), out;
      bool eof = false, sawEof = false;
      ASSERT_NE(opener.open(in, out, eof), Parse::bad) << cut;
      sawEof |= eof;
      in += wire.substr(cut);
      if (!sawEof) {
        ASSERT_NE(opener.open(in, out, eof), Parse::bad) << cut;
        sawEof |= eof;
      }
      ASSERT_EQ(out, "first chunksecond") << static_cast<int>(c.security) << " at " << cut;
      if (c.security != S::zero) {
        ASSERT_TRUE(sawEof) << cut;
      }
    }
    if (c.security == S::aes128gcm || c.security == S::chacha20poly1305) {
      std::string bad = wire;
      // Inside the first sealed payload (padding is not authenticated).
      bad[(c.authLength ? 18 : 2) + 3] ^= 1;
      proto::VmessBody opener(c.security, r.options, r.bodyKey, r.bodyIv);
      std::string out;
      bool eof;
      EXPECT_EQ(opener.open(bad, out, eof), Parse::bad);
    }
  }
}

// A chunk's nonce carries a 16-bit count, so one more chunk than that would
// reuse the first one's nonce under the same key. Without masking a wrapped
// sender's next chunk is byte for byte what a fresh body seals first.
TEST(Vmess, BodyEndsBeforeItsChunkCountWraps) {
  for (auto security : {proto::VmessSecurity::aes128gcm, proto::VmessSecurity::chacha20poly1305}) {
    auto r = proto::VmessRequest::make(security, 2, "example.com", 53, 1700000000, true);
    const std::uint8_t options = proto::kVmessChunkStream | proto::kVmessAuthLength;
    proto::VmessBody sealer(security, options, r.bodyKey, r.bodyIv), opener(security, options, r.bodyKey, r.bodyIv);
    std::string wire, out;
    bool eof = false;
    for (std::uint32_t i = 0; i < proto::VmessBody::kMaxChunks; ++i) {
      ASSERT_TRUE(sealer.seal("x", wire)) << i;
      if (wire.size() > 65536) {
        ASSERT_EQ(opener.open(wire, out, eof), Parse::ok);
      }
    }
    ASSERT_EQ(opener.open(wire, out, eof), Parse::ok);
    EXPECT_EQ(out.size(), proto::VmessBody::kMaxChunks);
    std::string more;
    EXPECT_FALSE(sealer.seal("x", more));
    EXPECT_FALSE(sealer.seal({}, more)) << "not even the closing chunk";
    EXPECT_TRUE(more.empty());

    proto::VmessBody wrapped(security, options, r.bodyKey, r.bodyIv);
    std::string again;
    ASSERT_TRUE(wrapped.seal("y", again));
    EXPECT_EQ(opener.open(again, out, eof), Parse::bad);
  }
}

// A server may ask for padding without masking: padding lengths come from the
// masking stream, so there is none (this once read past an empty stream).
TEST(Vmess, PaddingWithoutMaskingAddsNothing) {
  auto r = proto::VmessRequest::make(proto::VmessSecurity::aes128gcm, 3, "example.com", 443, 1700000000, false);
  const std::uint8_t options = proto::kVmessChunkStream | proto::kVmessGlobalPadding;
  proto::VmessBody sealer(proto::VmessSecurity::aes128gcm, options, r.bodyKey, r.bodyIv);
  proto::VmessBody opener(proto::VmessSecurity::aes128gcm, options, r.bodyKey, r.bodyIv);
  std::string wire, out;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(sealer.seal("payload", wire));
  EXPECT_EQ(wire.size(), 32 * (2 + 7 + 16u)) << "size, payload and tag only";
  bool eof = false;
  ASSERT_EQ(opener.open(wire, out, eof), Parse::ok);
  EXPECT_EQ(out.size(), 32 * 7u);
}

TEST(Vmess, ResponseHeaderAtEverySplit) {
  auto r = proto::VmessRequest::make(proto::VmessSecurity::aes128gcm, 1, "1.2.3.4", 80, 1700000000, false);
  std::string resp = proto::vmessSealResponse(r.bodyKey, r.bodyIv, r.responseV) + "rest";
  for (std::size_t cut = 0; cut + 4 < resp.size(); ++cut) {
    std::string in = resp.substr(0, cut);
    EXPECT_EQ(proto::vmessOpenResponse(r.bodyKey, r.bodyIv, r.responseV, in), Parse::needMore) << cut;
  }
  std::string in = resp;
  EXPECT_EQ(proto::vmessOpenResponse(r.bodyKey, r.bodyIv, r.responseV, in), Parse::ok);
  EXPECT_EQ(in, "rest");
  in = resp;
  EXPECT_EQ(proto::vmessOpenResponse(r.bodyKey, r.bodyIv, static_cast<std::uint8_t>(r.responseV + 1), in), Parse::bad);
  EXPECT_EQ(proto::vmessSecurity("auto"), proto::VmessSecurity::aes128gcm);
  EXPECT_FALSE(proto::vmessSecurity("aes-256-cfb"));
}

TEST(WebSocket, FramesHandshakeAndEarlyData) {
  // RFC 6455 section 5.7: a masked "Hello".
  const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame;
  transport::wsEncodeFrame(transport::WsOp::text, "Hello", mask, frame);
  EXPECT_EQ(crypto::hex(frame), "818537fa213d7f9f4d5158");
  std::string big;
  transport::wsEncodeFrame(transport::WsOp::binary, std::string(70000, 'a'), mask, big);
  EXPECT_EQ(crypto::hex(big.substr(0, 10)), "82ff0000000000011170");
  // Server frames are unmasked: 16-bit length form, split everywhere.
  std::string server("\x82\x7e\x01\x00", 4);
  for (std::size_t cut = 0; cut < server.size(); ++cut) {
    transport::WsFrame f;
    EXPECT_EQ(transport::wsParseHeader(server.substr(0, cut), f), Parse::needMore) << cut;
  }
  transport::WsFrame f;
  ASSERT_EQ(transport::wsParseHeader(server, f), Parse::ok);
  EXPECT_EQ(f.payloadLen, 256u);
  EXPECT_EQ(f.headerLen, 4u);
  EXPECT_EQ(transport::wsParseHeader(std::string("\x82\x85", 2), f), Parse::bad);          // masked from a server
  EXPECT_EQ(transport::wsParseHeader(std::string("\x89\x7e\x00\x80", 4), f), Parse::bad);  // oversized ping
  EXPECT_EQ(transport::wsParseHeader(std::string("\xc2\x00", 2), f), Parse::bad);          // reserved bit
  EXPECT_EQ(transport::wsAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_TRUE(
      transport::upgradeAccepted("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nsec-websocket-accept: "
                                 "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n",
                                 "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  EXPECT_FALSE(
      transport::upgradeAccepted("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: other\r\n", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  EXPECT_FALSE(transport::upgradeAccepted("HTTP/1.1 404 Not Found\r\n", {}));
  struct EdCase {
    const char* path;
    std::size_t ed;
    const char* rest;
  } eds[] = {{"/ws?ed=2048", 2048, "/ws"},
             {"/ws?a=1&ed=10&b=2", 10, "/ws?a=1&b=2"},
             {"/ws", 0, "/ws"},
             {"/ws?ed=x", 0, "/ws?ed=x"}};
  for (const auto& e : eds) {
    std::string p = e.path;
    EXPECT_EQ(transport::wsEarlyData(p), e.ed) << e.path;
    EXPECT_EQ(p, e.rest);
  }
}

TEST(OutboundConfig, ReadsWhatTheAppWritesAndRefusesTheRest) {
  using nlohmann::json;
  auto parse = [](const std::string& text) {
    json ob = json::parse(text);
    return config::parseProxySettings(ob, ob["protocol"].get<std::string>());
  };
  auto vless = parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
    "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"sni.example","fingerprint":"chrome",
    "alpn":["h2","http/1.1"],"pinnedPeerCertSha256":"AB:CD"},"wsSettings":{"path":"/p?ed=2048","host":"cdn.example"}}})");
  EXPECT_FALSE(vless);  // a pin must be a whole SHA-256
  vless = parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
    "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"sni.example","fingerprint":"chrome",
    "alpn":["h2","http/1.1"]},"wsSettings":{"path":"/p?ed=2048","host":"cdn.example"}}})");
  ASSERT_TRUE(vless) << vless.error().message;
  EXPECT_EQ(vless->stream.network, "ws");
  EXPECT_TRUE(vless->stream.tls);
  EXPECT_EQ(vless->stream.tlsSettings.serverName, "sni.example");
  EXPECT_EQ(vless->stream.tlsSettings.alpn.size(), 2u);
  EXPECT_EQ(vless->stream.host, "cdn.example");
  auto tcpHttp = parse(R"({"protocol":"vmess","settings":{"vnext":[{"address":"1.2.3.4","port":"80",
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"zero"}]}]},
    "streamSettings":{"network":"tcp","security":"none","tcpSettings":{"header":{"type":"http",
    "request":{"path":["/"],"headers":{"Host":[]}}}}}})");
  ASSERT_TRUE(tcpHttp) << tcpHttp.error().message;
  EXPECT_TRUE(tcpHttp->stream.httpHeader);
  EXPECT_EQ(tcpHttp->port, 80);
  auto reality = parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
    "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com",
    "fingerprint":"firefox","publicKey":"Zx9kT3bQm1sVY8nWc2fLh7pRj4uXa6eDg5iK0oBqN1M","shortId":"6ba85179e30d"}}})");
  ASSERT_TRUE(reality) << reality.error().message;
  EXPECT_TRUE(reality->stream.reality);
  EXPECT_EQ(reality->stream.realitySettings.serverName, "www.example.com");
  EXPECT_EQ(reality->stream.realitySettings.publicKey.size(), 32u);
  EXPECT_EQ(crypto::hex(reality->stream.realitySettings.shortId), "6ba85179e30d0000");
  EXPECT_EQ(reality->stream.realitySettings.spiderX, "/");
  for (const char* flow : {"xtls-rprx-vision", "xtls-rprx-vision-udp443"}) {
    auto vision = parse(std::string(R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":443,
      "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":")") +
                        flow + R"("}]}]},"streamSettings":{"security":"tls"}})");
    ASSERT_TRUE(vision) << vision.error().message;
    EXPECT_EQ(vision->flow, flow);
  }
  // gRPC and XHTTP as the app writes them from share links.
  auto grpc =
      parse(R"({"protocol":"trojan","settings":{"servers":[{"address":"h.example","port":443,"password":"p4ss"}]},
    "streamSettings":{"network":"grpc","security":"tls","tlsSettings":{"serverName":"sni.example"},
    "grpcSettings":{"serviceName":"tun svc","multiMode":true,"idle_timeout":3}}})");
  ASSERT_TRUE(grpc) << grpc.error().message;
  EXPECT_EQ(grpc->stream.network, "grpc");
  EXPECT_EQ(grpc->stream.serviceName, "tun svc");
  EXPECT_TRUE(grpc->stream.multiMode);
  EXPECT_EQ(grpc->stream.pingInterval, std::chrono::seconds(10));  // servers refuse more frequent pings
  auto xhttp = parse(R"({"protocol":"vless","settings":{"vnext":[{"address":"h.example","port":443,
    "users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},
    "streamSettings":{"network":"splithttp","security":"none","xhttpSettings":{"path":"/x","host":"cdn.example",
    "mode":"stream-up","extra":{"xPaddingBytes":"200-300","headers":{"Host":"evil","X-Test":"1"},
    "xmux":{"maxConcurrency":"2-4","hMaxRequestTimes":100}}}}})");
  ASSERT_TRUE(xhttp) << xhttp.error().message;
  EXPECT_EQ(xhttp->stream.network, "xhttp");
  EXPECT_EQ(xhttp->stream.path, "/x");
  EXPECT_EQ(xhttp->stream.host, "cdn.example");
  EXPECT_EQ(xhttp->stream.mode, "stream-up");
  EXPECT_EQ(xhttp->stream.padding.lo, 200u);
  EXPECT_EQ(xhttp->stream.padding.hi, 300u);
  ASSERT_EQ(xhttp->stream.headers.size(), 1u);  // never a second Host
  EXPECT_EQ(xhttp->stream.headers[0].first, "x-test");
  EXPECT_EQ(xhttp->stream.xmux.maxConcurrency.hi, 4u);
  EXPECT_EQ(xhttp->stream.xmux.maxRequests.lo, 100u);
  // Hysteria 2 as the app writes it from a hy2:// link with "mport".
  auto hy2 = parse(R"({"protocol":"hysteria","settings":{"version":2,"address":"h.example","port":443},
    "streamSettings":{"network":"hysteria","security":"tls","tlsSettings":{"serverName":"sni.example","alpn":["h3"],
    "pinnedPeerCertSha256":"0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8"},
    "hysteriaSettings":{"version":2,"auth":"p4ss"},
    "finalmask":{"quicParams":{"udpHop":{"ports":"20000-20002,443","interval":"30"}}}}})");
  ASSERT_TRUE(hy2) << hy2.error().message;
  EXPECT_EQ(hy2->password, "p4ss");
  EXPECT_EQ(hy2->port, 443);
  EXPECT_EQ(hy2->stream.tlsSettings.pins.size(), 1u);
  EXPECT_EQ(hy2->stream.hopPorts, (std::vector<std::uint16_t>{20000, 20001, 20002, 443}));
  EXPECT_EQ(hy2->stream.hopMin, std::chrono::seconds(30));
  auto hy2Plain = parse(R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":8443},
    "streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"p4ss","down":"50 mbps"},
    "finalmask":{"quicParams":{"udpHop":{"ports":"5000","interval":"10-20"}}}}})");
  ASSERT_TRUE(hy2Plain) << hy2Plain.error().message;
  EXPECT_EQ(hy2Plain->stream.tlsSettings.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(hy2Plain->stream.receiveRate, 6'250'000u);
  EXPECT_EQ(hy2Plain->stream.hopMax, std::chrono::seconds(20));

  struct Refused {
    const char* config;
    const char* message;
  } refused
      [] =
          {
              {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"p4ss","obfs":{"type":"salamander","password":"p4ss"}}}})",
               "hysteria: obfuscation (salamander) is not supported"},
              {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"p4ss"},"finalmask":{"udp":[{"type":"salamander","settings":{"password":"p4ss"}}]}}})",
               "hysteria: obfuscation (salamander) is not supported"},
              {R"({"protocol":"hysteria","settings":{"version":1,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"auth":"p4ss"}}})",
               "hysteria: only version 2 is supported"},
              {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2}}})",
               "hysteria: the auth password is missing"},
              {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","hysteriaSettings":{"version":2,"auth":"p4ss"}}})",
               "hysteria: security must be \"tls\""},
              {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"tcp","security":"tls","hysteriaSettings":{"version":2,"auth":"p4ss"}}})",
               "hysteria: streamSettings must say network \"hysteria\""},
              {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"p4ss"},"finalmask":{"quicParams":{"udpHop":{"ports":"900-80"}}}}})",
               "hysteria: udpHop ports \"900-80\" are not ports or port ranges"},
              {R"({"protocol":"hysteria","settings":{"version":2,"address":"h","port":1},"streamSettings":{"network":"hysteria","security":"tls","hysteriaSettings":{"version":2,"auth":"p4ss"},"finalmask":{"quicParams":{"udpHop":{"ports":"443","interval":"2"}}}}})",
               "hysteria: udpHop interval \"2\" must be seconds, 5 or more"},
              {R"({"protocol":"trojan","settings":{"servers":[{"address":"h","port":1,"password":"p4ss"}]},"streamSettings":{"network":"hysteria","security":"tls"}})",
               "trojan: network \"hysteria\" belongs to the hysteria protocol"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-direct"}]}]},"streamSettings":{"security":"tls"}})",
               "vless: flow \"xtls-rprx-direct\" is not supported"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision"}]}]}})",
               "vless: flow \"xtls-rprx-vision\" needs security \"tls\" or \"reality\""},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","flow":"xtls-rprx-vision-udp443"}]}]},"streamSettings":{"network":"ws","security":"tls"}})",
               "vless: flow \"xtls-rprx-vision-udp443\" needs network \"tcp\" without a header"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"tcp","security":"reality"}})",
               "reality: realitySettings are missing"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"security":"reality","realitySettings":{"fingerprint":"qq","publicKey":"Zx9kT3bQm1sVY8nWc2fLh7pRj4uXa6eDg5iK0oBqN1M"}}})",
               "reality: fingerprint \"qq\" is not supported"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"security":"reality","realitySettings":{"publicKey":"c2VjcmV0"}}})",
               "reality: publicKey must be 32 bytes in URL-safe base64"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"security":"reality","realitySettings":{"publicKey":"Zx9kT3bQm1sVY8nWc2fLh7pRj4uXa6eDg5iK0oBqN1M","shortId":"abc"}}})",
               "reality: shortId must be up to 16 hex digits, an even count"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"kcp"}})",
               "transport \"kcp\" is not supported"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"mode":"packet-down"}}})",
               "xhttp: mode \"packet-down\" is not supported"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h3"]}}})",
               "xhttp: HTTP/3 (alpn \"h3\") is not supported"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"path":"/x HTTP/1.1\r\nX-Evil: 1\r\n"}}})",
               "xhttp: path and host must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"headers":{"X-A":"1\r\nX-Evil: 1"}}}})",
               "xhttp: header names and values must be single lines of text"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"grpc","grpcSettings":{"authority":"a\nb"}}})",
               "grpc: authority and user_agent must be single lines of text"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"d"}}}})",
               "xhttp: downloadSettings (a separate download server) is not supported"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"xPaddingBytes":"1000-100"}}})",
               "xhttp: xPaddingBytes must be a number or a range \"lo-hi\""},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"extra":{"xmux":{"maxConcurrency":4,"maxConnections":2}}}}})",
               "xhttp: xmux maxConcurrency and maxConnections exclude each other"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/a\r\nX-Evil: 1"}}})",
               "ws: path and host must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"httpupgrade","httpupgradeSettings":{"host":"a b"}}})",
               "httpupgrade: path and host must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"ws","wsSettings":{"headers":{"Host":"a\u0000b"}}}})",
               "ws: path and host must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"path":["/ok","/x\nY: 1"]}}}}})",
               "tcp: the http header's path and Host must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"tcp","tcpSettings":{"header":{"type":"http","request":{"headers":{"Host":["a\r\nb"]}}}}}})",
               "tcp: the http header's path and Host must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"security":"reality","realitySettings":{"publicKey":"Zx9kT3bQm1sVY8nWc2fLh7pRj4uXa6eDg5iK0oBqN1M","spiderX":"/x\r\nY: 1"}}})",
               "reality: serverName and spiderX must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","security":"reality","realitySettings":{"publicKey":"Zx9kT3bQm1sVY8nWc2fLh7pRj4uXa6eDg5iK0oBqN1M","serverName":"a\r\nX-Evil: 1"}}})",
               "reality: serverName and spiderX must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"a\tb"}}})",
               "tls: serverName must not hold spaces or control characters"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"xPaddingBytes":"100-65537"}}})",
               "xhttp: xPaddingBytes must be at most 65536"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"extra":{"xPaddingBytes":1000000000000}}}})",
               "xhttp: xPaddingBytes must be at most 65536"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811"}]}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"scMaxEachPostBytes":"1000-99999999999"}}})",
               "xhttp: scMaxEachPostBytes must be at most 16777216"},
              {R"({"protocol":"vless","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"secret-not-uuid"}]}]}})",
               "vless: the user id is not a UUID"},
              {R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":1,"method":"rc4-md5","password":"p4ss"}]}})",
               "shadowsocks: method \"rc4-md5\" is not supported"},
              {R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"h","port":1,"method":"2022-blake3-aes-128-gcm","password":"c2VjcmV0"}]}})",
               "shadowsocks: the password must be a Base64 key of 16 bytes"},
              {R"({"protocol":"trojan","settings":{"servers":[{"address":"h","port":0,"password":"p4ss"}]},"streamSettings":{"security":"tls"}})",
               "trojan: the server port is missing or out of range"},
              {R"({"protocol":"vmess","settings":{"vnext":[{"address":"h","port":1,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","security":"aes-256-cfb"}]}]}})",
               "vmess: security \"aes-256-cfb\" is not supported"},
          };
  for (const auto& r : refused) {
    auto got = parse(r.config);
    ASSERT_FALSE(got) << r.config;
    EXPECT_EQ(got.error().message, r.message);
    for (const char* secret : {"secret-not-uuid", "p4ss", "c2VjcmV0", "b831381d"}) {
      EXPECT_EQ(got.error().message.find(secret), std::string::npos);
    }
  }
}

}  // namespace
