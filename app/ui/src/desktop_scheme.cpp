/*
 * Keeps one dark-or-light flag in step with the desktop portal over D-Bus. Construction subscribes
 * to the change signal and then sends an asynchronous read, falling back to the older read method
 * if the first is unknown. Replies and signals all end in apply(), which strips the variant
 * nesting and emits changed() only when the flag flips. Until an answer arrives, or if none does,
 * the flag stays at light.
 */
#include "desktop_scheme.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace korvid::ui {

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kGroup = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// Variants arrive nested to a depth that depends on the method and the portal's version.
QVariant unwrap(QVariant v) {
  // Each pass peels one layer, four at most: a variant holding a variant holding 1 takes two
  // passes, and the third finds a plain number and stops.
  for (int i = 0; i < 4; ++i) {
    if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>()) {
      v = qvariant_cast<QDBusVariant>(v).variant();
    } else if (v.userType() == qMetaTypeId<QDBusArgument>()) {
      QDBusVariant inner;
      qvariant_cast<QDBusArgument>(v) >> inner;
      v = inner.variant();
    } else {
      break;
    }
  }
  return v;
}
}  // namespace

DesktopScheme::DesktopScheme(QObject* parent) : DesktopScheme(QDBusConnection::sessionBus(), parent) {}

DesktopScheme::DesktopScheme(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
  watch();
}

void DesktopScheme::watch() {
  if (!bus_.isConnected()) return;
  // The whole message, so that the variant's own nesting is unwrapped the same way as a read's.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
               SLOT(onSettingChanged(QDBusMessage)));
  // Asked after subscribing, so a change made in between still arrives as a signal.
  readOne();
}

void DesktopScheme::readOne() {
  auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ReadOne"));
  msg << kGroup << kKey;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    if (reply.isError()) {
      // Only a missing method is worth a second try; after any other error the current flag
      // stands.
      if (reply.error().type() == QDBusError::UnknownMethod) readLegacy();
      return;
    }
    apply(reply.argumentAt(0));
  });
}

void DesktopScheme::readLegacy() {
  auto msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  msg << kGroup << kKey;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    if (!reply.isError()) apply(reply.argumentAt(0));
  });
}

void DesktopScheme::onSettingChanged(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  // The signal fires for every portal setting, so the group and key must both match.
  if (args.size() == 3 && args[0].toString() == kGroup && args[1].toString() == kKey) apply(args[2]);
}

void DesktopScheme::apply(const QVariant& value) {
  // 1 is "prefer dark"; 0 (no preference) and 2 (prefer light) both give the light set.
  const QVariant v = unwrap(value);
  bool ok = false;
  // A value that is not a number leaves `ok` false and counts as light.
  const uint scheme = v.toUInt(&ok);
  const bool dark = ok && scheme == 1;
  // A move from 0 to 2 is light both times and emits nothing.
  if (dark == dark_) return;
  dark_ = dark;
  emit changed();
}

}  // namespace korvid::ui
