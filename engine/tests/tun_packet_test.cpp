// The tun inbound's packet codec and TCP translation table, below the seam.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <functional>
#include <vector>

#include "inbound/tun/datagram_queue.h"
#include "inbound/tun/tcp_nat.h"
#include "net/socket_factory.h"
#include "packet/ip_packet.h"

using namespace korvid::engine;
using packet::Endpoint;

namespace {

// Checks the packet codec, the datagram queue and the TCP port table on bytes and values in
// memory, with no device or socket. tcpPacket and buildUdp make packets that go through parse, and
// then through rewrite or buildTcpReset, whose results are parsed again to see what a receiver
// would. A checksum is verified by summing with its field filled in, which gives 0 when it is
// right. The port table is handed its time as an argument, so hours pass without sleeping.
// Addresses given to ep must be valid literals.
Endpoint ep(const char* ip, std::uint16_t port) {
  return Endpoint{*net::parseIpLiteral(ip), port};
}

using Bytes = std::vector<std::uint8_t>;

// The packet builders return strings while the tests edit and parse byte vectors; an empty string
// becomes an empty vector.
Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A TCP segment with correct checksums, built through the UDP builder's
// headers: same layout up to the transport header.
Bytes tcpPacket(const Endpoint& src, const Endpoint& dst, std::uint8_t flags,
                const std::string& payload, bool hopByHop = false, std::uint32_t seq = 0x12000000,
                std::uint32_t ack = 0) {
  bool v4 = src.ip.family == AF_INET;
  Bytes b(v4 ? 20 : 40);
  if (v4) {
    // Version 4 and a header of 5 words, 5 * 4 = 20 bytes, so no IP options.
    b[0] = 0x45;
    b[8] = 64;
    b[9] = packet::kTcp;
    std::copy_n(src.ip.bytes.begin(), 4, b.begin() + 12);
    std::copy_n(dst.ip.bytes.begin(), 4, b.begin() + 16);
  } else {
    b[0] = 0x60;
    // With an extension header in between, the fixed header names that one (0, hop-by-hop), and
    // the extension header names TCP.
    b[6] = hopByHop ? 0 : packet::kTcp;
    b[7] = 64;
    std::copy_n(src.ip.bytes.begin(), 16, b.begin() + 8);
    std::copy_n(dst.ip.bytes.begin(), 16, b.begin() + 24);
    if (hopByHop) {
      // Next header TCP, then length 0, which means 8 bytes in all because the first 8 are not
      // counted. Option 1 with length 4 pads the rest, so TCP starts at 40 + 8 = 48.
      for (std::uint8_t x : {packet::kTcp, std::uint8_t(0), std::uint8_t(1), std::uint8_t(4)})
        b.push_back(x);
      b.resize(b.size() + 4);  // PadN option
    }
  }
  std::size_t l4 = b.size();
  b.resize(l4 + 20);
  b[l4] = static_cast<std::uint8_t>(src.port >> 8);
  b[l4 + 1] = static_cast<std::uint8_t>(src.port);
  b[l4 + 2] = static_cast<std::uint8_t>(dst.port >> 8);
  b[l4 + 3] = static_cast<std::uint8_t>(dst.port);
  // Network byte order: the shifts are 24, 16, 8 and 0, so the highest byte comes first.
  for (int i = 0; i < 4; ++i) {
    b[l4 + 4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    b[l4 + 8 + i] = static_cast<std::uint8_t>(ack >> (24 - 8 * i));
  }
  // The header length in words sits in the high four bits: 5 * 4 = 20 bytes, no TCP options.
  b[l4 + 12] = 5 << 4;
  b[l4 + 13] = flags;
  b[l4 + 14] = 0xff;
  b.insert(b.end(), payload.begin(), payload.end());
  // IPv4 counts the whole packet, IPv6 just what follows its 40 byte header, extension headers
  // included. For "data" behind a hop-by-hop header that is 8 + 20 + 4 = 32.
  if (v4) {
    b[2] = static_cast<std::uint8_t>(b.size() >> 8);
    b[3] = static_cast<std::uint8_t>(b.size());
  } else {
    b[4] = static_cast<std::uint8_t>((b.size() - 40) >> 8);
    b[5] = static_cast<std::uint8_t>(b.size() - 40);
  }
  // Checksums come last because they cover the lengths and payload set above. Their fields are
  // still zero here, which the sum needs, so parse has to accept a packet whose checksums are not
  // filled in yet.
  auto p = packet::parse(b);
  EXPECT_TRUE(p);
  std::uint16_t c = packet::transportChecksum(b, *p);
  b[l4 + 16] = static_cast<std::uint8_t>(c >> 8);
  b[l4 + 17] = static_cast<std::uint8_t>(c);
  // IPv6 has no header checksum; its addresses are covered by the transport checksum alone.
  if (v4) {
    std::uint16_t h = packet::ipv4HeaderChecksum(b);
    b[10] = static_cast<std::uint8_t>(h >> 8);
    b[11] = static_cast<std::uint8_t>(h);
  }
  return b;
}

TEST(TunPacket, ParsesTcpAndUdpOfBothFamilies) {
  auto syn = tcpPacket(ep("172.19.0.1", 40000), ep("192.0.2.80", 443), packet::kSyn, "");
  auto p = packet::parse(syn);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->family, AF_INET);
  EXPECT_EQ(p->protocol, packet::kTcp);
  EXPECT_EQ(p->src.port, 40000);
  EXPECT_EQ(p->dst.port, 443);
  EXPECT_EQ(p->tcpFlags, packet::kSyn);
  EXPECT_TRUE(packet::sameIp(p->dst.ip, ep("192.0.2.80", 0).ip));
  // Summed over a packet that already holds its checksum, the result is 0; a single changed bit
  // would make it something else.
  EXPECT_EQ(packet::transportChecksum(syn, *p), 0);

  auto six = tcpPacket(ep("fd00:dec::1", 1), ep("2001:db8::1", 2), packet::kAck, "data", true);
  p = packet::parse(six);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->family, AF_INET6);
  // The transport header is found behind the extension header: 40 + 8. The 20 byte TCP header then
  // leaves the 4 bytes of "data".
  EXPECT_EQ(p->l4Offset, 48u);
  EXPECT_EQ(six.size() - p->payloadOffset, 4u);

