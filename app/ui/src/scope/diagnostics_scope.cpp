#include "diagnostics_scope.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <algorithm>
#include <chrono>

#include "app_scope.h"
#include "korvid/appcore/format.h"
#include "korvid/appcore/links.h"
#include "korvid/appcore/net.h"
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/import_links.h"
#include "scope_text.h"
#include "server_rows.h"

namespace korvid::ui {

using appstate::AppState;

DiagnosticsScope::DiagnosticsScope(AppState& state, AppScope& app, QObject* parent) : PartScope(state, app, parent) {
  bind();
}

DiagnosticsScope::~DiagnosticsScope() = default;

DiagnosticsScope* DiagnosticsScope::create(QQmlEngine*, QJSEngine* js) {
  auto* scope = &AppScope::instance()->diagnosticsScope();
  // The scope belongs to whoever built the engine; QML must not delete it.
  js->setObjectOwnership(scope, QJSEngine::CppOwnership);
  return scope;
}

void DiagnosticsScope::bind() {
  AppState& state = *state_;
  follow(&state.diagnostics(), &appstate::Diagnostics::updateChanged, {"updateVersion"});
  follow(&state.diagnostics(), &appstate::Diagnostics::speedChanged, {"speedTesting", "speedMbps", "speedFailed"});
  follow(&state.diagnostics(), &appstate::Diagnostics::diagChanged, {"diagResults", "diagRunning", "canSendReport"});
  follow(&state.serverList(), &appstate::ServerList::subscriptionChanged, {"canSendReport"});
}

QString DiagnosticsScope::updateVersion() const {
  return state_->diagnostics().updateVersion() ? q(*state_->diagnostics().updateVersion()) : QString();
}

bool DiagnosticsScope::speedTesting() const {
  return state_->diagnostics().speedTesting();
}

double DiagnosticsScope::speedMbps() const {
  return state_->diagnostics().speedMbps().value_or(-1);
}

bool DiagnosticsScope::speedFailed() const {
  return state_->diagnostics().speedFailed();
}

QVariantList DiagnosticsScope::diagResults() const {
  QVariantList out;
  for (const auto& [name, r] : state_->diagnostics().diagResults()) {
    out.append(QVariantMap{{"name", q(name)}, {"ok", r.ok}, {"ttfbMs", double(r.ttfbMs)}, {"error", q(r.error)}});
  }
  return out;
}

bool DiagnosticsScope::diagRunning() const {
  return state_->diagnostics().diagRunning();
}

bool DiagnosticsScope::canSendReport() const {
  return state_->diagnostics().canSendReport();
}

void DiagnosticsScope::runSpeedTest() {
  start(state_->diagnostics().runSpeedTest());
}

void DiagnosticsScope::runDiagnostics() {
  start(state_->diagnostics().runDiagnostics());
}

QString DiagnosticsScope::reportText() const {
  return q(state_->diagnostics().diagReport().dump(2));
}

void DiagnosticsScope::sendReport() {
  start([](AppState& s, QPointer<DiagnosticsScope> self) -> QCoro::Task<> {
    auto failure = co_await s.diagnostics().sendReport();
    if (self) emit self->reportSent(!failure, failure ? q(*failure) : QString());
  }(*state_, QPointer<DiagnosticsScope>(this)));
}

}  // namespace korvid::ui
