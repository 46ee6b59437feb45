#pragma once

#include <optional>
#include <string>

#include "korvid/appcore/json.h"

namespace korvid::appcore {

/// One server: its display name, its per-profile engine configuration and the share link
/// it was read from (absent for configurations a subscription delivers as JSON).
struct Profile {
  std::string name;
  Json config;
  std::optional<std::string> link;

  /// An entry that only carries a message in its name: no outbound leaves through a proxy.
  bool isNotice() const;
  /// A profile that balances over several outbounds itself.
  bool isBalancer() const;
};

}  // namespace korvid::appcore