  auto udp = bytesOf(packet::buildUdp(ep("2001:db8::1", 53), ep("fd00:dec::1", 5353), "answer"));
  // Trailing bytes beyond the datagram (padding) are not part of it.
  udp.push_back(0xee);
  p = packet::parse(udp);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->protocol, packet::kUdp);
  // The length comes from the packet's own headers, not from the buffer, so the byte added above
  // is left out.
  EXPECT_EQ(p->length, udp.size() - 1);
  EXPECT_EQ(std::string(udp.begin() + static_cast<long>(p->payloadOffset),
                        udp.begin() + static_cast<long>(p->length)),
            "answer");
  EXPECT_EQ(packet::transportChecksum(udp, *p), 0);
}

// Each case spoils a valid packet or cuts it short. good4 is 20 + 20 + 1 = 41 bytes, udp4 is 20 +
// 8 + 1 = 29 and good6 is 40 + 20 + 1 = 61, which is where the offsets below come from. The
// checksums are not brought up to date after an edit.
TEST(TunPacket, RefusesMalformedAndFragmentedPackets) {
  auto good4 = tcpPacket(ep("10.0.0.1", 1), ep("10.0.0.2", 2), packet::kSyn, "x");
  auto good6 = tcpPacket(ep("fd00::1", 1), ep("fd00::2", 2), packet::kSyn, "x");
  auto udp4 = bytesOf(packet::buildUdp(ep("10.0.0.1", 1), ep("10.0.0.2", 2), "x"));
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"version 5", [&] {
                     auto b = good4;
                     b[0] = 0x55;
                     return b;
                   }()});
  // Four words are 16 bytes, less than the fixed IPv4 header.
  cases.push_back({"header length below 20", [&] {
                     auto b = good4;
                     b[0] = 0x44;
                     return b;
                   }()});
  // Fifteen words are 60 bytes, but the buffer ends at 40.
  cases.push_back({"header length past the end", [&] {
                     auto b = good4;
                     b[0] = 0x4f;
                     b.resize(40);
                     return b;
                   }()});
  // The header still says 41 bytes while 40 are left.
  cases.push_back({"total length past the end", [&] {
                     auto b = good4;
                     b.pop_back();
                     return b;
                   }()});
  // Bit 0x20 of byte 6 says that more fragments follow, so this packet holds just the start of a
  // datagram.
  cases.push_back({"more fragments", [&] {
                     auto b = good4;
                     b[6] = 0x20;
                     return b;
                   }()});
  // The offset counts units of 8 bytes, so this is the part from byte 8 on. A later fragment does
  // not begin with a transport header, and reading ports from it would give payload bytes.
  cases.push_back({"fragment offset", [&] {
                     auto b = good4;
                     b[7] = 0x01;
                     return b;
                   }()});
  // Byte 32 is 20 + 12, the TCP data offset. 0xf0 claims 60 bytes of header, which would end at 80
  // in a packet of 41.
  cases.push_back({"tcp data offset past the end", [&] {
                     auto b = good4;
                     b[32] = 0xf0;
                     return b;
                   }()});
  cases.push_back({"tcp data offset below 5", [&] {
                     auto b = good4;
                     b[32] = 0x40;
                     return b;
                   }()});
  // The total length is lowered to match the cut, so the IP header is consistent and the 10 bytes
  // left for TCP are the reason to refuse.
  cases.push_back({"tcp header cut", [&] {
                     auto b = good4;
                     b.resize(30);
                     b[3] = 30;
                     return b;
                   }()});
  // Byte 25 is the low byte of the UDP length, which is 9 here: 8 of header and 1 of payload.
  cases.push_back({"udp length past the end", [&] {
                     auto b = udp4;
                     b[25] = 0xff;
                     return b;
                   }()});
  cases.push_back({"udp length below 8", [&] {
                     auto b = udp4;
                     b[25] = 4;
                     return b;
                   }()});
  // One byte less than the fixed IPv6 header of 40.
  cases.push_back({"ipv6 short", Bytes(good6.begin(), good6.begin() + 39)});
  cases.push_back({"ipv6 payload past the end", [&] {
                     auto b = good6;
                     b[5] += 1;
                     return b;
                   }()});
  // Next header 44 is the fragment header; no ports can be relied on behind it.
  cases.push_back({"ipv6 fragment header", [&] {
                     auto b = good6;
                     b[6] = 44;
                     return b;
                   }()});
  // 60 is the destination options header and byte 41 its length: (255 + 1) * 8 = 2048 bytes, far
  // past the end. A parser that walks extension headers has to check the bound at each step.
  cases.push_back({"ipv6 option header past the end", [&] {
                     auto b = good6;
                     b[6] = 60;
                     b[41] = 0xff;
                     return b;
                   }()});
  for (const auto& c : cases) EXPECT_FALSE(packet::parse(c.bytes)) << c.what;
}

