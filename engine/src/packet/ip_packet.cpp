/*
 * Parses IPv4 and IPv6 packets, swaps their addresses and ports in place, and builds UDP datagrams
 * and TCP resets. ipHeaders finds where the IP headers end, and parse adds the transport details.
 * The resulting Packet holds offsets that rewrite and the checksum functions use without checking
 * them again, so it belongs with the buffer it was parsed from. The builders lay down an IP header
 * with zeroed transport bytes, fill those in and compute the transport checksum last.
 */
#include "packet/ip_packet.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace korvid::engine::packet {

namespace {

// Works byte by byte, so the pointer may be unaligned and the host's byte order does not matter.
std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Adds the carries back into the low 16 bits, as one's-complement sums need. One pass can carry
// again, hence the loop: 0x1ffff gives 0x10000, then 1.
std::uint32_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

// Sum of 16-bit big-endian words; an odd trailing byte is padded with zero.
std::uint32_t sumBytes(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  // Even 64 KiB of 0xff bytes, 32768 words, stays below 2^32, so folding once at the end is
  // enough.
  for (; n >= 2; p += 2, n -= 2) sum += load16(p);
  // Because of this padding, a sum can be carried on into another range only after an even number
  // of bytes.
  if (n) sum += static_cast<std::uint32_t>(p[0]) << 8;
  return fold(sum);
}

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m'), word by word.
struct Adjust {
  // Collects the change from several replaced ranges, so that one address change can serve both
  // the IP header and the transport checksum.
  std::uint32_t sum = 0;
  // `n` must be even, as it is for addresses and ports. A word going from 0x0001 to 0x0003 adds
  // 0xfffe + 0x0003 = 0x10001, which folds to 2, the difference.
  void replace(const std::uint8_t* oldBytes, const std::uint8_t* newBytes, std::size_t n) {
    for (std::size_t i = 0; i + 1 < n; i += 2) {
      sum += static_cast<std::uint16_t>(~load16(oldBytes + i));
      sum += load16(newBytes + i);
    }
    sum = fold(sum);
  }
  void apply(std::uint8_t* csum, bool udpZeroMeansNone) const {
    std::uint16_t old = load16(csum);
    if (udpZeroMeansNone && old == 0) return;  // IPv4 UDP sent without a checksum
    // With that change of 2, an old checksum of 0x1234 becomes ~(0xedcb + 2) = 0x1232: the field
    // falls by what the data rose.
    std::uint32_t s = fold(static_cast<std::uint16_t>(~old) + sum);
    std::uint16_t out = static_cast<std::uint16_t>(~s);
    if (udpZeroMeansNone && out == 0) out = 0xffff;
    store16(csum, out);
  }
};

// In these three helpers anything but AF_INET counts as IPv6, so the family must be settled
// before.
std::size_t addrLen(int family) {
  return family == AF_INET ? 4 : 16;
}
std::size_t srcOffset(int family) {
  return family == AF_INET ? 12 : 8;
}
std::size_t dstOffset(int family) {
  return family == AF_INET ? 16 : 24;
}

// Needs `length` and `l4Offset` set. False rejects the whole packet; for UDP, `length` may come
// out shorter than the IP header said.
bool parseTransport(std::span<const std::uint8_t> d, Packet& p) {
  std::size_t left = p.length - p.l4Offset;
  const std::uint8_t* l4 = d.data() + p.l4Offset;
  if (p.protocol == kTcp) {
    if (left < 20) return false;
    // The high nibble counts 32-bit words: 5 means 20 bytes, the least a TCP header can have.
    std::size_t hl = static_cast<std::size_t>(l4[12] >> 4) * 4;
    if (hl < 20 || hl > left) return false;
    p.tcpFlags = l4[13];
    p.payloadOffset = p.l4Offset + hl;
  } else if (p.protocol == kUdp) {
    if (left < 8) return false;
    std::size_t ul = load16(l4 + 4);
    if (ul < 8 || ul > left) return false;
    p.length = p.l4Offset + ul;  // trailing bytes past the UDP length are not ours
    p.payloadOffset = p.l4Offset + 8;
  } else {
    p.payloadOffset = p.l4Offset;
    return true;
  }
  p.src.port = load16(l4);
  p.dst.port = load16(l4 + 2);
  return true;
}

}  // namespace

