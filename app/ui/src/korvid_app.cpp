#include "korvid_app.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>

#include "account_scope.h"
#include "app_localizations.h"
#include "app_scope.h"
#include "connection_scope.h"
#include "diagnostics_scope.h"
#include "korvid/appstate/app_state.h"
#include "servers_scope.h"

namespace korvid::ui {

namespace {
// The default window: as tall as a laptop's 768 lines leave under a panel and a title bar.
constexpr QSize kDefaultSize(420, 720);
// What the window manager's frame may take above the window, which the screen's usable area
// does not count.
constexpr int kFrameAllowance = 40;
}  // namespace

QRect windowPlace(const std::optional<QRect>& saved, const QList<QRect>& screens, const QRect& available,
                  const QSize& minimum) {
  if (saved) {
    for (const QRect& screen : screens) {
      if (!screen.contains(saved->center())) continue;
      QRect rect(saved->topLeft(), saved->size().boundedTo(screen.size()).expandedTo(minimum));
      // Pulled back inside the screen it is mostly on, so the bottom bar is never off screen.
      rect.moveRight(std::min(rect.right(), screen.right()));
      rect.moveBottom(std::min(rect.bottom(), screen.bottom()));
      rect.moveLeft(std::max(rect.left(), screen.left()));
      rect.moveTop(std::max(rect.top(), screen.top()));
      return rect;
    }
  }
  QSize size(std::min(kDefaultSize.width(), available.width()),
             std::min(kDefaultSize.height(), available.height() - kFrameAllowance));
  size = size.expandedTo(minimum);
  QRect rect(QPoint(), size);
  rect.moveCenter(available.center());
  return rect;
}

void prepareToolkit() {
  QQuickStyle::setStyle(QStringLiteral("Material"));
}

KorvidApp::KorvidApp(appstate::AppState& state, std::optional<QString> initialLink, DesktopScheme* scheme,
                     QObject* parent)
    : QObject(parent),
      state_(state),
      initialLink_(std::move(initialLink)),
      engine_(std::make_unique<QQmlApplicationEngine>()),
      scope_(std::make_unique<AppScope>(state, scheme, nullptr)) {
  AppScope::setInstance(scope_.get());
  localizations_ = std::make_unique<AppLocalizations>(*scope_, engine_.get(), nullptr);
  AppLocalizations::setInstance(localizations_.get());
  engine_->addImportPath(QStringLiteral("qrc:/"));
}

KorvidApp::~KorvidApp() {
  if (window_ && window_->isVisible()) saveGeometry();
  // Screens go before the objects they bind to.
  engine_.reset();
}

bool KorvidApp::show(bool visible) {
  engine_->load(QUrl(QStringLiteral("qrc:/Korvid/Main.qml")));
  if (engine_->rootObjects().isEmpty()) return false;
  auto* window = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  window_ = window;
  if (window) {
    QList<QRect> screens;
    for (QScreen* screen : QGuiApplication::screens()) screens.append(screen->availableGeometry());
    QScreen* primary = QGuiApplication::primaryScreen();
    const QRect available = primary ? primary->availableGeometry() : QRect(0, 0, 1366, 768);
    window->setGeometry(windowPlace(state_.settings().windowGeometry(), screens, available, window->minimumSize()));
    // Kept as the window goes, closed by the user or hidden by the app.
    QObject::connect(window, &QWindow::visibleChanged, this, [this](bool shown) {
      if (!shown) saveGeometry();
    });
    if (visible) window->show();
  }
  if (window && initialLink_) {
    // The link's flow opens over a drawn window, never before the first frame.
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = QObject::connect(window, &QQuickWindow::frameSwapped, this, [this, conn] {
      QObject::disconnect(*conn);
      QMetaObject::invokeMethod(
          this, [this] { link(*initialLink_); }, Qt::QueuedConnection);
    });
  }
  return true;
}

void KorvidApp::saveGeometry() {
  if (window_) state_.settings().setWindowGeometry(window_->geometry());
}

void KorvidApp::link(const QString& text) {
  emit scope_->linkArrived(text);
}

std::vector<QObject*> KorvidApp::scopes() const {
  return {scope_.get(),
          &scope_->connectionScope(),
          &scope_->serversScope(),
          &scope_->accountScope(),
          &scope_->diagnosticsScope(),
          localizations_.get()};
}

}  // namespace korvid::ui
