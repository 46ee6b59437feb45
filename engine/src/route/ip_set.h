#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/engine/engine.h"

namespace korvid::engine::route {

/// A set of IPv4 and IPv6 prefixes, kept as sorted disjoint ranges so that a
/// country list of tens of thousands of prefixes answers in a binary search.
class IpSet {
 public:
  /// Adds `bits` leading bits of `addr` (4 or 16 raw bytes).
  void add(const IpAddress& addr, int bits);
  void addRaw(std::string_view bytes, int bits);
  /// Sorts and merges; call once after the last add.
  void seal();
  bool contains(const IpAddress& addr) const;
  bool empty() const { return v4_.empty() && v6_.empty(); }

 private:
  using U128 = unsigned __int128;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;
  std::vector<std::pair<U128, U128>> v6_;
};

/// Parses "1.2.3.0/24", "::/0" or a bare address (a full-length prefix).
std::optional<std::pair<IpAddress, int>> parseCidr(std::string_view text);

}  // namespace korvid::engine::route