bool sameIp(const IpAddress& a, const IpAddress& b) {
  // Bytes past the end of an IPv4 address are left out of the comparison and may hold anything.
  return a.family == b.family &&
         std::memcmp(a.bytes.data(), b.bytes.data(), addrLen(a.family)) == 0;
}

std::optional<IpHeaders> ipHeaders(std::span<const std::uint8_t> d) {
  if (d.empty()) return std::nullopt;
  IpHeaders h;
  int version = d[0] >> 4;
  if (version == 4) {
    if (d.size() < 20) return std::nullopt;
    std::size_t ihl = static_cast<std::size_t>(d[0] & 0x0f) * 4;
    std::size_t total = load16(d.data() + 2);
    // The datagram may be shorter than the buffer, never longer. A first byte of 0x45 gives a
    // header of 5 * 4 = 20 bytes.
    if (ihl < 20 || total < ihl || total > d.size()) return std::nullopt;
    h.family = AF_INET;
    h.total = total;
    h.l4Offset = ihl;
    h.next = d[9];
    return h;
  }
  if (version != 6 || d.size() < 40) return std::nullopt;
  std::size_t total = 40 + static_cast<std::size_t>(load16(d.data() + 4));
  if (total > d.size()) return std::nullopt;
  std::uint8_t next = d[6];
  std::size_t off = 40;
  // Each skipped header names its successor in byte 0 and gives its length in byte 1, in 8-byte
  // units beyond the first: 1 means 16 bytes. At most nine are followed before the packet is
  // refused.
  for (int hops = 0; next == 0 || next == 43 || next == 60; ++hops) {
    if (hops > 8 || off + 8 > total) return std::nullopt;
    std::size_t len = (static_cast<std::size_t>(d[off + 1]) + 1) * 8;
    next = d[off];
    off += len;
    // Keeps `l4Offset` at or below `total`, so that later subtractions of the two cannot wrap.
    if (off > total) return std::nullopt;
  }
  h.family = AF_INET6;
  h.total = total;
  h.l4Offset = off;
  h.next = next;
  return h;
}

std::optional<Packet> parse(std::span<const std::uint8_t> d) {
  auto h = ipHeaders(d);
  if (!h) return std::nullopt;
  // Fragments are reassembled elsewhere: an IPv4 offset or more-fragments
  // bit, or an IPv6 fragment header.
  if (h->family == AF_INET && (load16(d.data() + 6) & 0x3fff)) return std::nullopt;
  if (h->family == AF_INET6 && h->next == 44) return std::nullopt;
  Packet p;
  p.family = h->family;
  p.protocol = h->next;
  p.l4Offset = h->l4Offset;
  p.length = h->total;
  p.src.ip.family = p.dst.ip.family = p.family;
  std::size_t n = addrLen(p.family);
  // ipHeaders has made sure of 20 or 40 bytes, so both addresses lie inside the buffer.
  std::memcpy(p.src.ip.bytes.data(), d.data() + srcOffset(p.family), n);
  std::memcpy(p.dst.ip.bytes.data(), d.data() + dstOffset(p.family), n);
  if (!parseTransport(d, p)) return std::nullopt;
  return p;
}

