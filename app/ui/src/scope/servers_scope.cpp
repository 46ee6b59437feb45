#include "servers_scope.h"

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

ServersScope::ServersScope(AppState& state, AppScope& app, QObject* parent)
    : PartScope(state, app, parent), rows_(new ServerRows(this)) {
  bind();
}

ServersScope::~ServersScope() = default;

ServersScope* ServersScope::create(QQmlEngine*, QJSEngine* js) {
  auto* scope = &AppScope::instance()->serversScope();
  // The scope belongs to whoever built the engine; QML must not delete it.
  js->setObjectOwnership(scope, QJSEngine::CppOwnership);
  return scope;
}

void ServersScope::bind() {
  AppState& state = *state_;
  // The list is built once per change of the servers, before anything reads it again.
  follow(&state.serverList(), &appstate::ServerList::serversChanged, [this] { servers_.reset(); });
  // The rows show the servers, the choice among them, their measurements and whether the
  // subscription is blocked.
  for (auto signal : {&appstate::ServerList::serversChanged, &appstate::ServerList::choiceChanged,
                      &appstate::ServerList::pingsChanged, &appstate::ServerList::subscriptionChanged}) {
    follow(&state.serverList(), signal, [this] { rows_->update(*state_); });
  }
  rows_->update(state);
  follow(&state.serverList(), &appstate::ServerList::serversChanged, {"servers", "hasServers"});
  follow(&state.serverList(), &appstate::ServerList::choiceChanged,
         {"selected", "sortByPing", "pingMethod", "favorites"});
  follow(&state.serverList(), &appstate::ServerList::pingsChanged, {"pings", "probeRunning"});
  follow(&state.serverList(), &appstate::ServerList::subscriptionChanged,
         {"hasSubUrl", "hasSub", "subBlocked", "subStatus", "subNotices", "subDaysLeft", "subUsed", "subTotal",
          "subAnnounce", "subSupportUrl", "hasFetchedAt", "fetchedWhen", "subErrorText", "refreshing", "ours"});
  follow(&state, &appstate::AppState::preferencesChanged, {"subErrorText", "fetchedWhen"});
  // Texts against the clock are read again with every traffic sample, as they always were.
  follow(&state.connection(), &appstate::Connection::trafficChanged, {"subDaysLeft", "fetchedWhen"});
}

QStringList ServersScope::servers() const {
  // Several bindings read the list on every notification (once a second while connected), and
  // the state builds it from whole profiles each time.
  if (!servers_) {
    servers_.emplace();
    for (const auto& p : state_->serverList().servers()) servers_->append(q(p.name));
  }
  return *servers_;
}

bool ServersScope::hasServers() const {
  return state_->serverList().hasServers();
}

QString ServersScope::selected() const {
  return state_->settings().selected();
}

QVariantMap ServersScope::pings() const {
  QVariantMap out;
  for (const auto& [name, r] : state_->serverList().pings()) {
    out.insert(q(name), QVariantMap{{"ok", r.ok}, {"ttfbMs", double(r.ttfbMs)}, {"error", q(r.error)}});
  }
  return out;
}

bool ServersScope::probeRunning() const {
  return state_->serverList().probeRunning();
}

QAbstractListModel* ServersScope::serverRows() const {
  return rows_;
}

bool ServersScope::sortByPing() const {
  return state_->settings().sortByPing();
}

QString ServersScope::pingMethod() const {
  return appservices::pingMethodName(state_->settings().pingMethod());
}

QStringList ServersScope::favorites() const {
  return state_->settings().favorites();
}

bool ServersScope::hasSubUrl() const {
  return state_->serverList().subUrl().has_value();
}

bool ServersScope::hasSub() const {
  return state_->serverList().sub().has_value();
}

bool ServersScope::subBlocked() const {
  return state_->serverList().sub() && state_->serverList().sub()->isBlocked();
}

QString ServersScope::subStatus() const {
  return state_->serverList().sub() ? q(std::string(appcore::statusName(state_->serverList().sub()->status())))
                                    : QString();
}

QStringList ServersScope::subNotices() const {
  QStringList out;
  if (state_->serverList().sub()) {
    for (const auto& n : state_->serverList().sub()->notices()) out.append(q(n));
  }
  return out;
}

int ServersScope::subDaysLeft() const {
  if (!state_->serverList().sub()) return -1;
  auto days = state_->serverList().sub()->info.daysLeft(timePoint(state_->clock().now()));
  return days ? int(*days) : -1;
}

double ServersScope::subUsed() const {
  return state_->serverList().sub()
             ? double(state_->serverList().sub()->info.upload + state_->serverList().sub()->info.download)
             : 0;
}

