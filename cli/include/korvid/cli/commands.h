#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/appcore/subscription.h"

namespace korvid::cli {

/// Exit statuses of korvidctl.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;   ///< unusable input or configuration
inline constexpr int kExitUsage = 2;     ///< wrong command line
inline constexpr int kExitSubError = 3;  ///< the subscription could not be parsed

/// Text from outside (server names, addresses) made safe for a terminal: control characters,
/// escape sequences among them, are shown as U+FFFD.
std::string printable(std::string_view text);

/// Display width in code points.
size_t width(std::string_view text);

/// Reads "Name: value" lines; the values of a name given on several lines are joined with ", ".
appcore::Headers readHeaderLines(std::string_view text);

/// Runs one korvidctl command line (without the program name).
int run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace korvid::cli
