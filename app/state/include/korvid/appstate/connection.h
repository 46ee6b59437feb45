#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/appcore/profile.h"
#include "korvid/appservices/daemon_client.h"
#include "korvid/appservices/settings.h"
#include "korvid/appstate/clock.h"
#include "korvid/appstate/options.h"
#include "korvid/appstate/select.h"

namespace korvid::test {
struct PartAccess;
}

namespace korvid::appstate {

/// The connection state the user sees.
enum class ConnStatus { off, probing, connecting, on, failed };

/// "off", "probing", "connecting", "on" or "failed".
std::string_view connStatusName(ConnStatus status);

/// The tunnel as the app shows it: connecting through the daemon (choosing a server when none is
/// selected), following the daemon's own state, the traffic counters of the session and the
/// health checks that notice a dead server. Everything runs on the thread that owns it.
class Connection : public QObject {
  Q_OBJECT

 public:
  /// What the connection needs of the rest of the state, wired by its owner.
  struct Wiring {
    /// The listed servers, in order.
    std::function<std::vector<appcore::Profile>()> servers;
    /// Measures the candidates for the automatic choice, showing each result as it arrives.
    std::function<QCoro::Task<ProbeMap>(std::vector<appcore::Profile>, PingMethod)> probe;
    /// The automatic choice found no server while connected: the measurements shown are stale.
    std::function<void()> dropPings;
    /// The session's speed-test result is void; with `failureToo`, so is a failed attempt.
    std::function<void(bool failureToo)> dropSpeedResult;
  };

  Connection(appservices::Settings& settings, appservices::Tunnel& tunnel, Clock& clock, const AppStateOptions& options,
             Wiring wiring, QObject* parent = nullptr);
  ~Connection() override;

  static constexpr size_t kHistory = 60;
  /// The first health check after a connect (or after finding a running tunnel), then the period.
  static constexpr std::chrono::seconds kFirstHealthCheck{3}, kHealthPeriod{30};
  /// Growing dial errors start a health check at once, but at most one every this long.
  static constexpr std::chrono::seconds kDialCheckGap{5};

  QCoro::Task<> connect();
  /// Start-up's connect, when the user asked for one at every start: only while nothing runs
  /// yet, so a tunnel the daemon kept (or another client started) is left as it is.
  QCoro::Task<> connectAtStart();
  QCoro::Task<> disconnect();
  /// Takes over the daemon's view of the tunnel: one started elsewhere is shown as on.
  QCoro::Task<> syncTunnel();
  QCoro::Task<> pollStats();
  QCoro::Task<> checkHealth();
  QCoro::Task<> setExcludedApps(QStringList apps);
  QCoro::Task<> setExcludedNets(QStringList nets);
  QCoro::Task<> setExcludedProcesses(QStringList processes);
  /// Lockdown on or off in the daemon, then its view again; a failure shows as the last error.
  QCoro::Task<> setLockdown(bool on, bool allowLan);
  /// Shows a failure of an operation elsewhere that went through the daemon; `serviceDown` also
  /// says whether the daemon could be reached. Tells `statusChanged` only: the caller announces
  /// its own change.
  void showError(std::string message, std::optional<bool> serviceDown = std::nullopt);

  /// The listed server the running tunnel uses.
  std::optional<appcore::Profile> activeProfile() const;
  bool connected() const { return status_ == ConnStatus::on; }

