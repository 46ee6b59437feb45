// What of the connection's changes reaches the desktop's notifications.
#include "korvid/appstate/desktop_notices.h"

#include "korvid/appservices/settings.h"

namespace korvid::appstate {

DesktopNotices::DesktopNotices(Connection& connection, const appservices::Settings& settings, Sink sink,
                               QObject* parent)
    : QObject(parent), connection_(connection), settings_(settings), sink_(std::move(sink)), last_(now()) {
  QObject::connect(&connection_, &Connection::statusChanged, this, &DesktopNotices::follow);
  QObject::connect(&connection_, &Connection::failedOver, this, [this](const QString& previous) {
    // The status change that came before already moved `last_` onto the new server.
    tell({Notice::Kind::failedOver, last_.server, previous}, false);
  });
}

DesktopNotices::~DesktopNotices() = default;

DesktopNotices::Seen DesktopNotices::now() const {
  Seen seen;
  seen.status = connection_.status();
  seen.server = connection_.activeName().value_or(QString());
  seen.stalled = connection_.stalled();
  seen.daemonMissing = connection_.daemonMissing();
  return seen;
}

QCoro::Task<> DesktopNotices::asked(std::function<QCoro::Task<>()> operation, bool watched) {
  ++asking_;
  if (watched) ++watched_;
  struct Done {
    DesktopNotices& self;
    bool watched;
    ~Done() {
      --self.asking_;
      if (watched) --self.watched_;
    }
  } done{*this, watched};
  co_await operation();
}

void DesktopNotices::follow() {
  const Seen seen = now();
  // Probing and connecting lead somewhere; only where they lead is told.
  if (seen.status == ConnStatus::probing || seen.status == ConnStatus::connecting) return;
  const Seen was = std::exchange(last_, seen);
  if (!was.daemonMissing && seen.daemonMissing) {
    // One notice for the loss of the service, though the tunnel's state went with it.
    tell({Notice::Kind::serviceGone, was.status == ConnStatus::on ? was.server : QString(), {}}, watched_ > 0);
    return;
  }
  if (was.status == ConnStatus::on && seen.status != ConnStatus::on) {
    tell({Notice::Kind::disconnected, was.server, {}}, asking_ > 0);
  } else if (was.status != ConnStatus::on && seen.status == ConnStatus::on) {
    tell({Notice::Kind::connected, seen.server, {}}, watched_ > 0);
  } else if (seen.status == ConnStatus::on && !was.stalled && seen.stalled) {
    tell({Notice::Kind::stalled, seen.server, {}}, watched_ > 0);
  }
}

void DesktopNotices::tell(Notice notice, bool ownOutcome) {
  if (ownOutcome || !settings_.notifications()) return;
  sink_(notice);
}

}  // namespace korvid::appstate
