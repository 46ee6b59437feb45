// Hysteria 2's framing on its own: varints, the TCP request and response,
// UDP messages and their fragments, and the certificate pin.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "proto/hysteria.h"

namespace hy = korvid::engine::proto::hysteria;
using korvid::engine::proto::Parse;

namespace {

// Turns pairs of hex digits into raw bytes, so "4025" becomes 0x40 0x25. The bound i + 1 < size
// drops a lone digit at the end instead of reading past it; text that is not hex makes std::stoi
// throw and fails the test.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(HysteriaCodec, VarintsFromTheQuicRfc) {
  struct Case {
    const char* hex;
    std::uint64_t value;
    bool minimal;
  };
  // The top two bits of the first byte give the length: 0xc2 starts eight bytes, 0x9d four, 0x7b
  // two and 0x25 one. For 7bbd the remaining bits are 0x3bbd, which is 15293. The last case spells
  // 37 in two bytes where one is enough; the reader must take it, though the writer would not
  // produce it.
  for (const Case& c : {Case{"c2197c5eff14e88c", 151288809941952652ull, true}, Case{"9d7f3e7d", 494878333, true},
                        Case{"7bbd", 15293, true}, Case{"25", 37, true}, Case{"4025", 37, false}}) {
    SCOPED_TRACE(c.hex);
    std::string wire = unhex(c.hex);
    std::size_t at = 0;
    std::uint64_t v = 0;
    ASSERT_EQ(hy::readVarint(wire, at, v), Parse::ok);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(at, wire.size());
    // Writing is compared only for the shortest spelling, since putVarint(37) cannot give back
    // both 25 and 4025.
    if (c.minimal) {
      std::string out;
      hy::putVarint(out, c.value);
      EXPECT_EQ(out, wire);
    }
    // Every cut short of the whole waits for more.
    for (std::size_t n = 0; n < wire.size(); ++n) {
      // A fresh offset for each cut, so no attempt starts where another left off. The cuts begin
      // at length 0, which means empty input also has to answer needMore and not bad.
      std::size_t a = 0;
      EXPECT_EQ(hy::readVarint(std::string_view(wire).substr(0, n), a, v), Parse::needMore);
    }
  }
}

TEST(HysteriaCodec, TcpRequestAndResponse) {
  // 0x44 0x01 is the two-byte varint 0x401, the request's type, followed by 0x0f for the 15 bytes
  // of address and a zero padding length: 2 + 1 + 15 + 1 = 19. The size is passed because the
  // literal ends in a NUL, and the literal is split because \x0f would otherwise swallow the "e"
  // as another hex digit.
  EXPECT_EQ(hy::tcpRequest("example.com:443", ""), std::string("\x44\x01\x0f"
                                                               "example.com:443"
                                                               "\x00",
                                                               19));
  // Status 0 means success, then come the message length 9, the message and an empty padding: 1 +
  // 1 + 9 + 1 = 12 bytes. The split keeps the "C" out of the \x09 escape.
  EXPECT_EQ(hy::tcpResponse(true, "Connected", ""), std::string("\x00\x09"
                                                                "Connected"
                                                                "\x00",
                                                                12));

  // 300 is more than the 63 a one-byte varint holds, so the request below also carries a two-byte
  // padding length.
  std::string pad = hy::padding(300);
  EXPECT_EQ(pad.size(), 300u);
  EXPECT_EQ(pad.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  std::string req = hy::tcpRequest("[2001:db8::1]:53", pad) + "early";
  std::string address;
  std::size_t used = 0;
  // The 5 is the length of "early". Each prefix that stops before the end of the padding must ask
  // for more, so a request split anywhere across reads is never taken as whole or as broken.
  for (std::size_t n = 0; n < req.size() - 5; ++n) {
    ASSERT_EQ(hy::parseTcpRequest(std::string_view(req).substr(0, n), address, used), Parse::needMore) << n;
  }
  ASSERT_EQ(hy::parseTcpRequest(req, address, used), Parse::ok);
  EXPECT_EQ(address, "[2001:db8::1]:53");
  // `used` ends exactly after the padding, so bytes the client sent along with the request stay
  // available as stream data.
  EXPECT_EQ(req.substr(used), "early");

  std::string resp = hy::tcpResponse(false, "dial tcp: refused", hy::padding(128, 1023)) + "x";
  hy::TcpResponse r;
  ASSERT_EQ(hy::parseTcpResponse(resp, r, used), Parse::ok);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "dial tcp: refused");
  EXPECT_EQ(resp.substr(used), "x");

  // What the server refuses, we refuse too.
  EXPECT_EQ(hy::parseTcpRequest(hy::tcpRequest("", ""), address, used), Parse::bad);
  // All 2049 address bytes are present, so the refusal is about the length itself and has to be
  // bad, not needMore.
  EXPECT_EQ(hy::parseTcpRequest(hy::tcpRequest(std::string(2049, 'a'), ""), address, used), Parse::bad);
  // Well formed except for its type: 0x44 0x02 reads as 0x402 where 0x401 is expected.
  EXPECT_EQ(hy::parseTcpRequest(std::string("\x44\x02\x01"
                                            "a\x00",
                                            5),
                                address, used),
            Parse::bad);
  EXPECT_EQ(hy::parseTcpResponse(hy::tcpResponse(true, "", std::string(4097, 'p')), r, used), Parse::bad);
  // Only the status byte is wrong here: 0 and 1 are the two known values, and 2 must not be read
  // as either.
  EXPECT_EQ(hy::parseTcpResponse(std::string("\x02\x00\x00", 3), r, used), Parse::bad);
}

