#pragma once

#include <expected>
#include <set>
#include <string>

#include "korvid/appcore/json.h"
#include "korvid/appcore/profile.h"

namespace korvid::appcore {

/// A profile configuration holds a value of the wrong JSON kind where a list or object is needed.
struct ConfigTypeError {
  std::string message;
};

/// The TUN settings the daemon expects: device "korvid0", MTU 1500.
Json tunSettings();

/// The tunnel's engine configuration for a profile, as a document.
std::expected<Json, ConfigTypeError> prepareConfigDocument(const Json& profileConfig,
                                                           const std::set<std::string>& excludedNets,
                                                           const std::set<std::string>& excludedProcesses,
                                                           const Json& tunSettings);

/// The tunnel's engine configuration for a profile, as compact JSON text.
std::expected<std::string, ConfigTypeError> prepareConfig(const Profile& profile,
                                                          const std::set<std::string>& excludedNets,
                                                          const std::set<std::string>& excludedProcesses,
                                                          const Json& tunSettings);

}  // namespace korvid::appcore
