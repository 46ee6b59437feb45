#include "korvid/appcore/update.h"

#include <vector>

#include "korvid/appcore/text.h"

namespace korvid::appcore {

namespace {

std::vector<int64_t> pieces(std::string_view version) {
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    auto dot = version.find('.', start);
    out.push_back(parseInt(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)).value_or(0));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> updateOsFor() { return "linux"; }

bool isNewer(std::string_view candidate, std::string_view current) {
  auto a = pieces(candidate);
  auto b = pieces(current);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    int64_t x = i < a.size() ? a[i] : 0;
    int64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> offeredUpdate(const Json& document, const std::string& os, std::string_view current) {
  if (!document.is_object()) return std::nullopt;
  auto member = document.find(os);
  if (member == document.end() || !member->is_object()) return std::nullopt;
  auto version = member->find("version");
  if (version == member->end() || !version->is_string()) return std::nullopt;
  auto candidate = version->get<std::string>();
  if (!isNewer(candidate, current)) return std::nullopt;
  return candidate;
}

}  // namespace korvid::appcore
