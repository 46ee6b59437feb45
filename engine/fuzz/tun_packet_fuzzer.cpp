// Packets as a TUN device might deliver them: the parser must refuse or
// accept without reading past the buffer, and whatever it accepts must
// survive a rewrite with checksums that still verify.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "packet/ip_packet.h"

using namespace korvid::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> buf(data, data + size);
  auto p = packet::parse(buf);
  if (!p) return 0;
  if (p->length > size || p->l4Offset > p->length || p->payloadOffset > p->length) std::abort();
  if (p->protocol != packet::kTcp && p->protocol != packet::kUdp) return 0;
  bool validBefore = packet::transportChecksum(buf, *p) == 0;
  packet::Endpoint src = p->dst, dst = p->src;
  src.port = static_cast<std::uint16_t>(src.port * 31 + 7);
  dst.ip.bytes[0] ^= 0x5a;
  packet::rewrite(buf, *p, src, dst);
  auto q = packet::parse(buf);
  if (!q || q->src.port != src.port || q->dst.port != dst.port) std::abort();
  bool udpNoChecksum = p->protocol == packet::kUdp && p->family == AF_INET && buf[p->l4Offset + 6] == 0 &&
                       buf[p->l4Offset + 7] == 0;
  if (validBefore && !udpNoChecksum && packet::transportChecksum(buf, *q) != 0) std::abort();
  std::string_view payload(reinterpret_cast<const char*>(buf.data()) + q->payloadOffset, q->length - q->payloadOffset);
  auto built = packet::buildUdp(src, dst, payload.substr(0, 2000));
  auto b = std::vector<std::uint8_t>(built.begin(), built.end());
  auto r = packet::parse(b);
  if (!r || packet::transportChecksum(b, *r) != 0) std::abort();
  return 0;
}
