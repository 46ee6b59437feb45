#pragma once

#include <QObject>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvid/appcore/json.h"
#include "korvid/appcore/profile.h"
#include "korvid/appservices/account_api.h"
#include "korvid/appservices/daemon_client.h"
#include "korvid/appstate/options.h"
#include "korvid/appstate/select.h"

namespace korvid::test {
struct PartAccess;
}

namespace korvid::appstate {

/// What the app finds out about itself and its servers on request: the update check, the speed
/// test through the active server, and the diagnostics run with the report sent to the service.
class Diagnostics : public QObject {
  Q_OBJECT

 public:
  /// What the diagnostics need of the connection and the server list, wired by their owner.
  struct Wiring {
    std::function<std::optional<appcore::Profile>()> activeProfile;
    std::function<std::vector<appcore::Profile>()> servers;
    std::function<std::optional<std::string>()> coreVersion;
    std::function<std::optional<QUrl>()> subUrl;
    /// The daemon failed the diagnostics run.
    std::function<void(std::string message)> showError;
  };

  Diagnostics(appservices::AccountApi& api, appservices::Tunnel& tunnel, const AppStateOptions& options, Wiring wiring,
              QObject* parent = nullptr);
  ~Diagnostics() override;

  QCoro::Task<> checkUpdate();
  QCoro::Task<> runSpeedTest();
  QCoro::Task<> runDiagnostics();
  appcore::Json diagReport() const;
  /// Nothing on success, else why it failed.
  QCoro::Task<std::optional<std::string>> sendReport();
  bool canSendReport() const;
  /// The speed-test result no longer holds; with `failureToo`, neither does a failed attempt.
  /// Tells `speedChanged` only: the caller announces its own change.
  void dropSpeedResult(bool failureToo);

  const std::optional<std::string>& updateVersion() const { return updateVersion_; }
  const std::optional<double>& speedMbps() const { return speedMbps_; }
  bool speedTesting() const { return speedTesting_; }
  bool speedFailed() const { return speedFailed_; }
  const ProbeMap& diagResults() const { return diagResults_; }
  bool diagRunning() const { return diagRunning_; }

 signals:
  void updateChanged();
  /// The speed test starts, ends or its result is dropped.
  void speedChanged();
  /// The diagnostics run starts, ends or adds a result.
  void diagChanged();
  /// Once for every change of this part, after its own signals.
  void changed();

 private:
  friend struct korvid::test::PartAccess;

  enum Change : unsigned { updatePart = 1, speedPart = 2, diagPart = 4 };
  void notify(unsigned parts);

  appservices::AccountApi& api_;
  appservices::Tunnel& tunnel_;
  const AppStateOptions& options_;
  Wiring wiring_;

  std::optional<std::string> updateVersion_;
  std::optional<double> speedMbps_;
  bool speedTesting_ = false;
  bool speedFailed_ = false;
  ProbeMap diagResults_;
  bool diagRunning_ = false;
};

}  // namespace korvid::appstate
