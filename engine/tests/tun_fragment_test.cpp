// Reassembly of fragmented UDP datagrams from the device: whole datagrams
// come back in any arrival order, anything that cannot be a faithful
// reassembly is refused, and what is held stays bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "net/socket_factory.h"
#include "packet/ip_fragments.h"
#include "packet/ip_packet.h"

using namespace korvid::engine;
using packet::Endpoint;
using packet::FragmentReassembler;

namespace {

using Bytes = std::vector<std::uint8_t>;

Endpoint ep(const char* ip, std::uint16_t port) {
  return Endpoint{*net::parseIpLiteral(ip), port};
}

std::string payloadOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Fragments of a packet made by buildUdp, cut the way a sending host would.
struct Fragmenter {
  std::string whole;
  std::uint32_t id;
  bool v4() const { return (whole[0] >> 4) == 4; }
  std::size_t ipLen() const { return v4() ? 20 : 40; }
  std::size_t l4Size() const { return whole.size() - ipLen(); }

  // The bytes [offset, offset + len) of the transport part; `more` defaults
  // to whether anything follows them.
  Bytes piece(std::size_t offset, std::size_t len, int more = -1,
              std::uint8_t protocol = packet::kUdp) const {
    bool mf = more < 0 ? offset + len < l4Size() : more == 1;
    const auto* w = reinterpret_cast<const std::uint8_t*>(whole.data());
    Bytes b(w, w + ipLen());
    if (v4()) {
      std::size_t total = 20 + len;
      b[2] = static_cast<std::uint8_t>(total >> 8);
      b[3] = static_cast<std::uint8_t>(total);
      b[4] = static_cast<std::uint8_t>(id >> 8);
      b[5] = static_cast<std::uint8_t>(id);
      std::uint16_t frag = static_cast<std::uint16_t>((mf ? 0x2000 : 0) | offset / 8);
      b[6] = static_cast<std::uint8_t>(frag >> 8);
      b[7] = static_cast<std::uint8_t>(frag);
      b[9] = protocol;
      b[10] = b[11] = 0;
      std::uint16_t h = packet::ipv4HeaderChecksum(b);
      b[10] = static_cast<std::uint8_t>(h >> 8);
      b[11] = static_cast<std::uint8_t>(h);
    } else {
      std::size_t plen = 8 + len;
      b[4] = static_cast<std::uint8_t>(plen >> 8);
      b[5] = static_cast<std::uint8_t>(plen);
      b[6] = 44;
      std::uint16_t fo = static_cast<std::uint16_t>(offset | (mf ? 1 : 0));
      Bytes fh = {protocol,
                  0,
                  static_cast<std::uint8_t>(fo >> 8),
                  static_cast<std::uint8_t>(fo),
                  static_cast<std::uint8_t>(id >> 24),
                  static_cast<std::uint8_t>(id >> 16),
                  static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id)};
      b.insert(b.end(), fh.begin(), fh.end());
    }
    std::size_t from = ipLen() + offset;
    std::size_t to = std::min(whole.size(), from + len);
    if (from < to) b.insert(b.end(), w + from, w + to);
    b.resize(b.size() + (from + len - std::max(from, to)), 0);  // past the end: zeros
    return b;
  }
  // The datagram cut into `mtuData`-byte pieces, in order.
  std::vector<Bytes> all(std::size_t mtuData = 1480) const {
    std::vector<Bytes> out;
    for (std::size_t off = 0; off < l4Size(); off += mtuData)
      out.push_back(piece(off, std::min(mtuData, l4Size() - off)));
    return out;
  }
};

Fragmenter jumbo(const char* from, const char* to, std::uint32_t id = 0x4242,
                 std::size_t size = 9000) {
  return Fragmenter{packet::buildUdp(ep(from, 5000), ep(to, 7), payloadOf(size)), id};
}

// Feeds the fragments; the datagrams completed along the way.
std::vector<std::string> feed(FragmentReassembler& r, const std::vector<Bytes>& frags,
                              FragmentReassembler::Clock::time_point now) {
  std::vector<std::string> done;
  for (const auto& f : frags) {
    if (auto whole = r.add(f, now)) done.push_back(*whole);
  }
  return done;
}

