#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/appcore/json.h"
#include "korvid/common/tunnel_types.h"

namespace korvid::appcore {

/// The service's own site (a build setting); subscriptions from it are trusted.
std::string_view siteHost();

/// Diagnostics results by profile name, in the order they arrived.
using DiagResults = std::vector<std::pair<std::string, ProbeResult>>;

/// The support report: versions, system kind and at most 30 per-server results.
Json buildReport(std::string_view appVersion, const std::optional<std::string>& coreVersion, std::string_view osVersion,
                 const DiagResults& results);

/// True when the address's host is the service's site or its "www." form.
bool isTrusted(std::string_view uri, std::string_view site = siteHost());

/// The token of a subscription address of the service's own site: https://site/sub/<token>.
std::optional<std::string> subToken(const std::optional<std::string>& uri, std::string_view site = siteHost());

}  // namespace korvid::appcore