// After rewriting, the kernel must still accept the packet: every checksum
// verifies, for TCP and UDP, both families, odd payload lengths included.
TEST(TunPacket, RewriteKeepsEveryChecksumValid) {
  struct Case {
    Endpoint from, to, newFrom, newTo;
  };
  std::vector<Case> cases = {
      {ep("172.19.0.1", 51000), ep("93.184.216.34", 443), ep("172.19.0.2", 10000),
       ep("172.19.0.1", 39999)},
      {ep("172.19.0.1", 65535), ep("0.0.0.0", 0), ep("255.255.255.255", 1), ep("172.19.0.1", 0)},
      {ep("fd00:dec::1", 51000), ep("2001:db8::80", 80), ep("fd00:dec::2", 10001),
       ep("fd00:dec::1", 40000)},
  };
  for (const auto& c : cases) {
    // Lengths 1 and 1401 leave a last byte without a partner, which the 16 bit sum pads with zero.
    for (const std::string& payload :
         std::vector<std::string>{"", "a", "odd length payload", std::string(1401, 'z')}) {
      auto b = tcpPacket(c.from, c.to, packet::kAck, payload);
      auto p = packet::parse(b);
      ASSERT_TRUE(p);
      packet::rewrite(b, *p, c.newFrom, c.newTo);
      // Parsed again because p still describes the packet before the rewrite; the checks must read
      // the new bytes.
      auto q = packet::parse(b);
      ASSERT_TRUE(q);
      EXPECT_TRUE(packet::sameIp(q->src.ip, c.newFrom.ip));
      EXPECT_EQ(q->src.port, c.newFrom.port);
      EXPECT_EQ(q->dst.port, c.newTo.port);
      EXPECT_EQ(packet::transportChecksum(b, *q), 0);
      if (q->family == AF_INET) {
        EXPECT_EQ(packet::ipv4HeaderChecksum(b), 0);
      }
      EXPECT_EQ(std::string(b.begin() + static_cast<long>(q->payloadOffset), b.end()), payload);

      // With checksum offload the field holds the pseudo-header sum only.
      auto partial = tcpPacket(c.from, c.to, packet::kAck, payload);
      // The field is overwritten with the uncomplemented sum over addresses, protocol and length,
      // the state in which a sender leaves it for the device to finish.
      auto pp = packet::parse(partial);
      std::uint16_t pseudo = packet::pseudoHeaderSum(partial, *pp);
      partial[pp->l4Offset + 16] = static_cast<std::uint8_t>(pseudo >> 8);
      partial[pp->l4Offset + 17] = static_cast<std::uint8_t>(pseudo);
      // The last argument says the checksum is partial. The new addresses must go into the sum but
      // the new ports must not, since they are no part of the pseudo-header and are summed later
      // with the rest of the segment.
      packet::rewrite(partial, *pp, c.newFrom, c.newTo, true);
      auto pq = packet::parse(partial);
      std::uint16_t want = packet::pseudoHeaderSum(partial, *pq);
      EXPECT_EQ(partial[pq->l4Offset + 16] << 8 | partial[pq->l4Offset + 17], want);
      if (pq->family == AF_INET) {
        EXPECT_EQ(packet::ipv4HeaderChecksum(partial), 0);
      }

      auto u = bytesOf(packet::buildUdp(c.from, c.to, payload));
      auto pu = packet::parse(u);
      ASSERT_TRUE(pu);
      EXPECT_EQ(packet::transportChecksum(u, *pu), 0);
      packet::rewrite(u, *pu, c.newFrom, c.newTo);
      EXPECT_EQ(packet::transportChecksum(u, *packet::parse(u)), 0);
    }
  }
  // IPv4 UDP sent without a checksum keeps having none.
  auto u = bytesOf(packet::buildUdp(ep("10.0.0.1", 1), ep("10.0.0.2", 2), "x"));
  // The checksum is at 20 + 6. Zero means "none" in IPv4 UDP, so adjusting it for the new
  // addresses would produce a nonzero value that the receiver checks and finds wrong.
  u[26] = u[27] = 0;
  packet::rewrite(u, *packet::parse(u), ep("10.9.9.9", 9), ep("10.8.8.8", 8));
  EXPECT_EQ(u[26], 0);
  EXPECT_EQ(u[27], 0);
  // Mixed families cannot be built.
  EXPECT_EQ(packet::buildUdp(ep("10.0.0.1", 1), ep("fd00::1", 2), "x"), "");
}

