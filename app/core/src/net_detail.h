#pragma once

// Helpers of net.cpp that its tests check on their own; not part of the core's interface.

#include <filesystem>
#include <string>
#include <vector>

namespace korvid::appcore {

/// Executable names of running processes, in the order first seen, without duplicates and
/// without this app and its daemon. `procRoot` is /proc outside tests.
std::vector<std::string> linuxPrograms(const std::filesystem::path& procRoot = "/proc");

}  // namespace korvid::appcore
