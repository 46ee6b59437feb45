#include "app_scope.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJSEngine>
#include <QLocale>
#include <QPointer>
#include <QQmlEngine>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>

#include "app_localizations.h"
#include "desktop_scheme.h"
#include "korvid/appcore/format.h"
#include "korvid/appcore/links.h"
#include "korvid/appcore/net.h"
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/import_links.h"
#include "server_rows.h"

namespace korvid::ui {

using appstate::AppState;

namespace {
AppScope* instance = nullptr;

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

std::chrono::system_clock::time_point timePoint(const QDateTime& t) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}
}  // namespace

AppScope::AppScope(AppState& state, DesktopScheme* scheme, QObject* parent)
    : QObject(parent), state_(&state), scheme_(scheme), rows_(new ServerRows(this)) {
  rows_->update(*state_);
  stateChanged_ = QObject::connect(state_, &AppState::changed, this, &AppScope::onStateChanged);
  if (scheme_) QObject::connect(scheme_, &DesktopScheme::changed, this, &AppScope::changed);
}

AppScope::~AppScope() {
  if (instance == this) instance = nullptr;
}

void AppScope::setState(AppState& state) {
  QObject::disconnect(stateChanged_);
  state_ = &state;
  stateChanged_ = QObject::connect(state_, &AppState::changed, this, &AppScope::onStateChanged);
  onStateChanged();
}

void AppScope::setInstance(AppScope* scope) {
  instance = scope;
}

AppScope* AppScope::create(QQmlEngine*, QJSEngine* js) {
  Q_ASSERT_X(instance, "AppScope", "created before any screen");
  // The scope belongs to whoever built the engine; QML must not delete it.
  js->setObjectOwnership(instance, QJSEngine::CppOwnership);
  return instance;
}

int AppScope::status() const {
  return static_cast<int>(state_->connection().status());
}
QString AppScope::lastError() const {
  return state_->connection().lastError() ? q(*state_->connection().lastError()) : QString();
}
bool AppScope::daemonMissing() const {
  return state_->connection().daemonMissing();
}
bool AppScope::stalled() const {
  return state_->connection().stalled();
}
QString AppScope::activeName() const {
  return state_->connection().activeName().value_or(QString());
}
bool AppScope::hasConnectedAt() const {
  return state_->connection().connectedAt().has_value();
}
QString AppScope::coreVersion() const {
  return state_->connection().coreVersion() ? q(*state_->connection().coreVersion()) : QString();
}
QString AppScope::updateVersion() const {
  return state_->diagnostics().updateVersion() ? q(*state_->diagnostics().updateVersion()) : QString();
}
double AppScope::downSpeed() const {
  return state_->connection().downSpeed();
}
double AppScope::upSpeed() const {
  return state_->connection().upSpeed();
}
double AppScope::sessionDown() const {
  return double(state_->connection().sessionDown());
}
double AppScope::sessionUp() const {
  return double(state_->connection().sessionUp());
}

QVariantList AppScope::speedHistory() const {
  QVariantList out;
  out.reserve(qsizetype(state_->connection().speedHistory().size()));
  for (const auto& [down, up] : state_->connection().speedHistory()) out.append(QPointF(down, up));
  return out;
}

bool AppScope::speedTesting() const {
  return state_->diagnostics().speedTesting();
}
double AppScope::speedMbps() const {
  return state_->diagnostics().speedMbps().value_or(-1);
}
bool AppScope::speedFailed() const {
  return state_->diagnostics().speedFailed();
}

void AppScope::onStateChanged() {
  servers_.reset();
  language_.reset();
  rows_->update(*state_);
  emit changed();
}

QStringList AppScope::servers() const {
  // Several bindings read the list on every notification (once a second while connected), and
  // the state builds it from whole profiles each time.
  if (!servers_) {
    servers_.emplace();
    for (const auto& p : state_->serverList().servers()) servers_->append(q(p.name));
  }
  return *servers_;
}

bool AppScope::hasServers() const {
  return state_->serverList().hasServers();
}

