/*
 * Turns each prefix into an inclusive range of integers, in one list per address family. Adds only
 * append, so seal() has to sort and merge the lists before contains() can search them. A lookup is
 * then one binary search in the list of the address's family.
 */
#include "route/ip_set.h"

#include <sys/socket.h>

#include <algorithm>

#include "korvid/common/ip.h"

namespace korvid::engine::route {

namespace {

template <class T>
void mergeRanges(std::vector<std::pair<T, T>>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<T, T>> out;
  for (const auto& r : ranges) {
    if (!out.empty() && (r.first <= out.back().second || r.first - 1 == out.back().second)) {
      out.back().second = std::max(out.back().second, r.second);
    } else {
      out.push_back(r);
    }
  }
  ranges = std::move(out);
}

template <class T>
bool inRanges(const std::vector<std::pair<T, T>>& ranges, T v) {
  // Finds the first range starting above v; with disjoint ranges only the one before it can hold
  // v.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                             [](T value, const std::pair<T, T>& r) { return value < r.first; });
  if (it == ranges.begin()) return false;
  --it;
  return v >= it->first && v <= it->second;
}

}  // namespace

void IpSet::addRaw(std::string_view bytes, int bits) {
  if (bits < 0) return;
  if (bytes.size() == 4) {
    bits = std::min(bits, 32);
    std::uint32_t v = 0;
    for (unsigned char b : bytes) v = v << 8 | b;
    std::uint32_t hostMask = bits == 0 ? 0xffffffffu : (bits == 32 ? 0u : (0xffffffffu >> bits));
    v4_.emplace_back(v & ~hostMask, (v & ~hostMask) | hostMask);
  } else if (bytes.size() == 16) {
    bits = std::min(bits, 128);
    U128 v = 0;
    for (unsigned char b : bytes) v = v << 8 | b;
    U128 hostMask = bits == 0 ? ~U128{0} : (bits == 128 ? U128{0} : (~U128{0} >> bits));
    v6_.emplace_back(v & ~hostMask, (v & ~hostMask) | hostMask);
  }
}

void IpSet::add(const IpAddress& addr, int bits) {
  addRaw(std::string_view(reinterpret_cast<const char*>(addr.bytes.data()), addr.family == AF_INET ? 4 : 16),
         bits);
}

void IpSet::seal() {
  mergeRanges(v4_);
  mergeRanges(v6_);
}

bool IpSet::contains(const IpAddress& addr) const {
  if (addr.family == AF_INET) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | addr.bytes[i];
    return inRanges(v4_, v);
  }
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = v << 8 | addr.bytes[i];
  return inRanges(v6_, v);
}

std::optional<std::pair<IpAddress, int>> parseCidr(std::string_view text) {
  // Qualified, since the plain name would find this function itself and recurse.
  auto p = korvid::parseCidr(text);
  if (!p) return std::nullopt;
  return std::pair{p->address, p->bits};
}

}  // namespace korvid::engine::route
