#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace korvid::ui {

/// The desktop's light or dark preference, read from the freedesktop settings portal and followed
/// through its change signal. Without a bus or a portal the desktop counts as light.
class DesktopScheme : public QObject {
  Q_OBJECT

 public:
  explicit DesktopScheme(QObject* parent = nullptr);
  /// Watches the portal on `bus`; the first answer arrives later, through `changed`.
  DesktopScheme(const QDBusConnection& bus, QObject* parent);

  bool dark() const { return dark_; }

 signals:
  void changed();

 private slots:
  void onSettingChanged(const QDBusMessage& message);

 private:
  void watch();
  void readOne();
  /// Portals older than version 2 know only Read, which wraps the value once more.
  void readLegacy();
  void apply(const QVariant& value);

  QDBusConnection bus_;
  bool dark_ = false;
};

}  // namespace korvid::ui