QString AppScope::selected() const {
  return state_->settings().selected();
}

QVariantMap AppScope::pings() const {
  QVariantMap out;
  for (const auto& [name, r] : state_->serverList().pings()) {
    out.insert(q(name), QVariantMap{{"ok", r.ok}, {"ttfbMs", double(r.ttfbMs)}, {"error", q(r.error)}});
  }
  return out;
}

QVariant AppScope::pingOf(const QString& name) const {
  const auto* r = state_->serverList().pings().find(name.toStdString());
  if (!r) return {};
  return QVariantMap{{"ok", r->ok}, {"ttfbMs", double(r->ttfbMs)}, {"error", q(r->error)}};
}

bool AppScope::probeRunning() const {
  return state_->serverList().probeRunning();
}
QAbstractListModel* AppScope::serverRows() const {
  return rows_;
}
bool AppScope::sortByPing() const {
  return state_->settings().sortByPing();
}
QString AppScope::pingMethod() const {
  return appservices::pingMethodName(state_->settings().pingMethod());
}
QStringList AppScope::favorites() const {
  return state_->settings().favorites();
}
QStringList AppScope::excludedProcesses() const {
  return state_->settings().excludedProcesses();
}

QStringList AppScope::excludedNets() const {
  QStringList nets = state_->settings().excludedNets();
  // Character-code order, not the locale's collation.
  std::sort(nets.begin(), nets.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
  return nets;
}

QVariantList AppScope::diagResults() const {
  QVariantList out;
  for (const auto& [name, r] : state_->diagnostics().diagResults()) {
    out.append(QVariantMap{{"name", q(name)}, {"ok", r.ok}, {"ttfbMs", double(r.ttfbMs)}, {"error", q(r.error)}});
  }
  return out;
}

bool AppScope::diagRunning() const {
  return state_->diagnostics().diagRunning();
}
bool AppScope::canSendReport() const {
  return state_->diagnostics().canSendReport();
}
QString AppScope::appVersion() const {
  return q(state_->options().appVersion);
}
QString AppScope::engineName() const {
  return QStringLiteral("rook");
}

bool AppScope::hasSubUrl() const {
  return state_->serverList().subUrl().has_value();
}
bool AppScope::hasSub() const {
  return state_->serverList().sub().has_value();
}
bool AppScope::subBlocked() const {
  return state_->serverList().sub() && state_->serverList().sub()->isBlocked();
}
QString AppScope::subStatus() const {
  return state_->serverList().sub() ? q(std::string(appcore::statusName(state_->serverList().sub()->status())))
                                    : QString();
}

QStringList AppScope::subNotices() const {
  QStringList out;
  if (state_->serverList().sub()) {
    for (const auto& n : state_->serverList().sub()->notices()) out.append(q(n));
  }
  return out;
}

int AppScope::subDaysLeft() const {
  if (!state_->serverList().sub()) return -1;
  auto days = state_->serverList().sub()->info.daysLeft(timePoint(state_->clock().now()));
  return days ? int(*days) : -1;
}

double AppScope::subUsed() const {
  return state_->serverList().sub()
             ? double(state_->serverList().sub()->info.upload + state_->serverList().sub()->info.download)
             : 0;
}
double AppScope::subTotal() const {
  return state_->serverList().sub() ? double(state_->serverList().sub()->info.total) : 0;
}

QStringList AppScope::subAnnounce() const {
  QStringList out;
  if (state_->serverList().sub()) {
    for (const auto& line : state_->serverList().sub()->info.announceLines()) out.append(q(line));
  }
  return out;
}

QString AppScope::subSupportUrl() const {
  return state_->serverList().sub() && state_->serverList().sub()->info.supportUrl
             ? q(*state_->serverList().sub()->info.supportUrl)
             : QString();
}

bool AppScope::hasFetchedAt() const {
  return state_->serverList().fetchedAt().has_value();
}

QString AppScope::subErrorText() const {
  if (!state_->serverList().subError()) return {};
  return q(appcore::subErrorText(language().toStdString(), *state_->serverList().subError()));
}

bool AppScope::refreshing() const {
  return state_->serverList().refreshing();
}
bool AppScope::ours() const {
  return state_->serverList().subUrl() && appstate::isTrusted(*state_->serverList().subUrl());
}
bool AppScope::hasSession() const {
  return state_->accountSession().session().has_value();
}
bool AppScope::hasAccount() const {
  return state_->accountSession().account().has_value();
}
bool AppScope::accountSubActive() const {
  return state_->accountSession().account() && state_->accountSession().account()->subActive;
}

bool AppScope::trialOffered() const {
  const auto& a = state_->accountSession().account();
  return a && !a->subActive && !a->trialUsed && a->telegramId.has_value();
}

bool AppScope::accountBusy() const {
  return state_->accountSession().accountBusy();
}
bool AppScope::tgWaiting() const {
  return state_->accountSession().tgWaiting();
}

QString AppScope::accountName() const {
  const auto& a = state_->accountSession().account();
  if (!a) return {};
  if (a->name) {
    const QString name = q(*a->name).trimmed();
    if (std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber(); })) return name;
  }
  if (a->email && !a->email->empty()) return q(*a->email);
  return (QStringLiteral("Telegram ") + telegramId()).trimmed();
}

