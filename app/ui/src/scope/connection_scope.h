#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

#include "part_scope.h"

class QJSEngine;
class QQmlEngine;

namespace korvid::ui {

/// The connection as QML sees it: status, traffic and split tunnelling. Each property has its own notification, sent
/// when the part of the state it shows changes.
class ConnectionScope : public PartScope {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(int status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
  Q_PROPERTY(bool daemonMissing READ daemonMissing NOTIFY daemonMissingChanged)
  Q_PROPERTY(bool lockdown READ lockdown NOTIFY lockdownChanged)
  Q_PROPERTY(bool lockdownAllowsLan READ lockdownAllowsLan NOTIFY lockdownAllowsLanChanged)
  /// The app connects as soon as it has started.
  Q_PROPERTY(bool connectOnStart READ connectOnStart NOTIFY connectOnStartChanged)
  Q_PROPERTY(bool stalled READ stalled NOTIFY stalledChanged)
  /// The automatic choice took the running tunnel's server by TCP ping: no download probe answered.
  Q_PROPERTY(bool pickedByPing READ pickedByPing NOTIFY pickedByPingChanged)
  Q_PROPERTY(QString activeName READ activeName NOTIFY activeNameChanged)
  Q_PROPERTY(bool hasConnectedAt READ hasConnectedAt NOTIFY hasConnectedAtChanged)
  /// Time since the tunnel started, by the state's clock; 00:00:00 without a start time. The clock
  /// moves between notifications: the home tab reads it again on its own tick.
  Q_PROPERTY(QString connectedFor READ connectedFor NOTIFY connectedForChanged)
  Q_PROPERTY(QString coreVersion READ coreVersion NOTIFY coreVersionChanged)
  Q_PROPERTY(double downSpeed READ downSpeed NOTIFY downSpeedChanged)
  Q_PROPERTY(double upSpeed READ upSpeed NOTIFY upSpeedChanged)
  Q_PROPERTY(double sessionDown READ sessionDown NOTIFY sessionDownChanged)
  Q_PROPERTY(double sessionUp READ sessionUp NOTIFY sessionUpChanged)
  /// Points of (down, up) bytes per second, oldest first.
  Q_PROPERTY(QVariantList speedHistory READ speedHistory NOTIFY speedHistoryChanged)
  Q_PROPERTY(QStringList excludedProcesses READ excludedProcesses NOTIFY excludedProcessesChanged)
  /// In character-code order, as the networks page lists them.
  Q_PROPERTY(QStringList excludedNets READ excludedNets NOTIFY excludedNetsChanged)

 public:
  ConnectionScope(appstate::AppState& state, AppScope& app, QObject* parent);
  ~ConnectionScope() override;

  /// The instance QML gets: the one the app scope owns.
  static ConnectionScope* create(QQmlEngine*, QJSEngine*);

  int status() const;
  QString lastError() const;
  bool daemonMissing() const;
  bool lockdown() const;
  bool lockdownAllowsLan() const;
  bool connectOnStart() const;
  bool stalled() const;
  bool pickedByPing() const;
  QString activeName() const;
  bool hasConnectedAt() const;
  QString connectedFor() const;
  QString coreVersion() const;
  double downSpeed() const;
  double upSpeed() const;
  double sessionDown() const;
  double sessionUp() const;
  QVariantList speedHistory() const;
  QStringList excludedProcesses() const;
  QStringList excludedNets() const;

  Q_INVOKABLE void connect();
  Q_INVOKABLE void disconnect();
  Q_INVOKABLE void syncTunnel();
  /// Lockdown on or off; the local network's choice is kept for the next time it goes on.
  Q_INVOKABLE void setLockdown(bool on, bool allowLan);
  Q_INVOKABLE void setConnectOnStart(bool on);
  Q_INVOKABLE void setExcludedProcesses(const QStringList& processes);
  Q_INVOKABLE void setExcludedNets(const QStringList& nets);
  /// The typed network as "address/length", or "" when it is not one.
  Q_INVOKABLE QString normalizeNet(const QString& text) const;
  /// Adds the games presets that are missing from both lists; `gamesAdded` follows.
  Q_INVOKABLE void addGames();
  /// Reads the running programs off the UI thread; `programsLoaded` follows.
  Q_INVOKABLE void loadPrograms();
  Q_INVOKABLE QStringList gamesPresetPrograms() const;
  /// Where running programs are looked up; tests point it at a made-up /proc.
  void setProcRoot(const QString& root) { procRoot_ = root; }

 signals:
  void statusChanged();
  void lastErrorChanged();
  void daemonMissingChanged();
  void lockdownChanged();
  void lockdownAllowsLanChanged();
  void connectOnStartChanged();
  void stalledChanged();
  void pickedByPingChanged();
  void activeNameChanged();
  void hasConnectedAtChanged();
  void connectedForChanged();
  void coreVersionChanged();
  void downSpeedChanged();
  void upSpeedChanged();
  void sessionDownChanged();
  void sessionUpChanged();
  void speedHistoryChanged();
  void excludedProcessesChanged();
  void excludedNetsChanged();
  void gamesAdded(int nets, int programs);
  /// Executable names, sorted without regard to case.
  void programsLoaded(const QStringList& names);

 protected:
  void bind() override;

 private:
  QString procRoot_ = QStringLiteral("/proc");
};

}  // namespace korvid::ui
