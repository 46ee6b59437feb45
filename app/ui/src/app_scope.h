#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QJSEngine;
class QQmlEngine;

namespace korvid::appstate {
class AppState;
}

namespace korvid::ui {

class DesktopScheme;
class ServerRows;

/// The connection state as QML sees it, in the order of the state object's own enumeration.
namespace ConnStatus {
Q_NAMESPACE
QML_ELEMENT
enum Value { Off, Probing, Connecting, On, Failed };
Q_ENUM_NS(Value)
}  // namespace ConnStatus

/// The screens' only way to the application state: its fields as properties, its operations as
/// invokables that start them and report through the state. Every property follows the state's
/// one `changed` notification, so a screen is re-evaluated exactly when the state says so.
class AppScope : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  // Connection.
  Q_PROPERTY(int status READ status NOTIFY changed)
  Q_PROPERTY(QString lastError READ lastError NOTIFY changed)
  Q_PROPERTY(bool daemonMissing READ daemonMissing NOTIFY changed)
  Q_PROPERTY(bool stalled READ stalled NOTIFY changed)
  Q_PROPERTY(QString activeName READ activeName NOTIFY changed)
  Q_PROPERTY(bool hasConnectedAt READ hasConnectedAt NOTIFY changed)
  /// Time since the tunnel started, by the state's clock; 00:00:00 without a start time. The clock
  /// moves between notifications: the home tab reads it again on its own tick.
  Q_PROPERTY(QString connectedFor READ connectedFor NOTIFY changed)
  Q_PROPERTY(QString coreVersion READ coreVersion NOTIFY changed)
  Q_PROPERTY(QString updateVersion READ updateVersion NOTIFY changed)
  // Traffic.
  Q_PROPERTY(double downSpeed READ downSpeed NOTIFY changed)
  Q_PROPERTY(double upSpeed READ upSpeed NOTIFY changed)
  Q_PROPERTY(double sessionDown READ sessionDown NOTIFY changed)
  Q_PROPERTY(double sessionUp READ sessionUp NOTIFY changed)
  /// Points of (down, up) bytes per second, oldest first.
  Q_PROPERTY(QVariantList speedHistory READ speedHistory NOTIFY changed)
  Q_PROPERTY(bool speedTesting READ speedTesting NOTIFY changed)
  /// Negative while there is no result.
  Q_PROPERTY(double speedMbps READ speedMbps NOTIFY changed)
  Q_PROPERTY(bool speedFailed READ speedFailed NOTIFY changed)
  // Servers.
  Q_PROPERTY(QStringList servers READ servers NOTIFY changed)
  /// Whether `servers` has any, without building the list.
  Q_PROPERTY(bool hasServers READ hasServers NOTIFY changed)
  Q_PROPERTY(QString selected READ selected NOTIFY changed)
  /// Name → {ok, ttfbMs, error}.
  Q_PROPERTY(QVariantMap pings READ pings NOTIFY changed)
  Q_PROPERTY(bool probeRunning READ probeRunning NOTIFY changed)
  /// Section titles and server rows of the servers tab, below the automatic choice.
  Q_PROPERTY(QAbstractListModel* serverRows READ serverRows CONSTANT)
  Q_PROPERTY(bool sortByPing READ sortByPing NOTIFY changed)
  /// "get" or "tcp".
  Q_PROPERTY(QString pingMethod READ pingMethod NOTIFY changed)
  Q_PROPERTY(QStringList favorites READ favorites NOTIFY changed)
  // Split tunnelling.
  Q_PROPERTY(QStringList excludedProcesses READ excludedProcesses NOTIFY changed)
  /// In character-code order, as the networks page lists them.
  Q_PROPERTY(QStringList excludedNets READ excludedNets NOTIFY changed)
  // Diagnostics.
  /// [{name, ok, ttfbMs, error}] in the order the results arrived.
  Q_PROPERTY(QVariantList diagResults READ diagResults NOTIFY changed)
  Q_PROPERTY(bool diagRunning READ diagRunning NOTIFY changed)
  Q_PROPERTY(bool canSendReport READ canSendReport NOTIFY changed)
  // Versions for the settings footer.
  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)
  Q_PROPERTY(QString engineName READ engineName CONSTANT)
  // Subscription.
  Q_PROPERTY(bool hasSubUrl READ hasSubUrl NOTIFY changed)
  Q_PROPERTY(bool hasSub READ hasSub NOTIFY changed)
  Q_PROPERTY(bool subBlocked READ subBlocked NOTIFY changed)
  /// "active", "expired", "devices" or "unknown".
  Q_PROPERTY(QString subStatus READ subStatus NOTIFY changed)
  Q_PROPERTY(QStringList subNotices READ subNotices NOTIFY changed)
  /// Negative when unknown or expired.
  Q_PROPERTY(int subDaysLeft READ subDaysLeft NOTIFY changed)
  Q_PROPERTY(double subUsed READ subUsed NOTIFY changed)
  Q_PROPERTY(double subTotal READ subTotal NOTIFY changed)
  Q_PROPERTY(QStringList subAnnounce READ subAnnounce NOTIFY changed)
  Q_PROPERTY(QString subSupportUrl READ subSupportUrl NOTIFY changed)
  Q_PROPERTY(bool hasFetchedAt READ hasFetchedAt NOTIFY changed)
  /// "Updated" time of the subscription against the state's clock.
  Q_PROPERTY(QString fetchedWhen READ fetchedWhen NOTIFY changed)
  /// The explanation of the last subscription failure; empty when there is none.
  Q_PROPERTY(QString subErrorText READ subErrorText NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  /// The subscription comes from the service's own site.
  Q_PROPERTY(bool ours READ ours NOTIFY changed)
  // Account.
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY changed)
  Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY changed)
  Q_PROPERTY(bool accountSubActive READ accountSubActive NOTIFY changed)
  Q_PROPERTY(bool trialOffered READ trialOffered NOTIFY changed)
  Q_PROPERTY(bool accountBusy READ accountBusy NOTIFY changed)
  Q_PROPERTY(bool tgWaiting READ tgWaiting NOTIFY changed)
  /// The account's name when it has a letter or digit, else its e-mail, else "Telegram <id>".
  Q_PROPERTY(QString accountName READ accountName NOTIFY changed)
  /// The first character as the reader sees it (a whole grapheme), in upper case.
  Q_PROPERTY(QString accountInitial READ accountInitial NOTIFY changed)
  /// The e-mail, when there is one and it is not already the name shown.
  Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY changed)
  /// Empty without a Telegram account.
  Q_PROPERTY(QString telegramId READ telegramId NOTIFY changed)
  /// day.month.year for a year-month-day date, any other text as it came; empty when unknown.
  Q_PROPERTY(QString accountExpiry READ accountExpiry NOTIFY changed)
  /// The figure in gigabytes as the service gave it; empty when unknown.
  Q_PROPERTY(QString accountTraffic READ accountTraffic NOTIFY changed)
  Q_PROPERTY(int deviceLimit READ deviceLimit NOTIFY changed)
  /// 299 for a whole-number price, 299.5 or 299.0 for a real one; empty when unknown.
  Q_PROPERTY(QString accountPrice READ accountPrice NOTIFY changed)
  /// The VPN runs on a subscription that is not the signed-in account's.
  Q_PROPERTY(bool foreignSub READ foreignSub NOTIFY changed)
  /// The main shell rather than the welcome flow.
  Q_PROPERTY(bool showShell READ showShell NOTIFY changed)
  // Appearance and language.
  /// "system", "light" or "dark".
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY changed)
  Q_PROPERTY(bool dark READ dark NOTIFY changed)
  /// The saved locale's language code, empty when the app follows the system.
  Q_PROPERTY(QString locale READ locale NOTIFY changed)
  /// The language the screens are in: "en" or "ru".
  Q_PROPERTY(QString language READ language NOTIFY changed)

 public:
  AppScope(appstate::AppState& state, DesktopScheme* scheme, QObject* parent);
  ~AppScope() override;

  /// The instance QML gets; set by whoever builds the engine, before the first screen loads.
  static void setInstance(AppScope* scope);
  static AppScope* create(QQmlEngine*, QJSEngine*);

  appstate::AppState& state() const { return *state_; }
  /// No operation started through this scope is still running.
  bool idle() const { return *running_ == 0; }
  /// Binds the screens to another state object (a test's fresh one); they re-read everything.
  void setState(appstate::AppState& state);

  int status() const;
  QString lastError() const;
  bool daemonMissing() const;
  bool stalled() const;
  QString activeName() const;
  bool hasConnectedAt() const;
  QString coreVersion() const;
  QString updateVersion() const;
  double downSpeed() const;
  double upSpeed() const;
  double sessionDown() const;
  double sessionUp() const;
  QVariantList speedHistory() const;
  bool speedTesting() const;
  double speedMbps() const;
  bool speedFailed() const;
  QStringList servers() const;
  bool hasServers() const;
  QString selected() const;
  QVariantMap pings() const;
  bool probeRunning() const;
  QAbstractListModel* serverRows() const;
  bool sortByPing() const;
  QString pingMethod() const;
  QStringList favorites() const;
  QStringList excludedProcesses() const;
  QStringList excludedNets() const;
  QVariantList diagResults() const;
  bool diagRunning() const;
  bool canSendReport() const;
  QString appVersion() const;
  QString engineName() const;
  /// Where running programs are looked up; tests point it at a made-up /proc.
  void setProcRoot(const QString& root) { procRoot_ = root; }
  bool hasSubUrl() const;
  bool hasSub() const;
  bool subBlocked() const;
  QString subStatus() const;
  QStringList subNotices() const;
  int subDaysLeft() const;
  double subUsed() const;
  double subTotal() const;
  QStringList subAnnounce() const;
  QString subSupportUrl() const;
  bool hasFetchedAt() const;
  QString subErrorText() const;
  bool refreshing() const;
  bool ours() const;
  bool hasSession() const;
  bool hasAccount() const;
  bool accountSubActive() const;
  bool trialOffered() const;
  bool accountBusy() const;
  bool tgWaiting() const;
  QString accountName() const;
  QString accountInitial() const;
  QString accountEmail() const;
  QString telegramId() const;
  QString accountExpiry() const;
  QString accountTraffic() const;
  int deviceLimit() const;
  QString accountPrice() const;
  bool foreignSub() const;
  bool showShell() const;
  QString themeMode() const;
  bool dark() const;
  QString locale() const;
  QString language() const;

  // Operations. Each starts the state's coroutine; its outcome shows through the state.
  Q_INVOKABLE void connect();
  Q_INVOKABLE void disconnect();
  Q_INVOKABLE void syncTunnel();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void runSpeedTest();
  Q_INVOKABLE void setTheme(const QString& mode);
  /// An empty code follows the system language.
  Q_INVOKABLE void setLocale(const QString& code);
  Q_INVOKABLE void setPingMethod(const QString& method);
  Q_INVOKABLE void forget();
  /// Puts the whole subscription address on the clipboard.
  Q_INVOKABLE void copySubUrl();
  // Servers.
  Q_INVOKABLE void probeServers();
  /// One server's entry of `pings` ({ok, ttfbMs, error}), or undefined; unlike `pings` it does not
  /// convert every result. It reads the state directly, so a binding calling it must also read a
  /// property of this scope to follow the state's notification.
  Q_INVOKABLE QVariant pingOf(const QString& name) const;
  /// An empty name is the automatic choice.
  Q_INVOKABLE void select(const QString& name);
  Q_INVOKABLE void toggleFavorite(const QString& name);
  Q_INVOKABLE void setSortByPing(bool on);
  Q_INVOKABLE void removeManual(const QString& name);

  // Operations whose answer a screen waits for: each returns a ticket, and `finished` carries the
  // ticket with the answer once the operation ends (never before the call has returned).
  /// How many servers were new (an int).
  Q_INVOKABLE int addLinks(const QString& text);
  /// "" once the subscription is in, else the explanation of why it is not.
  Q_INVOKABLE int importLink(const QString& address);
  /// Account answers: undefined on success, else the message to show; `registerAccount` gives ""
  /// when the service has sent a confirmation code.
  Q_INVOKABLE int loginEmail(const QString& email, const QString& password);
  Q_INVOKABLE int registerAccount(const QString& email, const QString& password, const QString& name);
  Q_INVOKABLE int confirmCode(const QString& email, const QString& code, const QString& password, const QString& name);
  Q_INVOKABLE int activateTrial();
  /// The link token for the bot, or undefined when the service refused.
  Q_INVOKABLE int startTelegramLogin();
  /// The binding address, or undefined when the service refused.
  Q_INVOKABLE int bindTelegramUrl();
  Q_INVOKABLE void cancelTelegramLogin();
  Q_INVOKABLE void logout();

  // What a pasted or handed-over text is.
  /// How many servers the text's share links (plain or as a Base64 block) describe.
  Q_INVOKABLE int shareLinkCount(const QString& text) const;
  /// The share link inside korvidvpn://import?url=<share link>, or "".
  Q_INVOKABLE QString serverDeepLink(const QString& text) const;
  /// The subscription address the text is or carries, or "".
  Q_INVOKABLE QString importAddress(const QString& text) const;
  /// The server's name, or undefined when the link does not parse.
  Q_INVOKABLE QVariant serverName(const QString& link) const;
  /// {trusted, replacing, host} for a subscription address about to be imported.
  Q_INVOKABLE QVariantMap importCheck(const QString& address) const;
  /// {bot: the address is the service's bot in Telegram, start: its payload or undefined,
  ///  safe: it may be opened outside the app}.
  Q_INVOKABLE QVariantMap externalLink(const QString& text) const;
  /// The bot in the Telegram app or on the web; an undefined payload adds no "start".
  Q_INVOKABLE QString botAppUri(const QVariant& payload) const;
  Q_INVOKABLE QString botWebUri(const QVariant& payload) const;
  /// An address on the service's site: `path` may carry a fragment ("/#pay").
  Q_INVOKABLE QString siteUrl(const QString& path) const;
  /// Hands the address to the desktop; false when nothing took it.
  Q_INVOKABLE bool openExternal(const QString& url);
  /// The clipboard's text, empty when it holds none.
  Q_INVOKABLE QString clipboardText() const;
  /// The screens report each dialog they open, so that a test can follow a whole process.
  Q_INVOKABLE void noteDialog(const QString& text) { emit dialogShown(text); }
  /// Replaces the desktop's URL handler (tests record what would open instead).
  void setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener_ = std::move(opener); }
  // Split tunnelling.
  Q_INVOKABLE void setExcludedProcesses(const QStringList& processes);
  Q_INVOKABLE void setExcludedNets(const QStringList& nets);
  /// The typed network as "address/length", or "" when it is not one.
  Q_INVOKABLE QString normalizeNet(const QString& text) const;
  /// Adds the games presets that are missing from both lists; `gamesAdded` follows.
  Q_INVOKABLE void addGames();
  /// Reads the running programs off the UI thread; `programsLoaded` follows.
  Q_INVOKABLE void loadPrograms();
  Q_INVOKABLE QStringList gamesPresetPrograms() const;
  // Diagnostics.
  Q_INVOKABLE void runDiagnostics();
  /// The report as it would be sent now, indented by two spaces.
  Q_INVOKABLE QString reportText() const;
  /// `reportSent` follows.
  Q_INVOKABLE void sendReport();

  // Texts in the active language.
  Q_INVOKABLE QString speed(double bytesPerSecond) const;
  Q_INVOKABLE QString bytes(double count) const;
  Q_INVOKABLE QString gigabytes(double count) const;
  QString connectedFor() const;
  QString fetchedWhen() const;
  Q_INVOKABLE QString probeText(const QVariantMap& result) const;
  /// [flag or "", display name].
  Q_INVOKABLE QStringList splitRemarks(const QString& name) const;

 signals:
  void changed();
  /// A link from the command line or the runner's channel, for the root to open.
  void linkArrived(const QString& text);
  /// The answer of the operation that handed out `ticket`.
  void finished(int ticket, const QVariant& result);
  void dialogShown(const QString& text);
  void gamesAdded(int nets, int programs);
  /// Executable names, sorted without regard to case.
  void programsLoaded(const QStringList& names);
  /// `error` is empty on success.
  void reportSent(bool ok, const QString& error);

 private:
  void start(QCoro::Task<> task);
  /// Runs an operation whose answer goes out through `finished`.
  int answer(QCoro::Task<QVariant> task);
  void onStateChanged();

  appstate::AppState* state_;
  QMetaObject::Connection stateChanged_;
  DesktopScheme* scheme_;
  // Shared with the operations, which may end after the scope.
  std::shared_ptr<int> running_ = std::make_shared<int>(0);
  mutable std::optional<QStringList> servers_;
  mutable std::optional<QString> language_;
  ServerRows* rows_;
  QString procRoot_ = QStringLiteral("/proc");
  int tickets_ = 0;
  std::function<bool(const QUrl&)> urlOpener_;
};

}  // namespace korvid::ui
