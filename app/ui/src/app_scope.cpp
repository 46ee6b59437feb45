#include "app_scope.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJSEngine>
#include <QLocale>
#include <QQmlEngine>
#include <QUrlQuery>
#include <QWindow>

#include "account_scope.h"
#include "app_localizations.h"
#include "connection_scope.h"
#include "desktop_scheme.h"
#include "diagnostics_scope.h"
#include "korvid/appcore/format.h"
#include "korvid/appcore/links.h"
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/import_links.h"
#include "scope_text.h"
#include "servers_scope.h"
#include "ticket_runner.h"

namespace korvid::ui {

using appstate::AppState;

namespace {
AppScope* current = nullptr;

std::optional<std::string> payloadOf(const QVariant& payload) {
  if (!payload.isValid() || payload.isNull()) return std::nullopt;
  return payload.toString().toStdString();
}
}  // namespace

AppScope::AppScope(AppState& state, DesktopScheme* scheme, QObject* parent)
    : PartScope(state, *this, parent),
      scheme_(scheme),
      runner_(std::make_unique<TicketRunner>()),
      connection_(new ConnectionScope(state, *this, this)),
      servers_(new ServersScope(state, *this, this)),
      account_(new AccountScope(state, *this, this)),
      diagnostics_(new DiagnosticsScope(state, *this, this)),
      program_(QCoreApplication::applicationFilePath()) {
  QObject::connect(runner_.get(), &TicketRunner::finished, this, &AppScope::finished);
  if (scheme_) QObject::connect(scheme_, &DesktopScheme::changed, this, &AppScope::darkChanged);
  bind();
}

AppScope::~AppScope() {
  if (current == this) current = nullptr;
}

void AppScope::bind() {
  AppState& state = *state_;
  follow(&state, &AppState::preferencesChanged, [this] { language_.reset(); });
  follow(&state, &AppState::preferencesChanged, {"themeMode", "dark", "locale", "language"});
  follow(&state.serverList(), &appstate::ServerList::subscriptionChanged, {"showShell"});
  follow(&state.serverList(), &appstate::ServerList::serversChanged, {"showShell"});
  follow(&state.accountSession(), &appstate::AccountSession::accountChanged, {"showShell"});
}

void AppScope::setState(AppState& state) {
  language_.reset();
  PartScope::setState(state);
  for (PartScope* part : std::initializer_list<PartScope*>{connection_, servers_, account_, diagnostics_}) {
    part->setState(state);
  }
}

void AppScope::setInstance(AppScope* scope) {
  current = scope;
}

AppScope* AppScope::instance() {
  Q_ASSERT_X(current, "AppScope", "created before any screen");
  return current;
}

AppScope* AppScope::create(QQmlEngine*, QJSEngine* js) {
  AppScope* scope = instance();
  // The scope belongs to whoever built the engine; QML must not delete it.
  js->setObjectOwnership(scope, QJSEngine::CppOwnership);
  return scope;
}

bool AppScope::idle() const {
  return runner_->idle();
}

void AppScope::setProcRoot(const QString& root) {
  connection_->setProcRoot(root);
}

QString AppScope::appVersion() const {
  return q(state_->options().appVersion);
}

QString AppScope::engineName() const {
  return QStringLiteral("rook");
}

bool AppScope::showShell() const {
  return state_->serverList().subUrl() || state_->accountSession().session() || state_->serverList().hasManualServers();
}

QString AppScope::themeMode() const {
  return appservices::themeModeName(state_->settings().themeMode());
}

bool AppScope::dark() const {
  switch (state_->settings().themeMode()) {
    case appservices::ThemeMode::light:
      return false;
    case appservices::ThemeMode::dark:
      return true;
    case appservices::ThemeMode::system:
      break;
  }
  return scheme_ && scheme_->dark();
}

QString AppScope::locale() const {
  auto saved = state_->settings().locale();
  return saved ? QLocale::languageToCode(saved->language()) : QString();
}

QString AppScope::language() const {
  // Every formatted text asks; the answer reads the preferences and the system locale.
  if (!language_) language_ = effectiveLanguage(state_->settings());
  return *language_;
}

bool AppScope::startAtLogin() const {
  return autostart_.enabled();
}

bool AppScope::setStartAtLogin(bool on) {
  // A hidden start needs the tray to reach the window from; without one the app starts shown.
  const auto error = on ? autostart_.enable(program_, trayPresent_) : autostart_.disable();
  if (error) qWarning("korvid: start at login: %s", qPrintable(*error));
  emit startAtLoginChanged();
  return !error;
}

bool AppScope::keepInTray() const {
  return state_->settings().keepInTray();
}

bool AppScope::notifications() const {
  return state_->settings().notifications();
}

void AppScope::setTrayPresent(bool present) {
  if (present == trayPresent_) return;
  trayPresent_ = present;
  // An entry written before the tray came (or went) starts the app the old way: write it again.
  if (autostart_.enabled()) setStartAtLogin(true);
  emit trayPresentChanged();
}

void AppScope::setKeepInTray(bool on) {
  // Only this scope writes the preference, so it tells its own change.
  state_->settings().setKeepInTray(on);
  emit keepInTrayChanged();
}

void AppScope::setNotifications(bool on) {
  state_->settings().setNotifications(on);
  emit notificationsChanged();
}

bool AppScope::windowWatched() {
  const QWindow* focused = QGuiApplication::focusWindow();
  return focused && focused->isVisible();
}

void AppScope::setAutostart(Autostart autostart, QString program) {
  autostart_ = std::move(autostart);
  program_ = std::move(program);
  emit startAtLoginChanged();
}

void AppScope::setTheme(const QString& mode) {
  using appservices::ThemeMode;
  state_->setTheme(mode == "light" ? ThemeMode::light : mode == "dark" ? ThemeMode::dark : ThemeMode::system);
}

void AppScope::setLocale(const QString& code) {
  state_->setLocale(code.isEmpty() ? std::nullopt : std::optional<QLocale>(QLocale(code)));
}

int AppScope::shareLinkCount(const QString& text) const {
  return int(appcore::profilesFromLinks(text.toStdString()).size());
}

QString AppScope::serverDeepLink(const QString& text) const {
  auto link = appstate::parseServerDeepLink(text.toStdString());
  return link ? q(*link) : QString();
}

QString AppScope::importAddress(const QString& text) const {
  auto uri = appstate::parseImportLink(text.toStdString());
  return uri ? uri->toString(QUrl::FullyEncoded) : QString();
}

QVariant AppScope::serverName(const QString& link) const {
  auto profile = appcore::profileFromLink(link.toStdString());
  return profile ? QVariant(q(profile->name)) : QVariant();
}

QVariantMap AppScope::externalLink(const QString& text) const {
  const QUrl uri(text.trimmed(), QUrl::TolerantMode);
  QVariantMap out{{"bot", false}, {"safe", appstate::isSafeExternalUrl(uri)}};
  const QString bot = q(std::string(appstate::botUsername()));
  const QStringList segments = uri.path().split('/', Qt::SkipEmptyParts);
  if (uri.isValid() && uri.host().toLower() == q(std::string(appstate::kTelegramWebHost)) && !segments.isEmpty() &&
      segments.first() == bot) {
    out.insert("bot", true);
    const QUrlQuery query(uri);
    if (query.hasQueryItem("start")) out.insert("start", query.queryItemValue("start", QUrl::FullyDecoded));
  }
  return out;
}

QString AppScope::botAppUri(const QVariant& payload) const {
  return appstate::botAppUri(payloadOf(payload)).toString(QUrl::FullyEncoded);
}

QString AppScope::botWebUri(const QVariant& payload) const {
  return appstate::botWebUri(payloadOf(payload)).toString(QUrl::FullyEncoded);
}

QString AppScope::siteUrl(const QString& path) const {
  return QStringLiteral("https://") + q(state_->siteHost()) + path;
}

bool AppScope::openExternal(const QString& url) {
  const QUrl uri(url);
  if (urlOpener_) return urlOpener_(uri);
  return QDesktopServices::openUrl(uri);
}

QString AppScope::clipboardText() const {
  return QGuiApplication::clipboard()->text();
}

QString AppScope::speed(double bytesPerSecond) const {
  return q(appcore::speed(language().toStdString(), bytesPerSecond));
}

QString AppScope::bytes(double count) const {
  return q(appcore::bytes(language().toStdString(), int64_t(count)));
}

QString AppScope::gigabytes(double count) const {
  return q(appcore::gigabytes(language().toStdString(), int64_t(count)));
}

QStringList AppScope::splitRemarks(const QString& name) const {
  auto [flag, rest] = appcore::splitRemarks(name.toStdString());
  return {flag ? q(*flag) : QString(), q(rest)};
}

}  // namespace korvid::ui