// Reads four bytes in network order; at + 3 must be inside b. The casts come before the shifts so
// that a high first byte does not run into the sign bit of int.
std::uint32_t load32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

// The client's stack takes a reset only if its numbers fit the segment it
// answers; and the kernel drops it outright if a checksum is off.
TEST(TunPacket, ResetAnswersTheRefusedSegment) {
  // wantAck is compared just when wantFlags contains the ACK bit; for the other cases its 0 is a
  // filler.
  struct Case {
    const char* what;
    std::uint8_t flags;
    std::string payload;
    std::uint8_t wantFlags;
    std::uint32_t wantSeq, wantAck;
  };
  // seq lies 16 below the wrap, and the four bytes of ack differ, so a swapped byte order would
  // show.
  const std::uint32_t seq = 0xfffffff0, ack = 0x01020304;
  // A segment with ACK is answered from its own ack number, and the reset needs no ACK. Without
  // one, the reset has sequence 0 and acknowledges what the segment occupied: its payload, plus
  // one for a SYN or FIN.
  std::vector<Case> cases = {
      {"data on an established flow", packet::kAck | 0x08, "hello", packet::kRst, ack, 0},
      {"bare ack", packet::kAck, "", packet::kRst, ack, 0},
      {"fin with ack", packet::kAck | packet::kFin, "", packet::kRst, ack, 0},
      {"syn when no port is free", packet::kSyn, "", packet::kRst | packet::kAck, 0, seq + 1},
      // The sequence space wraps: 0xfffffff0 + 17 + 1.
      {"fin without ack", packet::kFin, std::string(17, 'x'), packet::kRst | packet::kAck, 0, 2},
  };
  for (const char* clientIp : {"172.19.0.1", "fd00:dec::1"}) {
    Endpoint client = ep(clientIp, 40000);
    Endpoint server = ep(client.ip.family == AF_INET ? "192.0.2.80" : "2001:db8::80", 443);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(clientIp) + ": " + c.what);
      auto seg = tcpPacket(client, server, c.flags, c.payload, false, seq, ack);
      auto p = packet::parse(seg);
      ASSERT_TRUE(p);
      auto rst = bytesOf(packet::buildTcpReset(seg, *p));
      auto r = packet::parse(rst);
      ASSERT_TRUE(r);
      EXPECT_TRUE(packet::sameIp(r->src.ip, server.ip));
      EXPECT_TRUE(packet::sameIp(r->dst.ip, client.ip));
      EXPECT_EQ(r->src.port, server.port);
      EXPECT_EQ(r->dst.port, client.port);
      EXPECT_EQ(r->tcpFlags, c.wantFlags);
      // Offsets 4 and 8 in the TCP header are the sequence and acknowledgment numbers.
      EXPECT_EQ(load32(rst, r->l4Offset + 4), c.wantSeq);
      if (c.wantFlags & packet::kAck) {
        EXPECT_EQ(load32(rst, r->l4Offset + 8), c.wantAck);
      }
      EXPECT_EQ(r->payloadOffset, r->length) << "a reset carries no data";
      EXPECT_EQ(packet::transportChecksum(rst, *r), 0);
      if (r->family == AF_INET) {
        EXPECT_EQ(packet::ipv4HeaderChecksum(rst), 0);
      }
    }
    // A reset is never answered, or two ends without the flow would trade
    // resets for ever.
    auto reset = tcpPacket(client, server, packet::kRst | packet::kAck, "", false, seq, ack);
    EXPECT_EQ(packet::buildTcpReset(reset, *packet::parse(reset)), "");
  }
}

