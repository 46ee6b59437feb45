#pragma once

// Helpers of diag.cpp that its tests check on their own; not part of the core's interface.

#include <string>
#include <string_view>

namespace korvid::appcore {

/// The first 60 code points of a text.
std::string cutText(std::string_view text);

}  // namespace korvid::appcore
