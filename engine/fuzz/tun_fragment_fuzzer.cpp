// A stream of packets as a TUN device might deliver them, fed to one
// reassembler: it must never read past a packet, never hold more than its
// limits allow, and whatever it gives back must be one whole UDP datagram
// that the packet parser accepts.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "packet/ip_fragments.h"
#include "packet/ip_packet.h"

using namespace korvid::engine;

// Input: packets, each a 2-byte big-endian length and that many bytes, then
// one byte of clock advance in seconds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  packet::FragmentLimits limits;
  limits.maxDatagrams = 4;
  limits.maxBytes = 16384;
  limits.maxFragments = 8;
  packet::FragmentReassembler r(limits);
  auto now = packet::FragmentReassembler::Clock::time_point{};
  std::size_t at = 0;
  while (at + 3 <= size) {
    std::size_t len = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    if (len > size - at - 1) len = size - at - 1;
    // A copy of exactly the packet, so that reading past it is caught.
    std::vector<std::uint8_t> pkt(data + at, data + at + len);
    at += len;
    now += std::chrono::seconds(data[at++]);
    auto whole = r.add(pkt, now);
    if (r.size() > limits.maxDatagrams) std::abort();
    if (!whole) continue;
    std::vector<std::uint8_t> out(whole->begin(), whole->end());
    if (out.size() > 0xffff + 40) std::abort();
    auto p = packet::parse(out);
    // A datagram whose UDP header lies about its length may be refused by
    // the parser; one it accepts must be whole and UDP.
    if (p && (p->protocol != packet::kUdp || p->length > out.size())) std::abort();
  }
  return 0;
}
