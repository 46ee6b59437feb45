#pragma once

// The commands that work on their input alone, without the daemon or the app's state: parse and
// tunnel-config.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::cli {

/// Tells what was wrong with the command line, then the usage of these commands.
int usage(std::ostream& err, std::string_view problem);

int parseCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
int tunnelConfigCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace korvid::cli
