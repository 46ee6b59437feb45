#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::daemon {

/// One request line. Absent keys leave their zero value.
struct Request {
  std::string Cmd;
  std::string Config;
  std::vector<std::string> Bypass;
  std::string Profile;
  std::string PingURL;
  std::string URL;
  std::string Host;
  std::int64_t Port = 0;
  std::int64_t Bytes = 0;
  std::int64_t TimeoutMs = 0;
};

/// The outcome of a probe or a TCP ping.
struct ProbeResult {
  bool OK = false;
  std::int64_t TTFBMs = 0;
  std::int64_t Ms = 0;
  std::int64_t Bytes = 0;
  std::string Error;
  bool operator==(const ProbeResult&) const = default;
};

/// One reply line.
struct Response {
  bool OK = false;
  std::string Error;
  bool Running = false;
  std::int64_t Since = 0;
  std::string Version;
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  std::optional<ProbeResult> Probe;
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
