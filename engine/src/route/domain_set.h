#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "korvid/common/text.h"
#include "korvid/engine/engine.h"

namespace re2 {
class RE2;
}

namespace korvid::engine::route {

/// How one domain entry matches a host name (the geosite type numbers).
enum class DomainKind { keyword = 0, regexp = 1, domain = 2, full = 3 };

/// A set of domain entries of every kind. Host names are compared in lower
/// case; regular expressions use RE2's syntax and see the lower-cased name.
class DomainSet {
 public:
  DomainSet();
  ~DomainSet();
  DomainSet(DomainSet&&) noexcept;
  DomainSet& operator=(DomainSet&&) noexcept;

  /// Adds one entry; fails only for a regular expression that does not compile.
  Result<void> add(DomainKind kind, std::string_view value);
  bool matches(std::string_view host) const;
  bool empty() const;

 private:
  std::unordered_set<std::string> full_;
  std::unordered_set<std::string> domains_;
  std::vector<std::string> keywords_;
  std::vector<std::unique_ptr<re2::RE2>> regexps_;
};

}  // namespace korvid::engine::route
