#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvid/appcore/json.h"

namespace korvid::appcore {

/// The version document key of this operating system.
std::optional<std::string> updateOsFor();

/// True when the dotted version `candidate` is later than `current`; pieces that are
/// not numbers count as 0 and missing pieces as 0.
bool isNewer(std::string_view candidate, std::string_view current);

/// The version offered for `os` by a version document, when it is newer than `current`.
std::optional<std::string> offeredUpdate(const Json& document, const std::string& os, std::string_view current);

}  // namespace korvid::appcore