// A push that finds the queue empty returns queuedFirst, the producer's cue to wake the consumer.
// Further pushes return queued, as one takeAll fetches the whole batch.
TEST(TunDatagramQueue, BoundedInCountAndBytesAndWakesOncePerBatch) {
  using Q = inbound::tun::DatagramQueue;
  // The payload sizes differ so that a datagram can be recognised by its size after it is taken.
  auto dgram = [](std::size_t n) {
    return Q::Datagram{ep("172.19.0.1", 1), ep("192.0.2.1", 53), std::string(n, 'd')};
  };
  // Three datagrams at most; the byte limit of 1 MiB is out of reach here, so just the count
  // decides.
  Q byCount(3, 1 << 20);
  EXPECT_EQ(byCount.push(dgram(1)), Q::Push::queuedFirst);
  EXPECT_EQ(byCount.push(dgram(2)), Q::Push::queued);
  EXPECT_EQ(byCount.push(dgram(3)), Q::Push::queued);
  EXPECT_EQ(byCount.push(dgram(4)), Q::Push::dropped);
  auto taken = byCount.takeAll();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken.front().payload.size(), 1u)
      << "oldest first; the excess, not the queued, is dropped";
  EXPECT_EQ(taken.back().payload.size(), 3u);
  EXPECT_EQ(byCount.push(dgram(5)), Q::Push::queuedFirst)
      << "room again, and the consumer is woken again";

  // Now the bytes decide: 600 + 500 = 1100 is over 1000 and refused, while 600 + 400 = 1000 just
  // fits. The refused one must not be counted, or the 400 would fail as well.
  Q byBytes(100, 1000);
  EXPECT_EQ(byBytes.push(dgram(600)), Q::Push::queuedFirst);
  EXPECT_EQ(byBytes.push(dgram(500)), Q::Push::dropped);
  EXPECT_EQ(byBytes.push(dgram(400)), Q::Push::queued) << "a smaller datagram still fits";
  EXPECT_EQ(byBytes.takeAll().size(), 2u);
  EXPECT_EQ(byBytes.push(dgram(1000)), Q::Push::queuedFirst) << "taking frees the bytes";
}

