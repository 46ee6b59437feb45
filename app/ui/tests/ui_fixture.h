#pragma once

// The screens over the real AppState and the scripted daemon of the state tests, on a clock the
// test moves by hand. Shared by the Quick Tests and the screenshot run.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <memory>

#include "state_fixture.h"

class QQmlEngine;

namespace korvid::ui {
class AppLocalizations;
class AppScope;
class DesktopScheme;
}  // namespace korvid::ui

namespace korvid::test {

class UiFixture : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool daemonRunning READ daemonRunning WRITE setDaemonRunning)
  /// The local network's choice of the last "lockdown" the daemon was sent.
  Q_PROPERTY(bool lockdownAllowsLan READ lockdownAllowsLan)
  Q_PROPERTY(int startDelayMs READ startDelayMs WRITE setStartDelayMs)
  Q_PROPERTY(QString startError READ startError WRITE setStartError)
  /// Whether the desktop opens tg:// addresses (a Telegram client is installed).
  Q_PROPERTY(bool telegramInstalled MEMBER telegramInstalled_)

 public:
  explicit UiFixture(QObject* parent = nullptr);
  ~UiFixture() override;

  /// Installs the QML singletons for `engine` (each test file gets its own engine).
  void attach(QQmlEngine* engine);
  AppState& state() const { return *state_; }
  ScriptedDaemon& daemon() const { return *daemon_; }
  ManualClock& clock() const { return *clock_; }
  ui::AppScope& scope() const { return *scope_; }

  bool daemonRunning() const { return daemon_ && daemon_->running; }
  void setDaemonRunning(bool on) { daemon_->running = on; }
  bool lockdownAllowsLan() const { return daemon_ && daemon_->lockdownAllowsLan; }
  int startDelayMs() const { return daemon_->startDelayMs; }
  void setStartDelayMs(int ms) { daemon_->startDelayMs = ms; }
  QString startError() const { return QString::fromStdString(daemon_->startError.value_or("")); }
  void setStartError(const QString& e) {
    daemon_->startError = e.isEmpty() ? std::nullopt : std::optional<std::string>(e.toStdString());
  }

  /// A new state object over empty preferences and secrets, initialised against a daemon with no
  /// tunnel; the screens are bound to it. `servers` are names of manual servers to add.
  Q_INVOKABLE void fresh(const QStringList& servers = {});
  /// The app starts again: a new state object over the same preferences and secrets.
  Q_INVOKABLE void restart();
  /// The body the service's own site gives for its subscription address, with "korvid-status"
  /// active; a 404 answers report posts when `reportStatus` is not 200.
  Q_INVOKABLE void serveSubscription(const QString& body, int reportStatus = 200);
  /// Imports https://localhost:<port>/sub/<token> from the local site, as a paste would.
  Q_INVOKABLE void importSubscription(const QString& token = "tok");
  /// Bodies of the reports the site received, as they arrived (targets in `reportTargets`).
  Q_INVOKABLE QStringList reports() const;
  Q_INVOKABLE QStringList reportTargets() const;
  /// Points the programs page at a made-up /proc: executable links by process id.
  Q_INVOKABLE void fakePrograms(const QVariantMap& exeByPid);
  /// Share links of servers at the scripted daemon's addresses, for a subscription body.
  Q_INVOKABLE QString link(int server, const QString& name) const;
  /// How the daemon answers probes of the n-th server (0-based): ok with a time, or an error.
  Q_INVOKABLE void probe(int server, bool ok, int ttfbMs, int delayMs = 0);
  /// How the daemon answers TCP pings of the n-th server, where they differ from its probes.
  Q_INVOKABLE void ping(int server, bool ok, int ttfbMs);
  /// The daemon's start time, this many seconds before the clock's now.
  Q_INVOKABLE void startedAgo(int seconds);
  Q_INVOKABLE void counters(double up, double down);
  /// Moves the clock, firing the state's timers, and waits for a traffic poll they started.
  Q_INVOKABLE void advance(int ms);
  /// The daemon's socket goes away, or comes back.
  Q_INVOKABLE void dropDaemon();
  Q_INVOKABLE void restoreDaemon();
  Q_INVOKABLE void select(const QString& name);
  Q_INVOKABLE void setLocale(const QString& code);
  // Fields that other flows (subscription download, account, update check) would set.
  Q_INVOKABLE void setSubscription(const QString& body, const QVariantMap& headers, const QString& url);
  Q_INVOKABLE void setAccount(bool subActive, bool trialUsed, bool telegram);
  Q_INVOKABLE void setUpdate(const QString& version);
  Q_INVOKABLE void setStalled(bool on);
  Q_INVOKABLE void setSubError(const QString& kind);
  Q_INVOKABLE void setSpeed(double mbps, bool failed);
  Q_INVOKABLE void setFetchedAgo(int seconds);
  /// Waits until nothing the state started is still in flight.
  Q_INVOKABLE void settle();
  /// Sends the daemon's answers held back (a delay of -1) so far.
  Q_INVOKABLE void releaseHeld() { daemon_->releaseHeld(); }
  Q_INVOKABLE int requests(const QString& cmd) const;
  /// The last "start" request as the daemon read it.
  Q_INVOKABLE QVariantMap lastStart() const;
  /// Name of the text catalogue language in effect ("en"/"ru").
  Q_INVOKABLE QString language() const;

  // The account service on the same local site. It knows one user, user@example.com with the
  // password "secret1"; registration always mails the code 123456; Telegram link tokens stay
  // pending until `confirmTelegram`.
  /// The answer of /api/me for any session it handed out.
  Q_INVOKABLE void serveAccount(const QVariantMap& account);
  /// The same as JSON text, for what a script's objects cannot say (a real 299.0).
  Q_INVOKABLE void serveAccountJson(const QString& json) { account_ = json.toUtf8(); }
  /// The bot confirms the last link token handed out.
  Q_INVOKABLE void confirmTelegram();
  /// "METHOD target body" of every account request, as they arrived.
  Q_INVOKABLE QStringList accountRequests() const;
  /// The address of the site's subscription with this token; another name of the loopback host
  /// ("127.0.0.1") makes it a subscription from somewhere else than the service's site.
  Q_INVOKABLE QString subAddress(const QString& token, const QString& host = QStringLiteral("localhost")) const;
  Q_INVOKABLE void setClipboard(const QString& text);
  /// The addresses the app asked the desktop to open, in order.
  Q_INVOKABLE QStringList opened() const { return opened_; }
  /// The autostart entry's text, "" while there is none.
  Q_INVOKABLE QString autostartEntry() const;
  /// The autostart directory cannot be made (a file has its name), or can again.
  Q_INVOKABLE void blockAutostart(bool on);
  /// Moves the clock without waiting for anything.
  Q_INVOKABLE void tick(int ms);

 private:
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ScriptedDaemon> daemon_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<AppState> state_;
  std::unique_ptr<ui::AppScope> scope_;
  std::unique_ptr<ui::AppLocalizations> localizations_;
  std::vector<std::unique_ptr<AppState>> retired_;
  std::unique_ptr<TestServer> site_;
  QByteArray subBody_;
  int reportStatus_ = 200;
  QByteArray account_ = "{}";
  QStringList linkTokens_;
  QStringList confirmedTokens_;
  QStringList opened_;
  size_t accountSeenFrom_ = 0;
  bool telegramInstalled_ = true;
  Reply accountReply(const SeenRequest& r);
  void build();
  QString autostartDirectory() const;
  int generation_ = 0;
};

}  // namespace korvid::test
