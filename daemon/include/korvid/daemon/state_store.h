#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "korvid/common/types.h"

namespace korvid::daemon {

/// The last successful "start", as the client sent it, and the control socket it came in on.
struct SavedStart {
  std::string sock;
  std::string config;
  std::vector<std::string> bypass;
};

struct LockdownSetting {
  bool on = false;
  bool allowLan = true;
};

/// What a load found: nothing saved, the saved value, or a file that could not be read (its
/// error names the file, never its contents).
template <typename T>
using Loaded = std::variant<std::monostate, T, Error>;

/// What survives a restart, in a directory of its own: the tunnel to resume (it holds server
/// secrets) and the lockdown setting. Every file is written whole under a temporary name and
/// renamed over the old one, mode 0600 in a directory of mode 0700. An empty directory keeps
/// nothing (tests that need no state).
class StateStore {
 public:
  explicit StateStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  Result<void> saveStart(const SavedStart& start);
  Loaded<SavedStart> loadStart() const;
  void dropStart();

  Result<void> saveLockdown(const LockdownSetting& setting);
  Loaded<LockdownSetting> loadLockdown() const;
  void dropLockdown();

  /// File names inside the directory.
  static constexpr const char* kStartFile = "tunnel.json";
  static constexpr const char* kLockdownFile = "lockdown.json";

 private:
  Result<void> write(const char* name, const std::string& text);
  Result<std::optional<std::string>> read(const char* name) const;
  void drop(const char* name);
  std::string dir_;
};

}  // namespace korvid::daemon
