#include "desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace korvid::ui {

using appstate::Notice;

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
}  // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

DesktopNotifier::~DesktopNotifier() = default;

std::pair<QString, QString> DesktopNotifier::text(const Notice& n) {
  switch (n.kind) {
    case Notice::Kind::connected:
      return {tr("VPN connected"), n.server.isEmpty() ? QString() : tr("Through %1").arg(n.server)};
    case Notice::Kind::disconnected:
      return {tr("VPN disconnected"),
              n.server.isEmpty() ? tr("The tunnel went down.") : tr("The tunnel through %1 went down.").arg(n.server)};
    case Notice::Kind::failedOver:
      return {tr("Switched to %1").arg(n.server), tr("%1 stopped answering.").arg(n.previous)};
    case Notice::Kind::stalled:
      return {tr("%1 is not answering").arg(n.server), tr("Traffic may not get through. Try another server.")};
    case Notice::Kind::serviceGone:
      return {tr("KorvidVPN service stopped"), tr("The app cannot reach the korvidd service.")};
  }
  return {};
}

void DesktopNotifier::show(const Notice& notice) {
  next_ = text(notice);
  if (!sending_) send();
}

void DesktopNotifier::send() {
  if (!next_ || !bus_.isConnected()) return;
  const auto [summary, body] = *std::exchange(next_, std::nullopt);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
  const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("korvidvpn")}};
  call << QStringLiteral("KorvidVPN") << shown_ << QStringLiteral("korvidvpn") << summary << body << QStringList()
       << hints << -1;
  sending_ = true;
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<uint> reply = *w;
    // Without a service the notice is lost, as it would be with notifications switched off.
    if (!reply.isError()) shown_ = reply.value();
    sending_ = false;
    send();
  });
}

}  // namespace korvid::ui
