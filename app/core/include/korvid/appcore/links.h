#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/appcore/json.h"
#include "korvid/appcore/outbound.h"
#include "korvid/appcore/profile.h"

namespace korvid::appcore {

/// A scheme parser's result: the name from the link (possibly empty) and the proxy outbound.
using ParsedLink = std::expected<std::pair<std::string, Json>, FormatError>;

/// True when the text starts with one of the understood schemes followed by "://".
bool isShareLink(std::string_view text);

/// One profile from one share link; nothing when the link cannot be used.
std::optional<Profile> profileFromLink(std::string_view text);

/// Every usable profile from a text of links, one per line, or from the Base64 of such a text.
std::vector<Profile> profilesFromLinks(std::string_view text);

}  // namespace korvid::appcore
