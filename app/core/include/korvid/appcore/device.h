#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::appcore {

/// The proxy engine's short name as it appears in the user agent.
inline constexpr std::string_view kEngineName = "rook";

/// The app's own version (a build setting).
std::string_view appVersion();

/// Request headers in the order they are sent, names in lower case.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

/// Where the machine's identity is read from; tests point these at fixtures.
struct DeviceFiles {
  std::filesystem::path machineId = "/etc/machine-id";
  std::filesystem::path osRelease = "/etc/os-release";
};

/// The machine's description for diagnostics.
struct DeviceSummary {
  std::string appVersion;
  std::string network;
  std::string os;
  std::string osVersion;
};

/// The identifying headers of every subscription request. `engineVersion` is what the daemon
/// last reported; `platformVersion` overrides the kernel description (for tests).
RequestHeaders deviceHeaders(std::string_view appVersion, const std::optional<std::string>& engineVersion,
                             const DeviceFiles& files = {},
                             const std::optional<std::string>& platformVersion = std::nullopt);

/// Kernel name, release and version, as uname reports them.
std::string platformVersion();

/// The locale name from the environment (LC_ALL, LC_MESSAGES, LANG), or "".
std::string platformLocaleName();

/// "ru" for Russian locales, otherwise "en".
std::string systemLanguage(std::string_view localeName);
std::string systemLanguage();

DeviceSummary deviceSummary(std::string_view appVersion, const DeviceFiles& files = {},
                            const std::optional<std::string>& platformVersion = std::nullopt);

}  // namespace korvid::appcore
