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

class ServerRows;

/// The server list as QML sees it: the subscription, the servers, their measurements and the choice among them. Each
/// property has its own notification, sent when the part of the state it shows changes.
class ServersScope : public PartScope {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(QStringList servers READ servers NOTIFY serversChanged)
  /// Whether `servers` has any, without building the list.
  Q_PROPERTY(bool hasServers READ hasServers NOTIFY hasServersChanged)
  Q_PROPERTY(QString selected READ selected NOTIFY selectedChanged)
  /// Name → {ok, ttfbMs, error}.
  Q_PROPERTY(QVariantMap pings READ pings NOTIFY pingsChanged)
  Q_PROPERTY(bool probeRunning READ probeRunning NOTIFY probeRunningChanged)
  /// Section titles and server rows of the servers tab, below the automatic choice.
  Q_PROPERTY(QAbstractListModel* serverRows READ serverRows CONSTANT)
  Q_PROPERTY(bool sortByPing READ sortByPing NOTIFY sortByPingChanged)
  /// "get" or "tcp".
  Q_PROPERTY(QString pingMethod READ pingMethod NOTIFY pingMethodChanged)
  Q_PROPERTY(QStringList favorites READ favorites NOTIFY favoritesChanged)
  Q_PROPERTY(bool hasSubUrl READ hasSubUrl NOTIFY hasSubUrlChanged)
  Q_PROPERTY(bool hasSub READ hasSub NOTIFY hasSubChanged)
  Q_PROPERTY(bool subBlocked READ subBlocked NOTIFY subBlockedChanged)
  /// "active", "expired", "devices" or "unknown".
  Q_PROPERTY(QString subStatus READ subStatus NOTIFY subStatusChanged)
  Q_PROPERTY(QStringList subNotices READ subNotices NOTIFY subNoticesChanged)
  /// Negative when unknown or expired.
  Q_PROPERTY(int subDaysLeft READ subDaysLeft NOTIFY subDaysLeftChanged)
  Q_PROPERTY(double subUsed READ subUsed NOTIFY subUsedChanged)
  Q_PROPERTY(double subTotal READ subTotal NOTIFY subTotalChanged)
  Q_PROPERTY(QStringList subAnnounce READ subAnnounce NOTIFY subAnnounceChanged)
  Q_PROPERTY(QString subSupportUrl READ subSupportUrl NOTIFY subSupportUrlChanged)
  Q_PROPERTY(bool hasFetchedAt READ hasFetchedAt NOTIFY hasFetchedAtChanged)
  /// "Updated" time of the subscription against the state's clock.
  Q_PROPERTY(QString fetchedWhen READ fetchedWhen NOTIFY fetchedWhenChanged)
  /// The explanation of the last subscription failure; empty when there is none.
  Q_PROPERTY(QString subErrorText READ subErrorText NOTIFY subErrorTextChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshingChanged)
  /// The subscription comes from the service's own site.
  Q_PROPERTY(bool ours READ ours NOTIFY oursChanged)

 public:
  ServersScope(appstate::AppState& state, AppScope& app, QObject* parent);
  ~ServersScope() override;

  /// The instance QML gets: the one the app scope owns.
  static ServersScope* create(QQmlEngine*, QJSEngine*);

  QStringList servers() const;
  bool hasServers() const;
  QString selected() const;
  QVariantMap pings() const;
  bool probeRunning() const;
  QAbstractListModel* serverRows() const;
  bool sortByPing() const;
  QString pingMethod() const;
  QStringList favorites() const;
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
  QString fetchedWhen() const;
  QString subErrorText() const;
  bool refreshing() const;
  bool ours() const;

  Q_INVOKABLE void refresh();
  Q_INVOKABLE void setPingMethod(const QString& method);
  Q_INVOKABLE void forget();
  /// Puts the whole subscription address on the clipboard.
  Q_INVOKABLE void copySubUrl();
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
  /// How many servers were new (an int).
  Q_INVOKABLE int addLinks(const QString& text);
  /// "" once the subscription is in, else the explanation of why it is not.
  Q_INVOKABLE int importLink(const QString& address);
  /// {trusted, replacing, host} for a subscription address about to be imported.
  Q_INVOKABLE QVariantMap importCheck(const QString& address) const;
  Q_INVOKABLE QString probeText(const QVariantMap& result) const;

 signals:
  void serversChanged();
  void hasServersChanged();
  void selectedChanged();
  void pingsChanged();
  void probeRunningChanged();
  void sortByPingChanged();
  void pingMethodChanged();
  void favoritesChanged();
  void hasSubUrlChanged();
  void hasSubChanged();
  void subBlockedChanged();
  void subStatusChanged();
  void subNoticesChanged();
  void subDaysLeftChanged();
  void subUsedChanged();
  void subTotalChanged();
  void subAnnounceChanged();
  void subSupportUrlChanged();
  void hasFetchedAtChanged();
  void fetchedWhenChanged();
  void subErrorTextChanged();
  void refreshingChanged();
  void oursChanged();

 protected:
  void bind() override;

 private:
  mutable std::optional<QStringList> servers_;
  ServerRows* rows_;
};

}  // namespace korvid::ui
