#pragma once

// Helpers of device.cpp that its tests check on their own; not part of the core's interface.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::appcore {

/// Salted SHA-256 of the text, first 32 lower-case hex digits. The raw id never leaves the machine.
std::string saltedHash(std::string_view text);

/// The file's text trimmed; nothing when it cannot be read or is not UTF-8 text.
std::optional<std::string> readTrimmed(const std::filesystem::path& path);

}  // namespace korvid::appcore
