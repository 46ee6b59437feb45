#pragma once

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "korvid/appcore/json.h"
#include "korvid/common/tunnel_types.h"

namespace korvid::appservices {

using appcore::Json;
using korvid::ProbeResult;
using korvid::TunnelState;

/// When the tunnel started, in local time; none when the daemon gave no start time.
std::optional<QDateTime> startedAt(const TunnelState& state);

/// Traffic counters from a "stats" reply.
struct Traffic {
  int64_t up = 0;
  int64_t down = 0;
  bool running = false;
  /// Failed dials of the tunnel's proxy outbound since the tunnel started (0 from a daemon that
  /// does not count them).
  int64_t dialErrors = 0;
};

/// Any failure of a daemon request. `serviceDown` is set only when no socket could be connected.
class TunnelError : public std::exception {
 public:
  TunnelError(std::string message, bool serviceDown) : message(std::move(message)), serviceDown(serviceDown) {}
  std::string message;
  bool serviceDown;
  const char* what() const noexcept override { return message.c_str(); }
};

/// Reads the daemon's probe record ("OK", "TTFBMs", "Ms", "Bytes", "Error"); absent fields read as
/// zero or empty. Throws TunnelError for a field of the wrong type.
ProbeResult probeResultFromJson(const Json& object);

/// The TUN inbound's settings: "name" "korvid0", "MTU" 1500.
const Json& tunSettings();

/// How long each request waits for the daemon's reply line.
struct TunnelWaits {
  std::chrono::milliseconds normal{5000};  ///< status, stop, stats
  std::chrono::milliseconds start{20000};
  std::chrono::milliseconds probeExtra{5000};  ///< added to a probe's own timeout
  std::chrono::milliseconds pingExtra{2000};   ///< added to a TCP ping's own timeout
  /// How long a missing socket (a daemon just starting) is tried again before the service
  /// counts as not running.
  std::chrono::milliseconds missingSocket{2000};
};

/// What the app needs from a tunnel backend.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual QCoro::Task<TunnelState> status() = 0;
  virtual QCoro::Task<TunnelState> start(std::string config, std::vector<std::string> bypass,
                                         std::vector<std::string> apps) = 0;
  virtual QCoro::Task<> stop() = 0;
  virtual QCoro::Task<Traffic> stats() = 0;
  virtual QCoro::Task<ProbeResult> probe(std::string profile, std::string pingUrl, std::string url, int64_t bytes,
                                         std::chrono::milliseconds timeout) = 0;
  virtual QCoro::Task<ProbeResult> pingTcp(std::string host, int port, std::chrono::milliseconds timeout) = 0;
  /// Turns lockdown on (blocking everything outside the tunnel while none runs) or off.
  virtual QCoro::Task<> lockdown(bool on, bool allowLan) = 0;
  const Json& tunSettings() const { return appservices::tunSettings(); }
};

/// The socket paths to try: the per-user daemon's (named after the effective user's account), then
/// the system one.
std::vector<std::string> defaultSockets();

/// Client of korvidd's control socket: one connection per request, one JSON line each way.
class LinuxTunnel : public Tunnel {
 public:
  explicit LinuxTunnel(std::vector<std::string> sockets = defaultSockets(), TunnelWaits waits = {});

  QCoro::Task<TunnelState> status() override;
  /// `apps` is accepted for the interface's sake; the daemon has no use for it.
  QCoro::Task<TunnelState> start(std::string config, std::vector<std::string> bypass,
                                 std::vector<std::string> apps) override;
  QCoro::Task<> stop() override;
  QCoro::Task<Traffic> stats() override;
  QCoro::Task<ProbeResult> probe(std::string profile, std::string pingUrl, std::string url, int64_t bytes,
                                 std::chrono::milliseconds timeout) override;
  QCoro::Task<ProbeResult> pingTcp(std::string host, int port, std::chrono::milliseconds timeout) override;
  QCoro::Task<> lockdown(bool on, bool allowLan) override;

  const std::vector<std::string>& sockets() const { return sockets_; }

 private:
  /// Sends one request and gives the reply object; every failure is a TunnelError.
  QCoro::Task<Json> call(Json request, std::optional<std::chrono::milliseconds> wait = std::nullopt);

  std::vector<std::string> sockets_;
  TunnelWaits waits_;
};

}  // namespace korvid::appservices