QString AppScope::accountInitial() const {
  const QString name = accountName();
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  const qsizetype end = graphemes.toNextBoundary();
  return end > 0 ? name.left(end).toUpper() : QString();
}

QString AppScope::accountEmail() const {
  const auto& a = state_->accountSession().account();
  if (!a || !a->email || a->email->empty() || q(*a->email) == accountName()) return {};
  return q(*a->email);
}

QString AppScope::telegramId() const {
  const auto& a = state_->accountSession().account();
  return a && a->telegramId ? QString::number(*a->telegramId) : QString();
}

QString AppScope::accountExpiry() const {
  const auto& a = state_->accountSession().account();
  if (!a || !a->expiryDate) return {};
  const QString text = q(*a->expiryDate);
  const QStringList parts = text.split('-');
  if (parts.size() != 3) return text;
  return parts[2] + '.' + parts[1] + '.' + parts[0];
}

QString AppScope::accountTraffic() const {
  const auto& a = state_->accountSession().account();
  return a && a->traffic ? q(*a->traffic) : QString();
}

int AppScope::deviceLimit() const {
  return state_->accountSession().account() ? int(state_->accountSession().account()->deviceLimit) : 1;
}

QString AppScope::accountPrice() const {
  const auto& a = state_->accountSession().account();
  if (!a || !a->price) return {};
  if (a->priceIsInteger) return QString::number(qint64(*a->price));
  // A real number keeps a fraction even when it is whole: 299.0.
  QString text = QString::number(*a->price, 'g', 15);
  if (!text.contains('.') && !text.contains('e')) text += QStringLiteral(".0");
  return text;
}