// The old bytes are read for the checksum changes first and overwritten last; copied earlier, old
// and new would be equal and the checksums would stay as they were. Port bytes are written
// whatever the protocol, so only TCP and UDP packets may come here.
void rewrite(std::span<std::uint8_t> d, const Packet& p, const Endpoint& src, const Endpoint& dst,
             bool partialChecksum) {
  std::size_t n = addrLen(p.family);
  std::uint8_t* so = d.data() + srcOffset(p.family);
  std::uint8_t* dso = d.data() + dstOffset(p.family);
  Adjust addrs;
  addrs.replace(so, src.ip.bytes.data(), n);
  addrs.replace(dso, dst.ip.bytes.data(), n);
  std::uint8_t* l4 = d.data() + p.l4Offset;
  std::uint8_t newPorts[4];
  store16(newPorts, src.port);
  store16(newPorts + 2, dst.port);
  std::uint8_t* csum = p.protocol == kTcp ? l4 + 16 : p.protocol == kUdp ? l4 + 6 : nullptr;
  if (csum && partialChecksum) {
    // The field is an uncomplemented partial sum: add the change directly.
    store16(csum, static_cast<std::uint16_t>(fold(load16(csum) + addrs.sum)));
  } else if (csum) {
    // Ports count in the transport checksum alone, so their change goes into a copy and the IPv4
    // header gets just the addresses' change.
    Adjust l4sum = addrs;
    l4sum.replace(l4, newPorts, 4);
    l4sum.apply(csum, p.protocol == kUdp && p.family == AF_INET);
  }
  if (p.family == AF_INET) addrs.apply(d.data() + 10, false);
  std::memcpy(so, src.ip.bytes.data(), n);
  std::memcpy(dso, dst.ip.bytes.data(), n);
  std::memcpy(l4, newPorts, 4);
}

std::uint16_t pseudoHeaderSum(std::span<const std::uint8_t> d, const Packet& p) {
  std::size_t n = addrLen(p.family);
  std::size_t segment = p.length - p.l4Offset;
  std::uint32_t sum = sumBytes(d.data() + srcOffset(p.family), n);
  sum = sumBytes(d.data() + dstOffset(p.family), n, sum);
  sum += p.protocol;
  // IPv6 has a 32-bit length here. Adding it in halves suits IPv4 too, where the upper half is
  // zero.
  sum += static_cast<std::uint32_t>(segment >> 16);
  sum += static_cast<std::uint32_t>(segment & 0xffff);
  return static_cast<std::uint16_t>(fold(sum));
}

// The checksum field is part of the sum, so it must still be zero when a packet is being built.
std::uint16_t transportChecksum(std::span<const std::uint8_t> d, const Packet& p) {
  std::uint32_t sum = pseudoHeaderSum(d, p);
  sum = sumBytes(d.data() + p.l4Offset, p.length - p.l4Offset, sum);
  return static_cast<std::uint16_t>(~fold(sum));
}

std::uint16_t ipv4HeaderChecksum(std::span<const std::uint8_t> d) {
  // An error gives 0xffff because 0 would read as a right checksum.
  if (d.size() < 20) return 0xffff;
  std::size_t ihl = static_cast<std::size_t>(d[0] & 0x0f) * 4;
  if (ihl < 20 || ihl > d.size()) return 0xffff;
  return static_cast<std::uint16_t>(~sumBytes(d.data(), ihl));
}

