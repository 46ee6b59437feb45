#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "autostart.h"
#include "part_scope.h"

class QJSEngine;
class QQmlEngine;

namespace korvid::appstate {
class AppState;
class DesktopNotices;
}  // namespace korvid::appstate

namespace korvid::ui {

class AccountScope;
class ConnectionScope;
class DesktopScheme;
class DiagnosticsScope;
class ServersScope;
class TicketRunner;

/// The connection state as QML sees it, in the order of the state object's own enumeration.
namespace ConnStatus {
Q_NAMESPACE
QML_ELEMENT
enum Value { Off, Probing, Connecting, On, Failed };
Q_ENUM_NS(Value)
}  // namespace ConnStatus

/// The screens' way to the application state. It owns one scope per part of the state
/// (ConnectionScope, ServersScope, AccountScope, DiagnosticsScope, each a QML singleton of its own)
/// and the runner of the operations they start; itself it shows what belongs to no part: the
/// versions, the appearance and language, and what a pasted or handed-over text is.
class AppScope : public PartScope {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(QString appVersion READ appVersion CONSTANT)

  Q_PROPERTY(QString engineName READ engineName CONSTANT)
  /// The main shell rather than the welcome flow.
  Q_PROPERTY(bool showShell READ showShell NOTIFY showShellChanged)
  /// "system", "light" or "dark".
  Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeModeChanged)

  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)
  /// The saved locale's language code, empty when the app follows the system.
  Q_PROPERTY(QString locale READ locale NOTIFY localeChanged)
  /// The language the screens are in: "en" or "ru".
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
  /// The session starts the app at login (its autostart entry exists).
  Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
  /// The app has an icon in the desktop's tray.
  Q_PROPERTY(bool trayPresent READ trayPresent NOTIFY trayPresentChanged)
  /// Closing the window leaves the app running in the tray (where there is one).
  Q_PROPERTY(bool keepInTray READ keepInTray NOTIFY keepInTrayChanged)
  /// Desktop notifications about the tunnel.
  Q_PROPERTY(bool notifications READ notifications NOTIFY notificationsChanged)

 public:
  AppScope(appstate::AppState& state, DesktopScheme* scheme, QObject* parent);
  ~AppScope() override;

  /// The instance QML gets; set by whoever builds the engine, before the first screen loads.
  static void setInstance(AppScope* scope);
  static AppScope* instance();
  static AppScope* create(QQmlEngine*, QJSEngine*);

  appstate::AppState& state() const { return *state_; }
  ConnectionScope& connectionScope() const { return *connection_; }
  ServersScope& serversScope() const { return *servers_; }
  AccountScope& accountScope() const { return *account_; }
  DiagnosticsScope& diagnosticsScope() const { return *diagnostics_; }
  TicketRunner& runner() const { return *runner_; }
  /// No operation started through the scopes is still running.
  bool idle() const;
  /// Binds the screens to another state object (a test's fresh one); they re-read everything.
  void setState(appstate::AppState& state);
  /// Where running programs are looked up; tests point it at a made-up /proc.
  void setProcRoot(const QString& root);

  QString appVersion() const;
  QString engineName() const;
  bool showShell() const;
  QString themeMode() const;
  bool dark() const;
  QString locale() const;
  QString language() const;
  bool startAtLogin() const;
  bool trayPresent() const { return trayPresent_; }
  bool keepInTray() const;
  bool notifications() const;

  /// Told by whoever made the tray; with one, the autostart entry starts the app hidden in it.
  void setTrayPresent(bool present);
  Q_INVOKABLE void setKeepInTray(bool on);
  Q_INVOKABLE void setNotifications(bool on);
  /// The notices that the window's own connects and disconnects are not to cause; may be null.
  void setNotices(appstate::DesktopNotices* notices) { notices_ = notices; }
  appstate::DesktopNotices* notices() const { return notices_; }
  /// The user has one of the app's windows in front of them.
  static bool windowWatched();

  Q_INVOKABLE void setTheme(const QString& mode);
  /// An empty code follows the system language.
  Q_INVOKABLE void setLocale(const QString& code);
  /// Writes or removes the autostart entry; false when that failed and the setting stays as it was.
  Q_INVOKABLE bool setStartAtLogin(bool on);
  /// Where the autostart entry goes, and the program it starts; tests use a scratch directory.
  void setAutostart(Autostart autostart, QString program);
  /// How many servers the text's share links (plain or as a Base64 block) describe.
  Q_INVOKABLE int shareLinkCount(const QString& text) const;
  /// The share link inside korvidvpn://import?url=<share link>, or "".
  Q_INVOKABLE QString serverDeepLink(const QString& text) const;
  /// The subscription address the text is or carries, or "".
  Q_INVOKABLE QString importAddress(const QString& text) const;
  /// The server's name, or undefined when the link does not parse.
  Q_INVOKABLE QVariant serverName(const QString& link) const;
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
  Q_INVOKABLE QString speed(double bytesPerSecond) const;
  Q_INVOKABLE QString bytes(double count) const;
  Q_INVOKABLE QString gigabytes(double count) const;
  /// [flag or "", display name].
  Q_INVOKABLE QStringList splitRemarks(const QString& name) const;
  /// Replaces the desktop's URL handler (tests record what would open instead).
  void setUrlOpener(std::function<bool(const QUrl&)> opener) { urlOpener_ = std::move(opener); }

 signals:
  void showShellChanged();
  void themeModeChanged();
  void darkChanged();
  void localeChanged();
  void languageChanged();
  void startAtLoginChanged();
  void trayPresentChanged();
  void keepInTrayChanged();
  void notificationsChanged();
  /// A link from the command line or the runner's channel, for the root to open.
  void linkArrived(const QString& text);
  /// The answer of the operation that handed out `ticket`.
  void finished(int ticket, const QVariant& result);
  void dialogShown(const QString& text);

 protected:
  void bind() override;

 private:
  DesktopScheme* scheme_;
  std::unique_ptr<TicketRunner> runner_;
  ConnectionScope* connection_;
  ServersScope* servers_;
  AccountScope* account_;
  DiagnosticsScope* diagnostics_;
  mutable std::optional<QString> language_;
  std::function<bool(const QUrl&)> urlOpener_;
  Autostart autostart_;
  QString program_;
  bool trayPresent_ = false;
  appstate::DesktopNotices* notices_ = nullptr;
};

}  // namespace korvid::ui