  ConnStatus status() const { return status_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  bool daemonMissing() const { return daemonMissing_; }
  /// The daemon blocks traffic outside the tunnel whenever none runs.
  bool lockdown() const { return lockdown_; }
  /// The daemon is asked for every 2 s while it cannot be reached.
  bool seekingDaemon() const { return findTimer_ != nullptr; }
  const std::optional<std::string>& coreVersion() const { return coreVersion_; }
  const std::optional<QString>& activeName() const { return activeName_; }
  const std::optional<QDateTime>& connectedAt() const { return connectedAt_; }
  /// Moves on with every connect, disconnect and loss: results of an older one are dropped.
  int64_t generation() const { return generation_; }
  bool stalled() const { return stalled_; }
  int64_t healthFailures() const { return healthFailures_; }
  bool healthBusy() const { return healthBusy_; }
  /// The traffic poll and the health check run (while the tunnel is on).
  bool polling() const { return statsTimer_ != nullptr; }
  /// The automatic choice found no server through the download probes and took the one that
  /// answered a TCP ping first; holds for the running tunnel.
  bool pickedByPing() const { return pickedByPing_; }
  /// No operation of this part waits for the daemon: the part can go without leaving one behind.
  bool idle() const {
    return !healthBusy_ && !seeking_ && pollsInFlight_ == 0 && status_ != ConnStatus::probing &&
           status_ != ConnStatus::connecting;
  }

  double upSpeed() const { return upSpeed_; }
  double downSpeed() const { return downSpeed_; }
  /// (down, up), oldest first, at most kHistory.
  const std::deque<std::pair<double, double>>& speedHistory() const { return speedHistory_; }
  int64_t sessionUp() const { return sessionUp_; }
  int64_t sessionDown() const { return sessionDown_; }
  int64_t upBase() const { return upBase_; }
  int64_t downBase() const { return downBase_; }
  const std::optional<QDateTime>& lastSampleAt() const { return lastSampleAt_; }

 signals:
  /// The status, its error, the daemon's presence, the active server or the core version.
  void statusChanged();
  /// A traffic sample or a reset of the counters.
  void trafficChanged();
  /// The excluded programs or networks.
  void exclusionsChanged();
  /// The health checks gave up on the server and the automatic choice moved the tunnel to
  /// another one (now `activeName`); `previous` is the server that stopped answering.
  void failedOver(const QString& previous);
  /// Once for every change of this part, after its own signals.
  void changed();

 private:
  friend struct korvid::test::PartAccess;

  enum Change : unsigned { statusPart = 1, trafficPart = 2, exclusionsPart = 4 };
  void notify(unsigned parts = statusPart | trafficPart);
  void startTimers();
  void cancelTimers();
  /// The tunnel is no longer this app's to show: timers stop, status goes off.
  void tunnelGone();
  /// The daemon cannot be reached while connected: the tunnel counts as lost until `syncTunnel`
  /// finds it again.
  void daemonLost();
  /// Asks for the daemon every 2 s until it answers, then takes over its view (syncTunnel).
  void seekDaemon();
  void resetSession();
  QCoro::Task<> reconnectIfOn();
  /// Starts a health check when the proxy's failed dials grew since the last sample.
  void noteDialErrors(int64_t count);

  appservices::Settings& settings_;
  appservices::Tunnel& tunnel_;
  Clock& clock_;
  const AppStateOptions& options_;
  Wiring wiring_;

  ConnStatus status_ = ConnStatus::off;
  std::optional<std::string> lastError_;
  bool daemonMissing_ = false;
  bool lockdown_ = false;
  bool seeking_ = false;  // a status request of the search is under way
  std::optional<std::string> coreVersion_;
  std::optional<QString> activeName_;
  std::optional<QDateTime> connectedAt_;
  int64_t generation_ = 0;
  bool stalled_ = false;
  int64_t healthFailures_ = 0;
  bool healthBusy_ = false;
  bool pickedByPing_ = false;
  int pollsInFlight_ = 0;
  // The dial-error count of the last sample (none before the first one of a tunnel found
  // running), whether growth still waits for its check, and when the last such check started.
  std::optional<int64_t> lastDialErrors_;
  bool dialCheckOwed_ = false;
  std::optional<QDateTime> lastDialCheckAt_;
  std::unique_ptr<Timer> statsTimer_, healthTimer_;
  std::unique_ptr<Timer> recheckTimer_;  // the second look at a failed check, due one gap after it began
  std::unique_ptr<Timer> findTimer_;

  double upSpeed_ = 0, downSpeed_ = 0;
  std::deque<std::pair<double, double>> speedHistory_;
  int64_t sessionUp_ = 0, sessionDown_ = 0;
  int64_t upBase_ = 0, downBase_ = 0;
  std::optional<appservices::Traffic> lastTraffic_;
  std::optional<QDateTime> lastSampleAt_;
  // Traffic polls are numbered as they start; a reply is applied only when it is newer than the
  // last one applied, and a timer restart makes every poll started before it stale.
  uint64_t statsPolls_ = 0;
  uint64_t statsApplied_ = 0;
};

}  // namespace korvid::appstate
