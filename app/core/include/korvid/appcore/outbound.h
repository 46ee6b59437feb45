#pragma once

#include <expected>
#include <map>
#include <string>

#include "korvid/appcore/json.h"

namespace korvid::appcore {

/// Why a link cannot be used; never shown to the user.
struct FormatError {
  std::string message;
};

/// Transport and security parameters of a link, as decoded from its query.
using StreamParams = std::map<std::string, std::string>;

/// Builds an outbound's "streamSettings" from stream parameters.
std::expected<Json, FormatError> streamSettings(const StreamParams& params);

/// Wraps one proxy outbound into the per-profile engine configuration. The outbound is taken
/// by value: the caller's object is never changed, and a moved-in one is not copied.
Json clientConfig(Json outbound, const std::string& remarks);

/// "address:port" of an outbound's first server.
std::string outboundAddress(const Json& outbound);

/// Strips ":" from a certificate pin and lower-cases it.
std::string certificatePin(std::string_view pin);

}  // namespace korvid::appcore
