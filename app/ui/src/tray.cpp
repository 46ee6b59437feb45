#include "tray.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWindow>

#include "brand_mark.h"
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/desktop_notices.h"

namespace korvid::ui {

using appstate::ConnStatus;

namespace {

// Off and blocked are the mark gone grey: nothing of the brand's colour goes through.
const QColor kGreyFrom(0x8A, 0x8A, 0x99), kGreyTo(0xA8, 0xA8, 0xB5);
const QColor kOn(0x2E, 0xCC, 0x71), kWorking(0xF5, 0xA6, 0x23), kFailed(0xE5, 0x48, 0x4D);

QImage draw(Tray::Look look, int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 100.0, size / 100.0);
  const bool grey = look == Tray::Look::off || look == Tray::Look::blocked;
  paintBrandMark(p, grey ? kGreyFrom : kMarkFrom, grey ? kGreyTo : kMarkTo);
  if (look == Tray::Look::off) return image;
  // A badge in the corner says the state at a glance, even at 16 pixels.
  const QColor badge = look == Tray::Look::on ? kOn : look == Tray::Look::working ? kWorking : kFailed;
  const QRectF dot(56, 56, 44, 44);
  p.setPen(QPen(Qt::white, 6));
  p.setBrush(badge);
  p.drawEllipse(dot.adjusted(3, 3, -3, -3));
  if (look == Tray::Look::blocked) {
    // A bar: traffic is stopped.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(66, 74.5, 24, 7), 3, 3);
  }
  return image;
}

}  // namespace

Tray::Tray(appstate::AppState& state, appstate::DesktopNotices* notices, QObject* parent)
    : QObject(parent), state_(state), notices_(notices), menu_(std::make_unique<QMenu>()) {
  stateAction_ = menu_->addAction(QString());
  stateAction_->setEnabled(false);
  switchAction_ = menu_->addAction(QString());
  serverAction_ = menu_->addAction(QString());
  serverAction_->setEnabled(false);
  menu_->addSeparator();
  windowAction_ = menu_->addAction(QString());
  quitAction_ = menu_->addAction(QString());
  QObject::connect(switchAction_, &QAction::triggered, this, [this] {
    auto& c = state_.connection();
    const bool on = c.status() == ConnStatus::on;
    run([&c, on] { return on ? c.disconnect() : c.connect(); });
  });
  QObject::connect(windowAction_, &QAction::triggered, this, &Tray::toggleWindow);
  QObject::connect(quitAction_, &QAction::triggered, this, &Tray::quitRequested);

  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger) toggleWindow();
  });
  QObject::connect(&state_.connection(), &appstate::Connection::statusChanged, this, &Tray::refresh);
  QObject::connect(&state_.serverList(), &appstate::ServerList::changed, this, &Tray::refresh);
  refresh();
}

Tray::~Tray() = default;

bool Tray::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon Tray::icon(Look look) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64}) icon.addPixmap(QPixmap::fromImage(draw(look, size)));
  return icon;
}

void Tray::setWindow(QWindow* window) {
  if (window_) QObject::disconnect(window_, nullptr, this, nullptr);
  window_ = window;
  if (window_) QObject::connect(window_, &QWindow::visibleChanged, this, &Tray::refresh);
  refresh();
}

void Tray::show() {
  icon_->show();
}

Tray::Look Tray::look() const {
  const auto& c = state_.connection();
  switch (c.status()) {
    case ConnStatus::on:
      return c.stalled() ? Look::failed : Look::on;
    case ConnStatus::probing:
    case ConnStatus::connecting:
      return Look::working;
    case ConnStatus::failed:
      return c.lockdown() ? Look::blocked : Look::failed;
    case ConnStatus::off:
      return c.lockdown() ? Look::blocked : Look::off;
  }
  return Look::off;
}

QString Tray::stateLine() const {
  const auto& c = state_.connection();
  if (c.daemonMissing()) return tr("KorvidVPN service isn't running");
  switch (look()) {
    case Look::on:
      return tr("Connected");
    case Look::working:
      return c.status() == ConnStatus::probing ? tr("Finding the best server…") : tr("Connecting…");
    case Look::failed:
      return c.status() == ConnStatus::on ? tr("The server is not answering") : tr("Couldn't connect");
    case Look::blocked:
      return tr("Internet is blocked until the VPN connects");
    case Look::off:
      break;
  }
  return tr("Not connected");
}

QString Tray::serverLine() const {
  const auto& c = state_.connection();
  QString name;
  if (c.status() == ConnStatus::on && c.activeName()) name = *c.activeName();
  if (name.isEmpty()) name = state_.settings().selected();
  return name.isEmpty() ? tr("Server: the fastest available") : tr("Server: %1").arg(name);
}

QString Tray::toolTip() const {
  return QStringLiteral("KorvidVPN — %1\n%2").arg(stateLine(), serverLine());
}

void Tray::refresh() {
  const auto& c = state_.connection();
  const Look now = look();
  if (!drawn_ || now != shownLook_) {
    // Every new icon is sent to the desktop, so it is set only when the look changes.
    icon_->setIcon(icon(now));
    shownLook_ = now;
    drawn_ = true;
  }
  // The desktop is told of every new tooltip; the server list changes far more often than it.
  if (const QString tip = toolTip(); tip != icon_->toolTip()) icon_->setToolTip(tip);
  stateAction_->setText(stateLine());
  const bool on = c.status() == ConnStatus::on;
  switchAction_->setText(on ? tr("Disconnect") : tr("Connect"));
  switchAction_->setEnabled(now != Look::working && (on || !state_.serverList().servers().empty()));
  serverAction_->setText(serverLine());
  windowAction_->setText(window_ && window_->isVisible() ? tr("Hide KorvidVPN") : tr("Show KorvidVPN"));
  quitAction_->setText(tr("Quit"));
}

void Tray::toggleWindow() {
  if (!window_) return;
  if (window_->isVisible()) {
    window_->hide();
  } else {
    window_->show();
    window_->raise();
    window_->requestActivate();
  }
}

void Tray::run(std::function<QCoro::Task<>()> operation) {
  auto guarded = [](QCoro::Task<> t) -> QCoro::Task<> {
    try {
      co_await t;
    } catch (const std::exception& e) {
      qWarning("korvid: tray: %s", e.what());
    }
  };
  // What the menu starts is the user's own act, though without a window to watch it in.
  guarded(notices_ ? notices_->asked(std::move(operation), false) : operation());
}

}  // namespace korvid::ui
