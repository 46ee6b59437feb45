#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>
#include <utility>

#include "korvid/appstate/desktop_notices.h"

namespace korvid::ui {

/// Shows the connection's notices through the desktop's notification service
/// (org.freedesktop.Notifications), each one replacing the one before, so a flapping tunnel
/// leaves one bubble rather than a pile.
class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~DesktopNotifier() override;

  void show(const appstate::Notice& notice);
  /// The notice's summary and body in the language the app is in.
  static std::pair<QString, QString> text(const appstate::Notice& notice);

 private:
  void send();

  QDBusConnection bus_;
  // The id the service gave the last bubble; the next one replaces it.
  uint shown_ = 0;
  bool sending_ = false;
  // What arrived while a call was out: sent when its id is known, the newest only.
  std::optional<std::pair<QString, QString>> next_;
};

}  // namespace korvid::ui