TEST(HysteriaCodec, HostPort) {
  EXPECT_EQ(hy::joinHostPort("example.com", 443), "example.com:443");
  EXPECT_EQ(hy::joinHostPort("2001:db8::1", 53), "[2001:db8::1]:53");
  // The brackets are taken off again, so the host can go straight to an address parser and
  // joinHostPort gives back the same text.
  auto v6 = hy::splitHostPort("[2001:db8::1]:53");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "2001:db8::1");
  EXPECT_EQ(v6->second, 53);
  // In order: no port, an empty port, no host, a port one above 65535, digits followed by a
  // letter, and brackets with nothing inside.
  for (const char* bad : {"example.com", "example.com:", ":80", "a:65536", "a:8x", "[]:1"}) {
    EXPECT_FALSE(hy::splitHostPort(bad)) << bad;
  }
}

TEST(HysteriaCodec, UdpMessages) {
  hy::UdpMessage m{7, 0, 0, 1, "1.1.1.1:53", "query"};
  std::string wire = hy::encodeUdp(m);
  // Four bytes of session, two of packet id, one of fragment index, one of fragment count, then
  // the varint 10 and the address: 8 + 1 + 10 + 5 = 24 bytes. Numbers go high byte first.
  EXPECT_EQ(wire, std::string("\0\0\0\x07\0\0\0\x01\x0a"
                              "1.1.1.1:53"
                              "query",
                              24));
  auto back = hy::parseUdp(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session, 7u);
  EXPECT_EQ(back->address, "1.1.1.1:53");
  EXPECT_EQ(back->payload, "query");

  struct Bad {
    const char* why;
    std::string wire;
  };
  // Cutting at 19 leaves header and address intact with no payload after them, since 8 + 1 + 10 =
  // 19; cutting at 12 ends inside the address. Fragment indexes count from 0, so index 2 of 2 is
  // already out of range.
  for (const Bad& b :
       {Bad{"short header", wire.substr(0, 7)}, Bad{"no payload", wire.substr(0, 19)},
        Bad{"address cut", wire.substr(0, 12)}, Bad{"fragment past count", hy::encodeUdp({1, 9, 2, 2, "a:1", "x"})},
        Bad{"zero count", hy::encodeUdp({1, 9, 0, 0, "a:1", "x"})},
        Bad{"empty address", hy::encodeUdp({1, 0, 0, 1, "", "x"})}}) {
    EXPECT_FALSE(hy::parseUdp(b.wire)) << b.why;
  }
}