bool AppScope::foreignSub() const {
  return state_->accountSession().foreignSub();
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

void AppScope::start(QCoro::Task<> task) {
  // The wrapper's frame keeps the operation alive after the dropped Task object; failures the
  // state did not turn into state are unexpected and only logged.
  ++*running_;
  [](QCoro::Task<> t, std::shared_ptr<int> running) -> QCoro::Task<> {
    try {
      co_await t;
    } catch (const std::exception& e) {
      qWarning("korvid: operation failed: %s", e.what());
    }
    --*running;
  }(std::move(task), running_);
}

int AppScope::answer(QCoro::Task<QVariant> task) {
  const int ticket = ++tickets_;
  start([](QCoro::Task<QVariant> t, QPointer<AppScope> self, int ticket) -> QCoro::Task<> {
    QVariant result = co_await t;
    // Queued, so that an operation that ends without waiting still answers after its caller has
    // kept the ticket.
    if (self) {
      QMetaObject::invokeMethod(
          self.data(),
          [self, ticket, result] {
            if (self) emit self->finished(ticket, result);
          },
          Qt::QueuedConnection);
    }
  }(std::move(task), QPointer<AppScope>(this), ticket));
  return ticket;
}

namespace {
QVariant textOrUndefined(const std::optional<std::string>& text) {
  return text ? QVariant(q(*text)) : QVariant();
}
}  // namespace

int AppScope::addLinks(const QString& text) {
  return answer([](AppState& s, std::string links) -> QCoro::Task<QVariant> {
    const int added = co_await s.serverList().addLinks(std::move(links));
    co_return QVariant(added);
  }(*state_, text.toStdString()));
}

int AppScope::importLink(const QString& address) {
  return answer([](AppState& s, QUrl uri, QPointer<AppScope> self) -> QCoro::Task<QVariant> {
    auto failure = co_await s.serverList().importLink(std::move(uri));
    if (!failure) co_return QVariant(QString());
    const std::string language = self ? self->language().toStdString() : std::string("en");
    co_return QVariant(q(appcore::subErrorText(language, *failure)));
  }(*state_, QUrl(address), QPointer<AppScope>(this)));
}

int AppScope::loginEmail(const QString& email, const QString& password) {
  return answer([](AppState& s, std::string e, std::string p) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().loginEmail(std::move(e), std::move(p));
    co_return textOrUndefined(message);
  }(*state_, email.toStdString(), password.toStdString()));
}

int AppScope::registerAccount(const QString& email, const QString& password, const QString& name) {
  return answer([](AppState& s, std::string e, std::string p, std::string n) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().registerAccount(std::move(e), std::move(p), std::move(n));
    co_return textOrUndefined(message);
  }(*state_, email.toStdString(), password.toStdString(), name.toStdString()));
}

int AppScope::confirmCode(const QString& email, const QString& code, const QString& password, const QString& name) {
  return answer([](AppState& s, std::string e, std::string c, std::string p, std::string n) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().confirmCode(std::move(e), std::move(c), std::move(p), std::move(n));
    co_return textOrUndefined(message);
  }(*state_, email.toStdString(), code.toStdString(), password.toStdString(), name.toStdString()));
}

int AppScope::activateTrial() {
  return answer([](AppState& s) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().activateTrial();
    co_return textOrUndefined(message);
  }(*state_));
}

int AppScope::startTelegramLogin() {
  return answer([](AppState& s) -> QCoro::Task<QVariant> {
    auto token = co_await s.accountSession().startTelegramLogin();
    co_return textOrUndefined(token);
  }(*state_));
}

int AppScope::bindTelegramUrl() {
  return answer([](AppState& s) -> QCoro::Task<QVariant> {
    auto url = co_await s.accountSession().bindTelegramUrl();
    co_return textOrUndefined(url);
  }(*state_));
}

void AppScope::cancelTelegramLogin() {
  state_->accountSession().cancelTelegramLogin();
}

