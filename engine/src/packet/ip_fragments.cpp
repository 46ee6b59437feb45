#include "packet/ip_fragments.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace korvid::engine::packet {

namespace {

std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(load16(p)) << 16 | load16(p + 2);
}
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

struct Fragment {
  int family = 0;
  IpAddress src, dst;
  std::uint32_t id = 0;
  std::size_t offset = 0;
  bool more = false;
  std::span<const std::uint8_t> data;  // what follows the fragment's headers
};

void copyAddresses(std::span<const std::uint8_t> d, Fragment& f, std::size_t at, std::size_t n) {
  f.src.family = f.dst.family = f.family;
  std::memcpy(f.src.bytes.data(), d.data() + at, n);
  std::memcpy(f.dst.bytes.data(), d.data() + at + n, n);
}

// A fragment of a UDP datagram, or nothing (whole packets included; an
// IPv6 fragment header that says offset 0 and no more is an atomic fragment
// and comes back with offset 0 and `more` false).
std::optional<Fragment> parseFragment(std::span<const std::uint8_t> d) {
  auto h = ipHeaders(d);
  if (!h) return std::nullopt;
  Fragment f;
  f.family = h->family;
  if (h->family == AF_INET) {
    std::uint16_t frag = load16(d.data() + 6);
    f.more = frag & 0x2000;
    f.offset = static_cast<std::size_t>(frag & 0x1fff) * 8;
    if ((!f.more && f.offset == 0) || h->next != kUdp) return std::nullopt;
    f.id = load16(d.data() + 4);
    copyAddresses(d, f, 12, 4);
    f.data = d.subspan(h->l4Offset, h->total - h->l4Offset);
    return f;
  }
  std::size_t off = h->l4Offset;
  if (h->next != 44 || off + 8 > h->total || d[off] != kUdp) return std::nullopt;
  std::uint16_t fo = load16(d.data() + off + 2);
  f.offset = fo & 0xfff8;
  f.more = fo & 1;
  f.id = load32(d.data() + off + 4);
  copyAddresses(d, f, 8, 16);
  f.data = d.subspan(off + 8, h->total - off - 8);
  return f;
}

// One unfragmented UDP packet carrying `l4` (UDP header and payload).
std::string unfragmented(int family, const IpAddress& src, const IpAddress& dst,
                         std::string_view l4) {
  bool v4 = family == AF_INET;
  std::size_t ipLen = v4 ? 20 : 40, n = v4 ? 4 : 16;
  std::string out(ipLen + l4.size(), '\0');
  auto* b = reinterpret_cast<std::uint8_t*>(out.data());
  if (v4) {
    b[0] = 0x45;
    store16(b + 2, static_cast<std::uint16_t>(out.size()));
    b[8] = 64;
    b[9] = kUdp;
    std::memcpy(b + 12, src.bytes.data(), n);
    std::memcpy(b + 16, dst.bytes.data(), n);
    store16(b + 10, ipv4HeaderChecksum(std::span<const std::uint8_t>(b, 20)));
  } else {
    b[0] = 0x60;
    store16(b + 4, static_cast<std::uint16_t>(l4.size()));
    b[6] = kUdp;
    b[7] = 64;
    std::memcpy(b + 8, src.bytes.data(), n);
    std::memcpy(b + 24, dst.bytes.data(), n);
  }
  std::memcpy(b + ipLen, l4.data(), l4.size());
  return out;
}

}  // namespace

bool FragmentReassembler::Key::operator==(const Key& o) const {
  return family == o.family && id == o.id && sameIp(src, o.src) && sameIp(dst, o.dst);
}

std::list<FragmentReassembler::Datagram>::iterator FragmentReassembler::drop(
    std::list<Datagram>::iterator it) {
  bytes_ -= it->bytes;
  return datagrams_.erase(it);
}

std::optional<std::string> FragmentReassembler::add(std::span<const std::uint8_t> packet,
                                                    Clock::time_point now) {
  auto f = parseFragment(packet);
  if (!f) return std::nullopt;
  // Expiry counts from the first fragment, so a sender cannot keep a
  // datagram alive by trickling fragments.
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    it = now - it->created >= limits_.timeout ? drop(it) : std::next(it);
  }
  std::string_view data(reinterpret_cast<const char*>(f->data.data()), f->data.size());
  if (!f->more && f->offset == 0) return unfragmented(f->family, f->src, f->dst, data);

  Key key{f->family, f->src, f->dst, f->id};
  auto it = std::find_if(datagrams_.begin(), datagrams_.end(),
                         [&](const Datagram& d) { return d.key == key; });
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= limits_.maxDatagrams) drop(datagrams_.begin());
    it = datagrams_.emplace(datagrams_.end());
    it->key = key;
    it->created = now;
  }
  Datagram& d = *it;
  if (d.discarded) return std::nullopt;
  auto discard = [&] {
    bytes_ -= d.bytes;
    d.bytes = 0;
    d.pieces.clear();
    d.discarded = true;
    return std::nullopt;
  };
  std::size_t len = data.size(), end = f->offset + len;
  // The reassembled packet must still fit its length field.
  std::size_t limit = f->family == AF_INET ? 0xffff - 20 : 0xffff;
  // Fragments but the last carry whole 8-byte units, or the next could not
  // follow on.
  if (end > limit || (f->more && (len == 0 || len % 8 != 0))) return discard();
  if (!f->more) {
    if ((d.total && *d.total != end) ||
        (!d.pieces.empty() &&
         std::prev(d.pieces.end())->first + std::prev(d.pieces.end())->second.size() > end)) {
      return discard();
    }
    d.total = end;
  } else if (d.total && end > *d.total) {
    return discard();
  }
  auto next = d.pieces.lower_bound(f->offset);
  // The same fragment twice (a retransmission or a duplicated packet) is
  // harmless; any other overlap could be used to rewrite data already
  // checked, so the whole datagram goes.
  if (next != d.pieces.end() && next->first == f->offset && next->second == data)
    return std::nullopt;
  if (next != d.pieces.end() && next->first < end) return discard();
  if (next != d.pieces.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second.size() > f->offset) return discard();
  }
  if (d.pieces.size() >= limits_.maxFragments) return discard();
  for (auto old = datagrams_.begin(); bytes_ + len > limits_.maxBytes && old != datagrams_.end();) {
    old = old == it ? std::next(old) : drop(old);
  }
  if (bytes_ + len > limits_.maxBytes) return discard();
  d.pieces.emplace_hint(next, f->offset, std::string(data));
  d.bytes += len;
  bytes_ += len;

  if (!d.total) return std::nullopt;
  std::size_t at = 0;
  for (const auto& [offset, piece] : d.pieces) {
    if (offset != at) return std::nullopt;
    at += piece.size();
  }
  if (at != *d.total) return std::nullopt;
  std::string l4;
  l4.reserve(at);
  for (const auto& [offset, piece] : d.pieces) l4 += piece;
  std::string out = unfragmented(d.key.family, d.key.src, d.key.dst, l4);
  drop(it);
  return out;
}

}  // namespace korvid::engine::packet
