#include "connection_scope.h"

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
#include "korvid/appstate/desktop_notices.h"
#include "korvid/appstate/import_links.h"
#include "scope_text.h"
#include "server_rows.h"

namespace korvid::ui {

using appstate::AppState;

ConnectionScope::ConnectionScope(AppState& state, AppScope& app, QObject* parent) : PartScope(state, app, parent) {
  bind();
}

ConnectionScope::~ConnectionScope() = default;

ConnectionScope* ConnectionScope::create(QQmlEngine*, QJSEngine* js) {
  auto* scope = &AppScope::instance()->connectionScope();
  // The scope belongs to whoever built the engine; QML must not delete it.
  js->setObjectOwnership(scope, QJSEngine::CppOwnership);
  return scope;
}

void ConnectionScope::bind() {
  AppState& state = *state_;
  follow(&state.connection(), &appstate::Connection::statusChanged,
         {"status", "lastError", "daemonMissing", "stalled", "pickedByPing", "activeName", "hasConnectedAt",
          "connectedFor", "coreVersion", "lockdown", "lockdownAllowsLan"});
  // The connected time moves with the clock: it is read again with every sample, as it always was.
  follow(&state.connection(), &appstate::Connection::trafficChanged,
         {"downSpeed", "upSpeed", "sessionDown", "sessionUp", "speedHistory", "connectedFor"});
  // The screens show the figures through formatters in the active language.
  follow(&state, &AppState::preferencesChanged, {"downSpeed", "upSpeed", "sessionDown", "sessionUp"});
  follow(&state.connection(), &appstate::Connection::exclusionsChanged, {"excludedProcesses", "excludedNets"});
}

int ConnectionScope::status() const {
  return static_cast<int>(state_->connection().status());
}

QString ConnectionScope::lastError() const {
  return state_->connection().lastError() ? q(*state_->connection().lastError()) : QString();
}

bool ConnectionScope::daemonMissing() const {
  return state_->connection().daemonMissing();
}

bool ConnectionScope::lockdown() const {
  return state_->connection().lockdown();
}

bool ConnectionScope::lockdownAllowsLan() const {
  return state_->settings().lockdownAllowsLan();
}

bool ConnectionScope::connectOnStart() const {
  return state_->settings().connectOnStart();
}

void ConnectionScope::setConnectOnStart(bool on) {
  // Only this scope writes the preference, so it tells its own change.
  state_->settings().setConnectOnStart(on);
  emit connectOnStartChanged();
}

bool ConnectionScope::stalled() const {
  return state_->connection().stalled();
}

bool ConnectionScope::pickedByPing() const {
  return state_->connection().pickedByPing();
}

QString ConnectionScope::activeName() const {
  return state_->connection().activeName().value_or(QString());
}

bool ConnectionScope::hasConnectedAt() const {
  return state_->connection().connectedAt().has_value();
}

QString ConnectionScope::connectedFor() const {
  if (!state_->connection().connectedAt()) return QStringLiteral("00:00:00");
  const qint64 ms = state_->connection().connectedAt()->msecsTo(state_->clock().now());
  return q(appcore::duration(std::chrono::milliseconds(std::max<qint64>(ms, 0))));
}

QString ConnectionScope::coreVersion() const {
  return state_->connection().coreVersion() ? q(*state_->connection().coreVersion()) : QString();
}

double ConnectionScope::downSpeed() const {
  return state_->connection().downSpeed();
}

double ConnectionScope::upSpeed() const {
  return state_->connection().upSpeed();
}

double ConnectionScope::sessionDown() const {
  return double(state_->connection().sessionDown());
}

double ConnectionScope::sessionUp() const {
  return double(state_->connection().sessionUp());
}

QVariantList ConnectionScope::speedHistory() const {
  QVariantList out;
  out.reserve(qsizetype(state_->connection().speedHistory().size()));
  for (const auto& [down, up] : state_->connection().speedHistory()) out.append(QPointF(down, up));
  return out;
}

QStringList ConnectionScope::excludedProcesses() const {
  return state_->settings().excludedProcesses();
}

QStringList ConnectionScope::excludedNets() const {
  QStringList nets = state_->settings().excludedNets();
  // Character-code order, not the locale's collation.
  std::sort(nets.begin(), nets.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
  return nets;
}

void ConnectionScope::connect() {
  auto* notices = app_.notices();
  auto& c = state_->connection();
  start(notices ? notices->asked([&c] { return c.connect(); }, AppScope::windowWatched()) : c.connect());
}

void ConnectionScope::disconnect() {
  auto* notices = app_.notices();
  auto& c = state_->connection();
  start(notices ? notices->asked([&c] { return c.disconnect(); }, AppScope::windowWatched()) : c.disconnect());
}

void ConnectionScope::syncTunnel() {
  start(state_->connection().syncTunnel());
}

void ConnectionScope::setLockdown(bool on, bool allowLan) {
  state_->settings().setLockdownAllowsLan(allowLan);
  start(state_->connection().setLockdown(on, allowLan));
}

void ConnectionScope::setExcludedProcesses(const QStringList& processes) {
  start(state_->connection().setExcludedProcesses(processes));
}

void ConnectionScope::setExcludedNets(const QStringList& nets) {
  start(state_->connection().setExcludedNets(nets));
}

QString ConnectionScope::normalizeNet(const QString& text) const {
  auto net = appcore::normalizeNet(text.toStdString());
  return net ? q(*net) : QString();
}

void ConnectionScope::addGames() {
  QStringList programs = state_->settings().excludedProcesses();
  QStringList nets = state_->settings().excludedNets();
  int addedPrograms = 0, addedNets = 0;
  for (const auto& name : appcore::gamesPresetPrograms()) {
    if (!programs.contains(q(name))) {
      programs.append(q(name));
      ++addedPrograms;
    }
  }
  for (const auto& net : appcore::gamesPresetNets()) {
    if (!nets.contains(q(net))) {
      nets.append(q(net));
      ++addedNets;
    }
  }
  // The programs go in quietly: the networks' save below notifies and reconnects once for both.
  state_->settings().setExcludedProcesses(programs);
  start([](AppState& s, QStringList nets, QPointer<ConnectionScope> self, int n, int p) -> QCoro::Task<> {
    co_await s.connection().setExcludedNets(std::move(nets));
    if (self) emit self->gamesAdded(n, p);
  }(*state_, nets, QPointer<ConnectionScope>(this), addedNets, addedPrograms));
}

void ConnectionScope::loadPrograms() {
  // Reading every process's executable link can take a while on a busy machine.
  QPointer<ConnectionScope> self(this);
  const std::string root = procRoot_.toStdString();
  QThreadPool::globalInstance()->start([self, root] {
    QStringList names;
    for (const auto& entry : appcore::runningPrograms(root)) names.append(q(entry.id));
    QMetaObject::invokeMethod(
        qApp,
        [self, names] {
          if (self) emit self->programsLoaded(names);
        },
        Qt::QueuedConnection);
  });
}

QStringList ConnectionScope::gamesPresetPrograms() const {
  QStringList out;
  for (const auto& name : appcore::gamesPresetPrograms()) out.append(q(name));
  return out;
}

}  // namespace korvid::ui