TEST(TunTcpNat, FlowsGetTheirOwnPortsAndOnlySynOpensOne) {
  // Both ends of the range belong to it: 20000, 20001 and 20002 serve the three flows below, and a
  // fourth finds nothing.
  inbound::tun::TcpNat nat(20000, 20002);
  auto now = inbound::tun::TcpNat::Clock::now();
  inbound::tun::TcpFlow a{ep("172.19.0.1", 1000), ep("192.0.2.1", 80)};
  inbound::tun::TcpFlow b{ep("172.19.0.1", 1001), ep("192.0.2.1", 80)};
  // Same client address and port as a, another server: a flow is told apart by both endpoints, not
  // by its source alone.
  inbound::tun::TcpFlow c{ep("172.19.0.1", 1000), ep("192.0.2.2", 80)};
  EXPECT_FALSE(nat.outbound(a, packet::kAck, now)) << "a stray segment opens nothing";
  auto pa = nat.outbound(a, packet::kSyn, now);
  auto pb = nat.outbound(b, packet::kSyn, now);
  auto pc = nat.outbound(c, packet::kSyn, now);
  ASSERT_TRUE(pa && pb && pc);
  EXPECT_NE(*pa, *pb);
  EXPECT_NE(*pb, *pc);
  EXPECT_EQ(nat.outbound(a, packet::kAck, now), pa)
      << "later segments and retransmitted SYNs keep their port";
  EXPECT_EQ(nat.outbound(a, packet::kSyn, now), pa);
  inbound::tun::TcpFlow d{ep("172.19.0.1", 1002), ep("192.0.2.1", 80)};
  EXPECT_FALSE(nat.outbound(d, packet::kSyn, now)) << "range exhausted";
  // The way back: the port given to b leads to b's original endpoints, which is how a reply gets
  // its real addresses again.
  auto back = nat.inbound(*pb, packet::kAck, now);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->src.port, 1001);
  EXPECT_FALSE(nat.inbound(19999, packet::kAck, now));

  // Accepted once; unaccepted flows go after their linger, accepted ones stay
  // until released.
  auto accepted = nat.accept(*pa);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(nat.accept(*pa));
  // 120 seconds is past both limits passed to sweep, yet a survives because it was accepted; b and
  // c never were, so they go.
  auto later = now + std::chrono::seconds(120);
  nat.sweep(later, std::chrono::seconds(60), std::chrono::seconds(30));
  EXPECT_EQ(nat.size(), 1u);
  EXPECT_TRUE(nat.inbound(*pa, packet::kAck, later));
  // Releasing does not remove the flow at once. It is kept for a while from the time passed here,
  // so 10 seconds later it still translates and an hour later it is gone.
  nat.release(*pa, accepted->id, later);
  nat.sweep(later + std::chrono::seconds(10), std::chrono::seconds(60), std::chrono::seconds(30));
  EXPECT_EQ(nat.size(), 1u) << "closing packets still pass";
  nat.sweep(later + std::chrono::hours(1), std::chrono::seconds(60), std::chrono::seconds(30));
  EXPECT_EQ(nat.size(), 0u);
  EXPECT_FALSE(nat.inbound(*pa, packet::kAck, later));
  // d was refused while the range was full; the swept ports can be given out again.
  EXPECT_TRUE(nat.outbound(d, packet::kSyn, later));
}