void AppScope::logout() {
  start(state_->accountSession().logout());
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

QVariantMap AppScope::importCheck(const QString& address) const {
  const QUrl uri(address);
  const bool replacing = state_->serverList().subUrl() && state_->serverList().subUrl()->toString(QUrl::FullyEncoded) !=
                                                              uri.toString(QUrl::FullyEncoded);
  return {{"trusted", state_->trusts(uri)}, {"replacing", replacing}, {"host", uri.host().toLower()}};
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

namespace {
std::optional<std::string> payloadOf(const QVariant& payload) {
  if (!payload.isValid() || payload.isNull()) return std::nullopt;
  return payload.toString().toStdString();
}
}  // namespace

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

void AppScope::connect() {
  start(state_->connection().connect());
}
void AppScope::disconnect() {
  start(state_->connection().disconnect());
}
void AppScope::syncTunnel() {
  start(state_->connection().syncTunnel());
}
void AppScope::refresh() {
  start(state_->serverList().refresh());
}
void AppScope::runSpeedTest() {
  start(state_->diagnostics().runSpeedTest());
}

void AppScope::setTheme(const QString& mode) {
  using appservices::ThemeMode;
  state_->setTheme(mode == "light" ? ThemeMode::light : mode == "dark" ? ThemeMode::dark : ThemeMode::system);
}

void AppScope::setLocale(const QString& code) {
  state_->setLocale(code.isEmpty() ? std::nullopt : std::optional<QLocale>(QLocale(code)));
}

void AppScope::setPingMethod(const QString& method) {
  state_->serverList().setPingMethod(method == "tcp" ? appservices::PingMethod::tcp : appservices::PingMethod::get);
}

void AppScope::forget() {
  start(state_->serverList().forget());
}

void AppScope::copySubUrl() {
  if (state_->serverList().subUrl()) QGuiApplication::clipboard()->setText(state_->serverList().subUrl()->toString());
}

void AppScope::probeServers() {
  start(state_->serverList().probeServers());
}

void AppScope::select(const QString& name) {
  start(state_->serverList().select(name));
}

void AppScope::toggleFavorite(const QString& name) {
  state_->serverList().toggleFavorite(name);
}

void AppScope::setSortByPing(bool on) {
  state_->serverList().setSortByPing(on);
}

void AppScope::removeManual(const QString& name) {
  const std::string wanted = name.toStdString();
  for (const auto& p : state_->serverList().manualServers()) {
    if (p.name == wanted) {
      start(state_->serverList().removeManual(p));
      return;
    }
  }
}

void AppScope::setExcludedProcesses(const QStringList& processes) {
  start(state_->connection().setExcludedProcesses(processes));
}

void AppScope::setExcludedNets(const QStringList& nets) {
  start(state_->connection().setExcludedNets(nets));
}

QString AppScope::normalizeNet(const QString& text) const {
  auto net = appcore::normalizeNet(text.toStdString());
  return net ? q(*net) : QString();
}

QStringList AppScope::gamesPresetPrograms() const {
  QStringList out;
  for (const auto& name : appcore::gamesPresetPrograms()) out.append(q(name));
  return out;
}

void AppScope::addGames() {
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
  start([](AppState& s, QStringList nets, QPointer<AppScope> self, int n, int p) -> QCoro::Task<> {
    co_await s.connection().setExcludedNets(std::move(nets));
    if (self) emit self->gamesAdded(n, p);
  }(*state_, nets, QPointer<AppScope>(this), addedNets, addedPrograms));
}

void AppScope::loadPrograms() {
  // Reading every process's executable link can take a while on a busy machine.
  QPointer<AppScope> self(this);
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

void AppScope::runDiagnostics() {
  start(state_->diagnostics().runDiagnostics());
}

QString AppScope::reportText() const {
  return q(state_->diagnostics().diagReport().dump(2));
}

void AppScope::sendReport() {
  start([](AppState& s, QPointer<AppScope> self) -> QCoro::Task<> {
    auto failure = co_await s.diagnostics().sendReport();
    if (self) emit self->reportSent(!failure, failure ? q(*failure) : QString());
  }(*state_, QPointer<AppScope>(this)));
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

QString AppScope::connectedFor() const {
  if (!state_->connection().connectedAt()) return QStringLiteral("00:00:00");
  const qint64 ms = state_->connection().connectedAt()->msecsTo(state_->clock().now());
  return q(appcore::duration(std::chrono::milliseconds(std::max<qint64>(ms, 0))));
}

QString AppScope::fetchedWhen() const {
  if (!state_->serverList().fetchedAt()) return {};
  return q(appcore::when(language().toStdString(), timePoint(*state_->serverList().fetchedAt()),
                         timePoint(state_->clock().now())));
}

QString AppScope::probeText(const QVariantMap& result) const {
  appcore::ProbeResult r;
  r.ok = result.value("ok").toBool();
  r.ttfbMs = int64_t(result.value("ttfbMs").toDouble());
  r.error = result.value("error").toString().toStdString();
  return q(appcore::probeText(language().toStdString(), r));
}

QStringList AppScope::splitRemarks(const QString& name) const {
  auto [flag, rest] = appcore::splitRemarks(name.toStdString());
  return {flag ? q(*flag) : QString(), q(rest)};
}

}  // namespace korvid::ui