double ServersScope::subTotal() const {
  return state_->serverList().sub() ? double(state_->serverList().sub()->info.total) : 0;
}

QStringList ServersScope::subAnnounce() const {
  QStringList out;
  if (state_->serverList().sub()) {
    for (const auto& line : state_->serverList().sub()->info.announceLines()) out.append(q(line));
  }
  return out;
}

QString ServersScope::subSupportUrl() const {
  return state_->serverList().sub() && state_->serverList().sub()->info.supportUrl
             ? q(*state_->serverList().sub()->info.supportUrl)
             : QString();
}

bool ServersScope::hasFetchedAt() const {
  return state_->serverList().fetchedAt().has_value();
}

QString ServersScope::fetchedWhen() const {
  if (!state_->serverList().fetchedAt()) return {};
  return q(appcore::when(language().toStdString(), timePoint(*state_->serverList().fetchedAt()),
                         timePoint(state_->clock().now())));
}

QString ServersScope::subErrorText() const {
  if (!state_->serverList().subError()) return {};
  return q(appcore::subErrorText(language().toStdString(), *state_->serverList().subError()));
}

bool ServersScope::refreshing() const {
  return state_->serverList().refreshing();
}

bool ServersScope::ours() const {
  return state_->serverList().subUrl() && appstate::isTrusted(*state_->serverList().subUrl());
}

void ServersScope::refresh() {
  start(state_->serverList().refresh());
}

void ServersScope::setPingMethod(const QString& method) {
  state_->serverList().setPingMethod(method == "tcp" ? appservices::PingMethod::tcp : appservices::PingMethod::get);
}

void ServersScope::forget() {
  start(state_->serverList().forget());
}

void ServersScope::copySubUrl() {
  // The encoded form is the one stored and sent: the decoded one turns "%20" into a space that
  // pastes as a different address.
  if (const auto& url = state_->serverList().subUrl()) {
    QGuiApplication::clipboard()->setText(url->toString(QUrl::FullyEncoded));
  }
}

void ServersScope::probeServers() {
  start(state_->serverList().probeServers());
}

QVariant ServersScope::pingOf(const QString& name) const {
  const auto* r = state_->serverList().pings().find(name.toStdString());
  if (!r) return {};
  return QVariantMap{{"ok", r->ok}, {"ttfbMs", double(r->ttfbMs)}, {"error", q(r->error)}};
}

void ServersScope::select(const QString& name) {
  start(state_->serverList().select(name));
}

void ServersScope::toggleFavorite(const QString& name) {
  state_->serverList().toggleFavorite(name);
}

void ServersScope::setSortByPing(bool on) {
  state_->serverList().setSortByPing(on);
}

void ServersScope::removeManual(const QString& name) {
  const std::string wanted = name.toStdString();
  for (const auto& p : state_->serverList().manualServers()) {
    if (p.name == wanted) {
      start(state_->serverList().removeManual(p));
      return;
    }
  }
}

int ServersScope::addLinks(const QString& text) {
  return answer([](AppState& s, std::string links) -> QCoro::Task<QVariant> {
    const int added = co_await s.serverList().addLinks(std::move(links));
    co_return QVariant(added);
  }(*state_, text.toStdString()));
}

int ServersScope::importLink(const QString& address) {
  return answer([](AppState& s, QUrl uri, QPointer<ServersScope> self) -> QCoro::Task<QVariant> {
    auto failure = co_await s.serverList().importLink(std::move(uri));
    if (!failure) co_return QVariant(QString());
    const std::string language = self ? self->language().toStdString() : std::string("en");
    co_return QVariant(q(appcore::subErrorText(language, *failure)));
  }(*state_, QUrl(address), QPointer<ServersScope>(this)));
}

QVariantMap ServersScope::importCheck(const QString& address) const {
  const QUrl uri(address);
  const bool replacing = state_->serverList().subUrl() && state_->serverList().subUrl()->toString(QUrl::FullyEncoded) !=
                                                              uri.toString(QUrl::FullyEncoded);
  return {{"trusted", state_->trusts(uri)}, {"replacing", replacing}, {"host", uri.host().toLower()}};
}

QString ServersScope::probeText(const QVariantMap& result) const {
  ProbeResult r;
  r.ok = result.value("ok").toBool();
  r.ttfbMs = int64_t(result.value("ttfbMs").toDouble());
  r.error = result.value("error").toString().toStdString();
  return q(appcore::probeText(language().toStdString(), r));
}

}  // namespace korvid::ui
