#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvid/appcore/device.h"
#include "korvid/appcore/json.h"
#include "korvid/appcore/profile.h"
#include "korvid/appcore/subscription.h"
#include "korvid/appservices/account_api.h"
#include "korvid/appservices/fetch.h"
#include "korvid/appservices/settings.h"
#include "korvid/appservices/sub_store.h"
#include "korvid/appservices/tunnel.h"
#include "korvid/appstate/clock.h"
#include "korvid/appstate/select.h"

namespace korvid::appstate {

/// The connection state the user sees.
enum class ConnStatus { off, probing, connecting, on, failed };

/// "off", "probing", "connecting", "on" or "failed".
std::string_view connStatusName(ConnStatus status);

/// Everything the state object talks to besides the daemon, the preferences and the secrets.
struct AppStateOptions {
  /// The account service; empty means https://<site host>.
  QUrl siteBase;
  /// Host whose subscriptions are the service's own (report token); empty means the site host.
  std::string siteHost;
  /// The speed-test download service that the daemon fetches through a server.
  std::string speedOrigin = std::string(speedTestOrigin());
  /// Account calls and subscription downloads (tests trust a private CA here).
  appservices::HttpOptions http;
  appservices::FetchOptions fetch;
  /// Time and timers; the system clock when empty.
  std::shared_ptr<Clock> clock;
  /// The app's own version, sent in headers and compared by the update check.
  std::string appVersion = std::string(appcore::appVersion());
  appcore::DeviceFiles device;
  std::optional<std::string> platformVersion;
  /// `init` starts a subscription and an account refresh in the background. A one-shot
  /// client that exits right after its command turns this off.
  bool refreshOnInit = true;
  /// Receives failures of operations nobody waits for (timer ticks, background refreshes).
  std::function<void(std::exception_ptr)> onError;
};

/// The app's central state: connection lifecycle, server measurement and selection, the
/// subscription and server list, the account, the update check and diagnostics. Screens read
/// its fields and are told of every change through `changed`. Everything runs on the thread
/// that owns it; long operations raise busy flags that both guard re-entry and show progress.
class AppState : public QObject {
  Q_OBJECT

 public:
  AppState(appservices::Settings settings, appservices::SubStore store, std::shared_ptr<appservices::Tunnel> tunnel,
           AppStateOptions options = {}, QObject* parent = nullptr);
  ~AppState() override;

  // Owned collaborators.
  appservices::Settings settings;
  appservices::SubStore store;
  std::shared_ptr<appservices::Tunnel> tunnel;
  appservices::AccountApi api;

  // Subscription.
  std::optional<QUrl> subUrl;
  std::optional<appcore::Subscription> sub;
  std::optional<QDateTime> fetchedAt;
  std::optional<appcore::SubError> subError;
  bool refreshing = false;
  std::unique_ptr<Timer> refreshTimer;
  std::vector<appcore::Profile> manual;

  // Connection.
  ConnStatus status = ConnStatus::off;
  std::optional<std::string> lastError;
  bool daemonMissing = false;
  std::optional<std::string> coreVersion;
  std::optional<QString> activeName;
  std::optional<QDateTime> connectedAt;
  int64_t generation = 0;
  bool stalled = false;
  int64_t healthFailures = 0;
  bool healthBusy = false;
  std::unique_ptr<Timer> statsTimer, healthTimer;

  // Traffic.
  double upSpeed = 0, downSpeed = 0;
  std::deque<std::pair<double, double>> speedHistory;  ///< (down, up), oldest first, at most 60
  int64_t sessionUp = 0, sessionDown = 0;
  int64_t upBase = 0, downBase = 0;
  std::optional<appservices::Traffic> lastTraffic;
  std::optional<QDateTime> lastSampleAt;

  // Probing and speed test.
  ProbeMap pings;
  bool probeRunning = false;
  std::optional<double> speedMbps;
  bool speedTesting = false;
  bool speedFailed = false;

  // Update check and diagnostics.
  std::optional<std::string> updateVersion;
  ProbeMap diagResults;
  bool diagRunning = false;

  // Account.
  std::optional<std::string> session;
  std::optional<appservices::Account> account;
  bool accountBusy = false;
  bool tgWaiting = false;
  std::unique_ptr<Timer> tgTimer;

  static constexpr size_t kHistory = 60;

  // Start-up and connection lifecycle.
  QCoro::Task<> init();
  QCoro::Task<> connect();
  QCoro::Task<> disconnect();
  QCoro::Task<> syncTunnel();
  QCoro::Task<> pollStats();
  QCoro::Task<> checkHealth();
  QCoro::Task<> setExcludedApps(QStringList apps);
  QCoro::Task<> setExcludedNets(QStringList nets);
  QCoro::Task<> setExcludedProcesses(QStringList processes);
  void setLocale(const std::optional<QLocale>& locale);
  void setTheme(appservices::ThemeMode mode);
  /// The listed server the running tunnel uses.
  std::optional<appcore::Profile> activeProfile() const;