// A client that starts over with the same address pair must not land on the
// old connection's port: the kernel still holds that connection there, and
// the listener has taken it once already.
TEST(TunTcpNat, SynAfterTheOldConnectionEndedGetsAFreshPort) {
  using inbound::tun::TcpNat;
  struct Case {
    const char* what;
    // Ends the connection in one of four ways. Each case uses just the arguments it needs: release
    // works by port and id, packets from the client by flow, packets towards it by port.
    std::function<void(TcpNat&, std::uint16_t port, std::uint64_t id, TcpNat::Clock::time_point)>
        end;
  };
  inbound::tun::TcpFlow a{ep("172.19.0.1", 1000), ep("192.0.2.1", 80)};
  std::vector<Case> cases = {
      {"relay ended",
       [](TcpNat& n, std::uint16_t p, std::uint64_t id, auto t) { n.release(p, id, t); }},
      {"client reset",
       [&](TcpNat& n, std::uint16_t, std::uint64_t, auto t) { n.outbound(a, packet::kRst, t); }},
      {"reset towards client",
       [](TcpNat& n, std::uint16_t p, std::uint64_t, auto t) { n.inbound(p, packet::kRst, t); }},
      {"fin both ways",
       [&](TcpNat& n, std::uint16_t p, std::uint64_t, auto t) {
         // The server side closes first and the client answers. After both FINs the pair counts as
         // ended, though neither side sent a reset and release was not called.
         n.inbound(p, packet::kFin | packet::kAck, t);
         n.outbound(a, packet::kFin | packet::kAck, t);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two ports: one for the old connection and one that must be found for the new.
    TcpNat nat(20000, 20001);
    auto now = TcpNat::Clock::now();
    auto first = nat.outbound(a, packet::kSyn, now);
    ASSERT_TRUE(first);
    auto acc = nat.accept(*first);
    ASSERT_TRUE(acc);
    EXPECT_EQ(nat.outbound(a, packet::kSyn, now), first)
        << "a SYN on a live connection is not a new one";
    c.end(nat, *first, acc->id, now);
    // The same now is used throughout and sweep is not called, so the fresh port must come from
    // the table noticing the end, not from time passing.
    auto second = nat.outbound(a, packet::kSyn, now);
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    // The new flow replaces the old entry instead of standing beside it.
    EXPECT_EQ(nat.size(), 1u);
    EXPECT_FALSE(nat.inbound(*first, packet::kAck, now))
        << "the old connection's packets lead nowhere";
    // Being accepted once counts per connection, so the pair's new flow can be accepted although
    // its old one was.
    EXPECT_TRUE(nat.accept(*second));
  }

  // The range wraps and the old port serves the pair again: the old relay's
  // late release must not end the new connection.
  TcpNat nat(20000, 20001);
  auto now = TcpNat::Clock::now();
  auto p1 = nat.outbound(a, packet::kSyn, now);
  // The id is kept past the end of its connection, to play the relay that releases late.
  auto old = nat.accept(*p1);
  nat.outbound(a, packet::kRst, now);
  auto p2 = nat.outbound(a, packet::kSyn, now);
  nat.outbound(a, packet::kRst, now);
  // Two ports have been used by now, so the third SYN comes round to the first one. Port and
  // address pair are then the same as at the start, and just the id tells the connections apart.
  auto p3 = nat.outbound(a, packet::kSyn, now);
  ASSERT_TRUE(p2 && p3);
  ASSERT_EQ(*p3, *p1);
  // Accepted so that sweep keeps the flow for as long as it is not released.
  ASSERT_TRUE(nat.accept(*p3));
  nat.release(*p1, old->id, now);
  // Had the stale release counted, the hour would have carried the flow past its closing time and
  // the sweep would have removed it.
  nat.sweep(now + std::chrono::hours(1), std::chrono::hours(2), std::chrono::seconds(30));
  EXPECT_TRUE(nat.inbound(*p3, packet::kAck, now));
}

}  // namespace
