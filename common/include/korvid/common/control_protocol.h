#pragma once

// The names of the control socket's JSON lines, spoken by the daemon's codec
// and the app's client alike: one request object per line, one reply line.

namespace korvid::control {

/// Values of the request's "cmd".
namespace command {
inline constexpr const char* start = "start";
inline constexpr const char* stop = "stop";
inline constexpr const char* status = "status";
inline constexpr const char* stats = "stats";
inline constexpr const char* probe = "probe";
inline constexpr const char* pingTcp = "ping_tcp";
inline constexpr const char* lockdown = "lockdown";
}  // namespace command

/// Keys of a request.
namespace request {
inline constexpr const char* cmd = "cmd";
inline constexpr const char* config = "config";
inline constexpr const char* bypass = "bypass";
inline constexpr const char* profile = "profile";
inline constexpr const char* pingUrl = "ping_url";
inline constexpr const char* url = "url";
inline constexpr const char* host = "host";
inline constexpr const char* port = "port";
inline constexpr const char* bytes = "bytes";
inline constexpr const char* timeoutMs = "timeout_ms";
inline constexpr const char* on = "on";
inline constexpr const char* allowLan = "allow_lan";
}  // namespace request

/// Keys of a reply.
namespace reply {
inline constexpr const char* ok = "ok";
inline constexpr const char* error = "error";
inline constexpr const char* running = "running";
inline constexpr const char* since = "since";
inline constexpr const char* version = "version";
inline constexpr const char* up = "up";
inline constexpr const char* down = "down";
/// In a "stats" reply: how many dials toward the server of the tunnel's proxy
/// outbounds failed since the tunnel started (connect, TLS and transport
/// handshakes, a refused Hysteria login, dials refused while one backs off);
/// a destination the server cannot reach is not counted. Absent means 0, as
/// for the other counters. A watcher checks the tunnel when it grows.
inline constexpr const char* dialErrors = "dial_errors";
inline constexpr const char* probe = "probe";
inline constexpr const char* lockdown = "lockdown";
}  // namespace reply

/// Keys of the object under "probe" (capitalised, unlike the rest).
namespace probe {
inline constexpr const char* ok = "OK";
inline constexpr const char* ttfbMs = "TTFBMs";
inline constexpr const char* ms = "Ms";
inline constexpr const char* bytes = "Bytes";
inline constexpr const char* error = "Error";
}  // namespace probe

}  // namespace korvid::control
