#pragma once

// Helpers of subscription.cpp that its tests check on their own; not part of the core's interface.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::appcore {

/// Reads "upload=U; download=D; total=T; expire=E" into lower-case keys.
std::map<std::string, int64_t> parseUserinfo(std::string_view text);

/// Plain text, or the "base64:" form decoded; nothing when empty or undecodable.
std::optional<std::string> decodeText(const std::optional<std::string>& text);

}  // namespace korvid::appcore
