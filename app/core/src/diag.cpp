#include "korvid/appcore/diag.h"
#include "diag_detail.h"

#include <vector>

#include "korvid/appcore/text.h"
#include "korvid/appcore/uri.h"

#ifndef KORVID_SITE_HOST
#define KORVID_SITE_HOST "korvidvpn.com"
#endif

namespace korvid::appcore {

std::string_view siteHost() {
  return KORVID_SITE_HOST;
}

std::string cutText(std::string_view text) {
  size_t pos = 0;
  for (int n = 0; n < 60 && pos < text.size(); ++n) nextCodePoint(text, pos);
  return std::string(text.substr(0, pos));
}

Json buildReport(std::string_view appVersion, const std::optional<std::string>& coreVersion, std::string_view osVersion,
                 const DiagResults& results) {
  Json report = Json::object();
  report["app"] = std::string(appVersion);
  report["core"] = coreVersion.value_or("");
  report["os"] = "linux";
  report["os_ver"] = cutText(osVersion);
  report["net"] = "desktop";
  Json list = Json::array();
  for (const auto& [name, r] : results) {
    if (list.size() == 30) break;
    Json item = Json::object();
    item["profile"] = cutText(name);
    item["method"] = "get";
    item["ok"] = r.ok;
    item["ttfb_ms"] = r.ttfbMs;
    item["bytes"] = r.bytes;
    item["error"] = r.error;
    list.push_back(std::move(item));
  }
  report["results"] = std::move(list);
  return report;
}

bool isTrusted(std::string_view uri, std::string_view site) {
  auto parts = readUri(uri);
  if (!parts) return false;
  std::string s = asciiLower(site);
  return parts->host == s || parts->host == "www." + s;
}

std::optional<std::string> subToken(const std::optional<std::string>& uri, std::string_view site) {
  if (!uri || !isTrusted(*uri, site)) return std::nullopt;
  auto parts = readUri(*uri);
  std::string_view path = parts->path;
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  if (!path.empty()) {
    size_t start = 0;
    while (true) {
      auto slash = path.find('/', start);
      segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  if (segments.size() != 2 || segments[0] != "sub" || segments[1].empty()) return std::nullopt;
  return percentDecode(segments[1], false, false);
}

}  // namespace korvid::appcore