  // Probing and speed test.
  QCoro::Task<ProbeMap> _probe(std::vector<appcore::Profile> profiles, PingMethod method);
  QCoro::Task<> probeServers();
  void setPingMethod(PingMethod method);
  QCoro::Task<> runSpeedTest();

  // Subscription and server list.
  std::vector<appcore::Profile> _subServers() const;
  std::vector<appcore::Profile> manualServers() const;
  std::vector<appcore::Profile> servers() const;
  /// Downloads and applies a subscription; gives the failure, or nothing on success.
  QCoro::Task<std::optional<appcore::SubError>> importLink(QUrl uri);
  QCoro::Task<> refresh();
  QCoro::Task<> forget();
  /// Adds the share links not yet listed; gives how many were added.
  QCoro::Task<int> addLinks(std::string text);
  QCoro::Task<> removeManual(appcore::Profile profile);
  QCoro::Task<> select(QString name);
  void toggleFavorite(const QString& name);
  void setSortByPing(bool on);

  // Account. Texts: nothing means success; otherwise the message to show.
  using AccountAction = std::function<QCoro::Task<>()>;
  /// Runs an e-mail or trial action with `accountBusy` raised; the action must outlive the call.
  QCoro::Task<std::optional<std::string>> _accountCall(const AccountAction& action);
  QCoro::Task<std::optional<std::string>> loginEmail(std::string email, std::string password);
  /// "" when a confirmation code was sent.
  QCoro::Task<std::optional<std::string>> registerAccount(std::string email, std::string password, std::string name);
  QCoro::Task<std::optional<std::string>> confirmCode(std::string email, std::string code, std::string password,
                                                      std::string name);
  QCoro::Task<> _afterLogin(std::string session);
  QCoro::Task<> refreshAccount();
  QCoro::Task<std::optional<std::string>> activateTrial();
  QCoro::Task<std::optional<std::string>> bindTelegramUrl();
  /// The link token the bot must be opened with, or nothing when the service refused.
  QCoro::Task<std::optional<std::string>> startTelegramLogin();
  void cancelTelegramLogin();
  QCoro::Task<> logout();
  QCoro::Task<> _dropSession();
  /// The VPN runs on a subscription that is not the signed-in account's.
  bool foreignSub() const;

  // Update check and diagnostics.
  QCoro::Task<> checkUpdate();
  QCoro::Task<> runDiagnostics();
  appcore::Json diagReport() const;
  /// Nothing on success, else why it failed.
  QCoro::Task<std::optional<std::string>> sendReport();
  bool canSendReport() const;

  /// The service's own site: the host whose subscriptions are taken without a warning.
  std::string siteHost() const;
  /// The address is a subscription of the service's own site (or its "www." form).
  bool trusts(const QUrl& uri) const;

  const AppStateOptions& options() const { return options_; }
  Clock& clock() const { return *clock_; }

 signals:
  /// Something a screen shows has changed.
  void changed();

 private:
  void notify() { emit changed(); }
  /// Runs an operation nobody waits for; its failure goes to the error handler.
  void detach(QCoro::Task<> task);
  void startTimers();
  void cancelTimers();
  /// The tunnel is no longer this app's to show: timers stop, status goes off.
  void tunnelGone();
  /// The daemon cannot be reached while connected: the tunnel counts as lost until `syncTunnel`
  /// finds it again.
  void daemonLost();
  void resetSession();
  void scheduleRefresh();
  /// Sets the subscription address; a different one makes fetches for the old one stale.
  void setSubUrl(const QUrl& uri);
  /// `importLink`; with `forEpoch`, only while the subscription has not been removed or replaced
  /// since that epoch.
  QCoro::Task<std::optional<appcore::SubError>> importFor(QUrl uri, std::optional<uint64_t> forEpoch);
  QCoro::Task<> applyFetched(appservices::Fetched fetched);
  appcore::RequestHeaders requestHeaders() const;
  QCoro::Task<> tgTick(std::string token, QDateTime deadline);
  QCoro::Task<> loginAction(std::string email, std::string password);
  QCoro::Task<> registerAction(std::string email, std::string password, std::string name,
                               appservices::RegisterResult* answer);
  QCoro::Task<> confirmAction(std::string email, std::string code, std::string password, std::string name);
  QCoro::Task<> trialAction(std::string token);

  AppStateOptions options_;
  std::shared_ptr<Clock> clock_;
  // Traffic polls are numbered as they start; a reply is applied only when it is newer than the
  // last one applied, and a timer restart makes every poll started before it stale.
  uint64_t statsPolls_ = 0;
  uint64_t statsApplied_ = 0;
  // Moves on whenever the subscription address is removed or replaced, so that a download made for
  // the address before is not applied, cached or rescheduled.
  uint64_t subEpoch_ = 0;
};

}  // namespace korvid::appstate