TEST(HysteriaCodec, FragmentsSurviveReorderingAndLoseWholePacketsOnLoss) {
  std::string payload(5000, '\0');
  // The pattern repeats every 256 bytes, while fragments start 1188 bytes apart, which is no
  // multiple of 256. Swapped fragments therefore change the result and cannot pass unnoticed.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // Fits whole: one datagram, packet id 0.
  auto one = hy::fragmentUdp(3, 77, "h:1", "small", 1200);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(hy::parseUdp(one[0])->packet, 0);

  auto parts = hy::fragmentUdp(3, 77, "h:1", payload, 1200);
  // Each datagram repeats the 8-byte header, the length byte and "h:1", 12 bytes in all, leaving
  // 1188 for payload. 5000 bytes make four full fragments and one of 248.
  ASSERT_EQ(parts.size(), 5u);
  for (auto& p : parts) EXPECT_LE(p.size(), 1200u);

  // A fixed seed, so a failure shows up again with the same order of fragments.
  std::mt19937 rng(1);
  auto shuffled = parts;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  hy::Defragger d;
  std::optional<hy::UdpMessage> whole;
  for (std::size_t i = 0; i < shuffled.size(); ++i) {
    whole = d.feed(*hy::parseUdp(shuffled[i]));
    if (i + 1 < shuffled.size()) {
      EXPECT_FALSE(whole);
    }
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);
  EXPECT_EQ(whole->address, "h:1");

  // A lost fragment: the next packet starts over and arrives whole; a
  // duplicate does not count twice.
  auto next = hy::fragmentUdp(3, 78, "h:2", payload.substr(0, 2000), 1200);
  hy::Defragger e;
  EXPECT_FALSE(e.feed(*hy::parseUdp(parts[0])));
  EXPECT_FALSE(e.feed(*hy::parseUdp(parts[1])));
  // Packet 78 arrives while 77 is still incomplete, which discards 77's two fragments. Its 2000
  // bytes make two fragments, sent here last first, and the repeated one must not bring the count
  // to two.
  EXPECT_FALSE(e.feed(*hy::parseUdp(next[1])));
  EXPECT_FALSE(e.feed(*hy::parseUdp(next[1])));
  auto second = e.feed(*hy::parseUdp(next[0]));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload, payload.substr(0, 2000));
  EXPECT_EQ(second->address, "h:2");
  // Interleaved packets: the older one is given up, never mixed in.
  EXPECT_FALSE(e.feed(*hy::parseUdp(parts[4])));
  EXPECT_FALSE(e.feed(*hy::parseUdp(next[0])));
  EXPECT_FALSE(e.feed(*hy::parseUdp(parts[3])));

  // Too small for the header, or over 255 fragments: nothing to send.
  EXPECT_TRUE(hy::fragmentUdp(1, 1, "h:1", "x", 12).empty());
  // With 12 bytes of header a limit of 12 leaves no room for payload, and a limit of 22 leaves 10
  // per datagram. 2560 bytes would then need 256 fragments, one more than the one-byte count can
  // hold.
  EXPECT_TRUE(hy::fragmentUdp(1, 1, "h:1", std::string(256 * 10, 'x'), 22).empty());
}

TEST(HysteriaCodec, PinsInEveryCommonSpelling) {
  const std::string want = "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8";
  for (const char* text :
       {"0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8",
        "0E:57:51:C0:26:E5:43:B2:E8:AB:2E:B0:60:99:DA:A1:D1:E5:DF:47:77:8F:77:87:FA:AB:45:CD:F1:2F:E3:A8",
        "0e-57-51-c0-26-e5-43-b2-e8-ab-2e-b0-60-99-da-a1-d1-e5-df-47-77-8f-77-87-fa-ab-45-cd-f1-2f-e3-a8"}) {
    EXPECT_EQ(hy::normalizePin(text), want) << text;
  }
  EXPECT_FALSE(hy::normalizePin("0e5751"));
  // The right length but not hex, so counting characters alone is not enough to accept a pin.
  EXPECT_FALSE(hy::normalizePin(std::string(64, 'g')));
}

}  // namespace
