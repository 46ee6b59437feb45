#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/common/tunnel_types.h"

namespace korvid::daemon {

/// One request line. Absent keys leave their zero value.
struct Request {
  std::string cmd;
  std::string config;
  std::vector<std::string> bypass;
  std::string profile;
  std::string pingUrl;
  std::string url;
  std::string host;
  std::int64_t port = 0;
  std::int64_t bytes = 0;
  std::int64_t timeoutMs = 0;
  bool on = false;
  bool allowLan = true;  // "lockdown" lets the local network through unless told otherwise
};

/// One reply line.
struct Response {
  bool ok = false;
  std::string error;
  bool running = false;
  std::int64_t since = 0;
  std::string version;
  std::int64_t up = 0;
  std::int64_t down = 0;
  std::int64_t dialErrors = 0;
  std::optional<ProbeResult> probe;
  bool lockdown = false;
  bool withoutRunning = false;  // a reply about a setting, not the tunnel: no "running" key
};

/// Decodes one request line (without its line feed). Keys match without
/// regard to case, values must have the field's JSON type, and the line must
/// be exactly one JSON value; `null` is an all-zero request.
std::optional<Request> decodeRequest(std::string_view line);

/// The compact reply text, without the line feed. Zero fields are omitted as
/// the protocol requires; the probe object always has its five keys.
std::string encodeResponse(const Response& response);
std::string encodeProbeResult(const ProbeResult& result);

}  // namespace korvid::daemon