namespace {

// An IP header from src to dst for `l4Len` bytes of `protocol`, with the
// transport part zeroed; nothing when it cannot be represented.
std::string ipDatagram(const Endpoint& src, const Endpoint& dst, std::uint8_t protocol,
                       std::size_t l4Len, std::uint8_t ttl) {
  if (src.ip.family != dst.ip.family || (src.ip.family != AF_INET && src.ip.family != AF_INET6))
    return {};
  bool v4 = src.ip.family == AF_INET;
  std::size_t ipLen = v4 ? 20 : 40;
  // The IPv4 length field counts the header and the IPv6 one does not, so up to 65515 transport
  // bytes fit in the first and 65535 in the second.
  if (l4Len + (v4 ? ipLen : 0) > 0xffff) return {};
  std::string out(ipLen + l4Len, '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(out.data());
  if (v4) {
    b[0] = 0x45;
    store16(b + 2, static_cast<std::uint16_t>(ipLen + l4Len));
    store16(b + 6, 0x4000);  // don't fragment
    b[8] = ttl;
    b[9] = protocol;
  } else {
    b[0] = 0x60;
    store16(b + 4, static_cast<std::uint16_t>(l4Len));
    b[6] = protocol;
    b[7] = ttl;
  }
  std::size_t n = addrLen(src.ip.family);
  std::memcpy(b + srcOffset(src.ip.family), src.ip.bytes.data(), n);
  std::memcpy(b + dstOffset(src.ip.family), dst.ip.bytes.data(), n);
  // Covers the whole header, so it comes after the other fields, while its own is still zero.
  if (v4) store16(b + 10, static_cast<std::uint16_t>(~sumBytes(b, 20)));
  std::uint8_t* l4 = b + ipLen;
  store16(l4, src.port);
  store16(l4 + 2, dst.port);
  return out;
}

// Fills in the transport checksum of a datagram made by ipDatagram.
void finishChecksum(std::string& out, std::uint8_t protocol, std::size_t checksumAt) {
  auto* b = reinterpret_cast<std::uint8_t*>(out.data());
  // Sets just the fields that transportChecksum reads.
  Packet p;
  p.family = (b[0] >> 4) == 4 ? AF_INET : AF_INET6;
  p.protocol = protocol;
  p.l4Offset = p.family == AF_INET ? 20 : 40;
  p.length = out.size();
  std::uint16_t c = transportChecksum(std::span<const std::uint8_t>(b, out.size()), p);
  // In UDP an all-zero field means "no checksum"; its complement stands in.
  if (protocol == kUdp && c == 0) c = 0xffff;
  store16(b + p.l4Offset + checksumAt, c);
}

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(load16(p)) << 16 | load16(p + 2);
}
void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace

std::string buildUdp(const Endpoint& src, const Endpoint& dst, std::string_view payload,
                     std::uint8_t ttl) {
  std::size_t udpLen = 8 + payload.size();
  std::string out = ipDatagram(src, dst, kUdp, udpLen, ttl);
  if (out.empty()) return out;
  auto* u = reinterpret_cast<std::uint8_t*>(out.data()) + (src.ip.family == AF_INET ? 20 : 40);
  // Cannot be cut short by the cast: ipDatagram has already refused anything that exceeds 16 bits.
  store16(u + 4, static_cast<std::uint16_t>(udpLen));
  std::memcpy(u + 8, payload.data(), payload.size());
  finishChecksum(out, kUdp, 6);
  return out;
}

std::string buildTcpReset(std::span<const std::uint8_t> d, const Packet& p, std::uint8_t ttl) {
  // The length checks also keep the subtraction for `occupied` from wrapping.
  if (p.protocol != kTcp || (p.tcpFlags & kRst) || p.payloadOffset > p.length ||
      p.length > d.size())
    return {};
  const std::uint8_t* in = d.data() + p.l4Offset;
  std::string out = ipDatagram(p.dst, p.src, kTcp, 20, ttl);
  if (out.empty()) return out;
  auto* t = reinterpret_cast<std::uint8_t*>(out.data()) + (p.family == AF_INET ? 20 : 40);
  // A segment that acknowledges something is answered from exactly that
  // sequence number; one that does not is answered with an acknowledgment
  // of all it occupied, so the sender can tell the reset is about it.
  if (p.tcpFlags & kAck) {
    store32(t + 4, load32(in + 8));
    t[13] = kRst;
  } else {
    std::uint32_t occupied = static_cast<std::uint32_t>(p.length - p.payloadOffset);
    if (p.tcpFlags & kSyn) ++occupied;
    if (p.tcpFlags & kFin) ++occupied;
    // SYN and FIN take one sequence number each: a bare SYN at 1000 is acknowledged with 1001, and
    // 10 bytes with FIN at 1000 with 1011. The sum wraps at 2^32 as sequence numbers do.
    store32(t + 8, load32(in + 4) + occupied);
    t[13] = kRst | kAck;
  }
  t[12] = 5 << 4;
  finishChecksum(out, kTcp, 16);
  return out;
}

}  // namespace korvid::engine::packet
