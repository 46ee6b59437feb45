#include "route/domain_set.h"

#include <re2/re2.h>

#include <algorithm>

namespace korvid::engine::route {

DomainSet::DomainSet() = default;
DomainSet::~DomainSet() = default;
DomainSet::DomainSet(DomainSet&&) noexcept = default;
DomainSet& DomainSet::operator=(DomainSet&&) noexcept = default;

Result<void> DomainSet::add(DomainKind kind, std::string_view value) {
  switch (kind) {
    case DomainKind::full:
      full_.insert(common::asciiLower(value));
      break;
    case DomainKind::domain: {
      std::string v = common::asciiLower(value);
      while (!v.empty() && v.back() == '.') v.pop_back();
      domains_.insert(std::move(v));
      break;
    }
    case DomainKind::keyword:
      keywords_.push_back(common::asciiLower(value));
      break;
    case DomainKind::regexp: {
      RE2::Options options;
      options.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(value.data(), value.size()), options);
      if (!re->ok()) {
        return std::unexpected(Error{"routing: bad regular expression \"" + std::string(value) + "\": " + re->error()});
      }
      regexps_.push_back(std::move(re));
      break;
    }
  }
  return {};
}

bool DomainSet::empty() const {
  return full_.empty() && domains_.empty() && keywords_.empty() && regexps_.empty();
}

bool DomainSet::matches(std::string_view rawHost) const {
  std::string host = common::asciiLower(rawHost);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (full_.contains(host)) return true;
  if (!domains_.empty()) {
    // The name itself, then every parent: a.b.c, b.c, c.
    std::string_view rest = host;
    for (;;) {
      if (domains_.contains(std::string(rest))) return true;
      auto dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  for (const auto& k : keywords_) {
    if (host.find(k) != std::string::npos) return true;
  }
  for (const auto& re : regexps_) {
    if (re2::RE2::PartialMatch(host, *re)) return true;
  }
  return false;
}

}  // namespace korvid::engine::route
