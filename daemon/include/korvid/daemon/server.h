#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "korvid/daemon/engine_host.h"
#include "korvid/daemon/flags.h"
#include "korvid/daemon/tunnel.h"
#include "korvid/daemon/wire.h"

namespace korvid::daemon {

/// The daemon's own version, written in its start-up line.
inline constexpr std::string_view kDaemonVersion = "0.3.4";
/// Longest request line kept in memory; a longer one closes the connection.
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
/// Stack of a connection thread. Requests are read by a recursive JSON reader
/// that allows 10,000 levels of nesting; instrumented builds need far more
/// stack per level than release builds, and the pages are only touched when used.
inline constexpr std::size_t kConnectionStack = 64 * 1024 * 1024;
/// How long a connection may stay silent while the daemon waits for a request.
inline constexpr std::chrono::seconds kReadDeadline{10};

/// Answers requests; shared by all connections.
class Server {
 public:
  Server(Tunnel& tunnel, EngineHost& engine) : tunnel_(tunnel), engine_(engine) {}

  Response handle(const Request& request);
  /// The reply line (without LF) for one request line (without LF or CR).
  std::string answer(std::string_view line);
  /// Reads lines from `fd`, writes one reply per line, until end of input,
  /// an error or an overlong line. Does not close `fd`.
  void serveConnection(int fd);

 private:
  Tunnel& tunnel_;
  EngineHost& engine_;
};

/// The korvidd program: start-up, accept loop, shutdown on SIGINT/SIGTERM.
int runDaemon(int argc, char** argv);

}  // namespace korvid::daemon
