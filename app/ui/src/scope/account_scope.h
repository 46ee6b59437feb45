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

/// The account as QML sees it: the session, the account and the sign-in flows. Each property has its own notification,
/// sent when the part of the state it shows changes.
class AccountScope : public PartScope {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(bool hasSession READ hasSession NOTIFY hasSessionChanged)
  Q_PROPERTY(bool hasAccount READ hasAccount NOTIFY hasAccountChanged)
  Q_PROPERTY(bool accountSubActive READ accountSubActive NOTIFY accountSubActiveChanged)
  Q_PROPERTY(bool trialOffered READ trialOffered NOTIFY trialOfferedChanged)
  Q_PROPERTY(bool accountBusy READ accountBusy NOTIFY accountBusyChanged)
  Q_PROPERTY(bool tgWaiting READ tgWaiting NOTIFY tgWaitingChanged)
  /// The account's name when it has a letter or digit, else its e-mail, else "Telegram <id>".
  Q_PROPERTY(QString accountName READ accountName NOTIFY accountNameChanged)
  /// The first character as the reader sees it (a whole grapheme), in upper case.
  Q_PROPERTY(QString accountInitial READ accountInitial NOTIFY accountInitialChanged)
  /// The e-mail, when there is one and it is not already the name shown.
  Q_PROPERTY(QString accountEmail READ accountEmail NOTIFY accountEmailChanged)
  /// Empty without a Telegram account.
  Q_PROPERTY(QString telegramId READ telegramId NOTIFY telegramIdChanged)
  /// day.month.year for a year-month-day date, any other text as it came; empty when unknown.
  Q_PROPERTY(QString accountExpiry READ accountExpiry NOTIFY accountExpiryChanged)
  /// The figure in gigabytes as the service gave it; empty when unknown.
  Q_PROPERTY(QString accountTraffic READ accountTraffic NOTIFY accountTrafficChanged)
  Q_PROPERTY(int deviceLimit READ deviceLimit NOTIFY deviceLimitChanged)
  /// 299 for a whole-number price, 299.5 or 299.0 for a real one; empty when unknown.
  Q_PROPERTY(QString accountPrice READ accountPrice NOTIFY accountPriceChanged)
  /// The VPN runs on a subscription that is not the signed-in account's.
  Q_PROPERTY(bool foreignSub READ foreignSub NOTIFY foreignSubChanged)

 public:
  AccountScope(appstate::AppState& state, AppScope& app, QObject* parent);
  ~AccountScope() override;

  /// The instance QML gets: the one the app scope owns.
  static AccountScope* create(QQmlEngine*, QJSEngine*);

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

 signals:
  void hasSessionChanged();
  void hasAccountChanged();
  void accountSubActiveChanged();
  void trialOfferedChanged();
  void accountBusyChanged();
  void tgWaitingChanged();
  void accountNameChanged();
  void accountInitialChanged();
  void accountEmailChanged();
  void telegramIdChanged();
  void accountExpiryChanged();
  void accountTrafficChanged();
  void deviceLimitChanged();
  void accountPriceChanged();
  void foreignSubChanged();

 protected:
  void bind() override;
};

}  // namespace korvid::ui
