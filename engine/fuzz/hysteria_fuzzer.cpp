// Hysteria 2's framing on bytes as a server (or anyone on the path) might send
// them: the TCP response and request readers cut at every length, the UDP
// message parser, and fragment reassembly fed arbitrary fragments. Nothing
// may read past what it was given, and a message put back together must be
// the fragments' payloads in order. Then a round trip: a payload split by
// fragmentUdp and shuffled by the input comes back whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "proto/hysteria.h"

using namespace korvid::engine;
namespace hy = proto::hysteria;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void readers(std::string_view data) {
  hy::TcpResponse r;
  std::size_t used = 0;
  auto whole = hy::parseTcpResponse(data, r, used);
  if (whole == proto::Parse::ok) {
    check(used <= data.size());
    // Any prefix short of the response waits for more, never reads as another.
    const std::size_t end = used;
    for (std::size_t n = 0; n < end; ++n) check(hy::parseTcpResponse(data.substr(0, n), r, used) != proto::Parse::ok);
  }
  std::string address;
  if (hy::parseTcpRequest(data, address, used) == proto::Parse::ok) {
    check(used <= data.size());
    check(!address.empty() && address.size() <= hy::kMaxAddress);
  }
  std::size_t at = 0;
  std::uint64_t v = 0;
  if (hy::readVarint(data, at, v) == proto::Parse::ok) check(at <= data.size() && at <= 8);
}

void reassembly(std::string_view data) {
  hy::Defragger d;
  // Datagrams as length-prefixed pieces of the input.
  while (data.size() >= 2) {
    std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(data[0]) + 8, data.size() - 1);
    std::string_view piece = data.substr(1, n);
    data.remove_prefix(1 + n);
    auto m = hy::parseUdp(piece);
    if (!m) continue;
    check(m->fragment < m->count && !m->payload.empty() && !m->address.empty());
    auto whole = d.feed(std::move(*m));
    if (whole) check(!whole->payload.empty());
  }
}

void roundTrip(std::string_view data) {
  if (data.size() < 3) return;
  std::size_t limit = 24 + static_cast<unsigned char>(data[0]) * 4;
  std::string payload(data.substr(1));
  auto parts = hy::fragmentUdp(9, 0x1234, "h:1", payload, limit);
  if (parts.empty()) return;
  // The input's own bytes decide the order.
  for (std::size_t i = parts.size(); i > 1; --i) {
    std::swap(parts[i - 1], parts[static_cast<unsigned char>(data[i % data.size()]) % i]);
  }
  hy::Defragger d;
  std::optional<hy::UdpMessage> whole;
  for (auto& p : parts) {
    check(p.size() <= limit);
    auto m = hy::parseUdp(p);
    check(m.has_value());
    check(!whole);
    whole = d.feed(std::move(*m));
  }
  check(whole && whole->payload == payload && whole->address == "h:1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data(reinterpret_cast<const char*>(bytes), size);
  readers(data);
  reassembly(data);
  roundTrip(data);
  return 0;
}
