#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::appcore {

/// A program the user can keep out of the tunnel.
struct ProgramEntry {
  std::string label;
  std::string id;
  bool operator==(const ProgramEntry&) const = default;
};

/// "address/length" for a typed IPv4 or IPv6 address or network; nothing when not acceptable.
/// Host bits are kept as typed.
std::optional<std::string> normalizeNet(std::string_view text);

/// Running programs sorted without regard to case.
std::vector<ProgramEntry> runningPrograms(const std::filesystem::path& procRoot = "/proc");

/// Game launchers and clients excluded on a fresh installation.
const std::vector<std::string>& gamesPresetPrograms();
/// Game server networks excluded on a fresh installation.
const std::vector<std::string>& gamesPresetNets();

}  // namespace korvid::appcore
