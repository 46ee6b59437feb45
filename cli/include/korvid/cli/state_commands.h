#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/appstate/app_state.h"

namespace korvid::cli {

/// The daemon could not be reached.
inline constexpr int kExitDaemonDown = 4;

/// Commands that drive the app's state object (daemon, subscription, account).
bool isStateCommand(std::string_view command);

/// Usage lines of those commands.
std::string_view stateUsage();

/// What the state commands run against. Left empty, everything is the desktop app's own:
/// its preferences, its secret store, the daemon's sockets and the service's site.
struct StateEnvironment {
  std::optional<std::vector<std::string>> sockets;
  std::optional<std::filesystem::path> secretsDirectory;  ///< private files instead of the keyring
  std::optional<std::filesystem::path> preferencesFile;
  std::optional<std::filesystem::path> pingsFile;  ///< last probe results, for `servers`
  appstate::AppStateOptions options;
  /// Reads the account password; the default reads standard input without echo on a terminal.
  std::function<std::optional<std::string>(std::string_view prompt)> readSecret;
};

/// Runs one state command line (without the program name). Needs a Qt application object.
int runState(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
             StateEnvironment env = {});

}  // namespace korvid::cli