TEST(TunFragments, ReassemblesInAnyArrivalOrder) {
  auto now = FragmentReassembler::Clock::now();
  for (auto [from, to] :
       {std::pair{"172.19.0.1", "192.0.2.80"}, std::pair{"fd00:dec::1", "2001:db8::80"}}) {
    Fragmenter f = jumbo(from, to);
    auto inOrder = f.all();
    ASSERT_EQ(inOrder.size(), 7u);
    auto reversed = std::vector<Bytes>(inOrder.rbegin(), inOrder.rend());
    // Shuffled, the first fragment delivered twice.
    std::vector<Bytes> shuffled = {inOrder[3], inOrder[0], inOrder[6], inOrder[0],
                                   inOrder[1], inOrder[5], inOrder[2], inOrder[4]};
    for (auto [name, order] : {std::pair{"in order", &inOrder}, std::pair{"reversed", &reversed},
                               std::pair{"shuffled, one twice", &shuffled}}) {
      SCOPED_TRACE(std::string(from) + ", " + name);
      FragmentReassembler r;
      std::vector<Bytes> head(order->begin(), order->end() - 1);
      EXPECT_TRUE(feed(r, head, now).empty()) << "nothing before the last missing piece";
      auto done = feed(r, {order->back()}, now);
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(r.size(), 0u);
      Bytes whole(done[0].begin(), done[0].end());
      auto p = packet::parse(whole);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->protocol, packet::kUdp);
      EXPECT_TRUE(packet::sameIp(p->src.ip, ep(from, 0).ip));
      EXPECT_TRUE(packet::sameIp(p->dst.ip, ep(to, 0).ip));
      EXPECT_EQ(p->src.port, 5000);
      EXPECT_EQ(p->dst.port, 7);
      EXPECT_EQ(done[0].substr(p->payloadOffset), payloadOf(9000));
      EXPECT_EQ(packet::transportChecksum(whole, *p), 0)
          << "the sender's checksum covers the whole";
      if (p->family == AF_INET) {
        EXPECT_EQ(packet::ipv4HeaderChecksum(whole), 0);
      }
    }
  }
  // An IPv6 atomic fragment (offset 0, no more) is a whole datagram.
  Fragmenter small = jumbo("fd00:dec::1", "2001:db8::80", 9, 100);
  FragmentReassembler r;
  auto done = feed(r, {small.piece(0, small.l4Size(), 0)}, now);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].substr(48), payloadOf(100));
}

TEST(TunFragments, RefusesWhatCannotBeAFaithfulReassembly) {
  auto now = FragmentReassembler::Clock::now();
  for (auto [from, to] :
       {std::pair{"172.19.0.1", "192.0.2.80"}, std::pair{"fd00:dec::1", "2001:db8::80"}}) {
    Fragmenter f = jumbo(from, to);
    auto good = f.all();
    struct Case {
      const char* what;
      std::vector<Bytes> frags;
    };
    std::vector<Case> cases = {
        // Overlaps rewrite bytes already received; the datagram is dropped
        // whole, and its fragments still to come with it.
        {"overlapping the previous piece", {good[0], f.piece(1472, 1480)}},
        {"overlapping the next piece", {good[1], f.piece(8, 1480)}},
        {"same offset, other bytes",
         {good[0],
          [&] {
            auto b = good[0];
            b.back() ^= 1;
            return b;
          }()}},
        {"a middle piece not in 8-byte units", {f.piece(0, 1481)}},
        {"past 64 KiB", {f.piece(65528, 16, 0)}},
        {"two different ends", {f.piece(8880, 128, 0), f.piece(8880, 136, 0)}},
        {"data past the end", {good.back(), f.piece(8880, 1480, 1)}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(from) + ": " + c.what);
      FragmentReassembler r;
      EXPECT_TRUE(feed(r, c.frags, now).empty());
      EXPECT_TRUE(feed(r, good, now).empty())
          << "the proper pieces arriving later do not revive it";
    }
    // Only UDP is put back together.
    FragmentReassembler r;
    std::vector<Bytes> tcp;
    for (std::size_t off = 0; off < f.l4Size(); off += 1480) {
      tcp.push_back(f.piece(off, std::min<std::size_t>(1480, f.l4Size() - off), -1, packet::kTcp));
    }
    EXPECT_TRUE(feed(r, tcp, now).empty());
    EXPECT_EQ(r.size(), 0u);
  }
}

TEST(TunFragments, HoldsBoundedStateForBoundedTime) {
  auto now = FragmentReassembler::Clock::now();
  packet::FragmentLimits limits;
  limits.maxDatagrams = 2;
  limits.maxBytes = 4000;
  limits.timeout = std::chrono::seconds(30);
  Fragmenter a = jumbo("172.19.0.1", "192.0.2.80", 1, 2000),
             b = jumbo("172.19.0.1", "192.0.2.80", 2, 2000),
             c = jumbo("172.19.0.1", "192.0.2.80", 3, 2000);
  auto fa = a.all(), fb = b.all(), fc = c.all();  // 1480 + 528 bytes each

  {
    SCOPED_TRACE("too many datagrams: the oldest goes");
    FragmentReassembler r(limits);
    feed(r, {fa[0], fb[0], fc[0]}, now);
    EXPECT_EQ(r.size(), 2u);
    EXPECT_TRUE(feed(r, {fa[1]}, now).empty());
    EXPECT_EQ(feed(r, {fc[1]}, now).size(), 1u);
  }
  {
    SCOPED_TRACE("too many bytes: the oldest goes");
    limits.maxDatagrams = 10;
    FragmentReassembler r(limits);
    feed(r, {fa[0], fb[0]}, now);  // 2960 bytes held
    feed(r, {fc[0]}, now);         // 4440 would be too many
    EXPECT_EQ(feed(r, {fc[1]}, now).size(), 1u);
    EXPECT_EQ(feed(r, {fb[1]}, now).size(), 1u);
    EXPECT_TRUE(feed(r, {fa[1]}, now).empty());
  }
  {
    SCOPED_TRACE("too slow: forgotten, counted from the first fragment");
    FragmentReassembler r(limits);
    feed(r, {fa[0]}, now);
    EXPECT_TRUE(feed(r, {fa[0]}, now + std::chrono::seconds(29)).empty());
    EXPECT_TRUE(feed(r, {fa[1]}, now + std::chrono::seconds(31)).empty());
    EXPECT_EQ(feed(r, fa, now + std::chrono::seconds(32)).size(), 1u) << "sent again, it is new";
  }
}

}  // namespace
