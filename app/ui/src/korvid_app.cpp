#include "korvid_app.h"

#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>

#include "account_scope.h"
#include "app_localizations.h"
#include "app_scope.h"
#include "connection_scope.h"
#include "diagnostics_scope.h"
#include "servers_scope.h"

namespace korvid::ui {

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
  // Screens go before the objects they bind to.
  engine_.reset();
}

bool KorvidApp::show() {
  engine_->load(QUrl(QStringLiteral("qrc:/Korvid/Main.qml")));
  if (engine_->rootObjects().isEmpty()) return false;
  auto* window = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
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
