#include "ui_fixture.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>

#include "app_localizations.h"
#include "app_scope.h"
#include "korvid/appcore/subscription.h"
#include "korvid/appstate/import_links.h"

namespace korvid::test {

namespace {
// 10.0.0.1 for the first server; lists longer than a /24 go on into 10.0.1.x and beyond.
std::string address(int server) {
  return "10.0." + std::to_string((server + 1) / 256) + "." + std::to_string((server + 1) % 256);
}
}  // namespace

UiFixture::UiFixture(QObject* parent) : QObject(parent) {
  dir_ = std::make_unique<TempDir>();
  site_ = std::make_unique<TestServer>([this](const SeenRequest& r) {
    if (r.target.startsWith("/sub/")) return Reply::make(200, {{"korvid-status", "active"}}, subBody_);
    if (r.target.startsWith("/api/") && !r.target.startsWith("/api/diag/")) return accountReply(r);
    if (r.target.startsWith("/api/diag/")) {
      return reportStatus_ == 200
                 ? Reply::make(200, {{"content-type", "application/json"}}, "{}")
                 : Reply::make(reportStatus_, {{"content-type", "application/json"}}, R"({"error":"service is busy"})");
    }
    return Reply::make(404, {}, "");
  });
  daemon_ = std::make_unique<ScriptedDaemon>((dir_->path / "ctl.sock").string());
  fresh();
}

UiFixture::~UiFixture() {
  settle();
  localizations_.reset();
  scope_.reset();
  if (state_) {
    PartAccess::stopTimers(*state_);
  }
}

void UiFixture::attach(QQmlEngine* engine) {
  ui::AppScope::setInstance(scope_.get());
  ui::AppLocalizations::setInstance(localizations_.get());
  localizations_->setEngine(engine);
  engine->addImportPath(QStringLiteral("qrc:/"));
}

void UiFixture::fresh(const QStringList& servers) {
  ++generation_;
  restoreDaemon();
  // Every test starts at the same instant, whatever the tests before it did with the clock; moving
  // it back fires nothing, and the old state's timers go with it below.
  clock_->current = ManualClock().current;
  build();
  std::string links;
  for (int i = 0; i < servers.size(); ++i) links += ssLink(address(i), 8388, servers[i].toStdString()) + "\n";
  if (!links.empty()) run(state_->serverList().addLinks(links));
}

void UiFixture::restart() {
  build();
}

void UiFixture::build() {
  if (state_) {
    daemon_->releaseHeld();
    settle();
    PartAccess::stopTimers(*state_);
    state_->settings().store().sync();
    // Screens may still hold bindings that read the old object until they see the new one.
    retired_.push_back(std::move(state_));
  }
  auto prefs = std::make_shared<QSettings>(
      QString::fromStdString((dir_->path / ("prefs" + std::to_string(generation_) + ".ini")).string()),
      QSettings::IniFormat);
  auto secrets = std::make_shared<appservices::FileSecrets>(dir_->path / ("secrets" + std::to_string(generation_)));
  if (!retired_.empty() && retired_.back()->settings().store().fileName() == prefs->fileName()) {
    // A restart: the daemon keeps whatever tunnel it had.
  } else {
    daemon_->running = false;
  }
  daemon_->startError.reset();
  daemon_->startDelayMs = 0;
  daemon_->since = clock_->current.toSecsSinceEpoch();
  daemon_->up = daemon_->down = 0;
  daemon_->probes.clear();
  daemon_->pings.clear();
  daemon_->requests.clear();
  opened_.clear();
  accountSeenFrom_ = site_->seen.size();
  telegramInstalled_ = true;
  account_ = "{}";
  linkTokens_.clear();
  confirmedTokens_.clear();

  appstate::AppStateOptions options;
  options.clock = clock_;
  options.speedOrigin = "https://speed.test";
  options.platformVersion = "Linux 6.1 test";
  options.refreshOnInit = false;
  options.onError = [](std::exception_ptr) {};
  options.siteBase = site_->url("/");
  options.siteHost = "localhost";
  options.http.ssl = testPki().clientConfig();
  options.fetch.http.ssl = testPki().clientConfig();
  auto tunnel = std::make_shared<appservices::LinuxTunnel>(
      std::vector<std::string>{daemon_->path()},
      appservices::TunnelWaits{.missingSocket = std::chrono::milliseconds(0)});
  state_ = std::make_unique<AppState>(appservices::Settings(prefs), appservices::SubStore(secrets), tunnel,
                                      std::move(options));
  run(state_->init());

  if (!scope_) {
    scope_ = std::make_unique<ui::AppScope>(*state_, nullptr, nullptr);
    localizations_ = std::make_unique<ui::AppLocalizations>(*scope_, nullptr, nullptr);
    scope_->setUrlOpener([this](const QUrl& uri) {
      opened_.append(uri.toString(QUrl::FullyEncoded));
      return uri.scheme() != "tg" || telegramInstalled_;
    });
    scope_->setAutostart(ui::Autostart(autostartDirectory()), QStringLiteral("/opt/Korvid VPN/bin/korvidvpn"));
  } else {
    scope_->setState(*state_);
  }
}

void UiFixture::serveSubscription(const QString& body, int reportStatus) {
  subBody_ = body.toUtf8();
  reportStatus_ = reportStatus;
}

void UiFixture::importSubscription(const QString& token) {
  auto failure = run(state_->serverList().importLink(site_->url("/sub/" + token)));
  if (failure) qWarning("subscription import failed: %s", failure->what());
}

QStringList UiFixture::reports() const {
  QStringList out;
  for (const auto& r : site_->seen) {
    if (r.target.startsWith("/api/diag/")) out.append(QString::fromUtf8(r.body));
  }
  return out;
}

QStringList UiFixture::reportTargets() const {
  QStringList out;
  for (const auto& r : site_->seen) {
    if (r.target.startsWith("/api/diag/")) out.append(QString::fromUtf8(r.target));
  }
  return out;
}

void UiFixture::fakePrograms(const QVariantMap& exeByPid) {
  const auto root = dir_->path / ("proc" + std::to_string(generation_));
  std::filesystem::remove_all(root);
  for (auto it = exeByPid.begin(); it != exeByPid.end(); ++it) {
    std::filesystem::create_directories(root / it.key().toStdString());
    std::filesystem::create_symlink(it.value().toString().toStdString(), root / it.key().toStdString() / "exe");
  }
  scope_->setProcRoot(QString::fromStdString(root.string()));
}

QString UiFixture::link(int server, const QString& name) const {
  return QString::fromStdString(ssLink(address(server), 8388, name.toStdString()));
}

void UiFixture::probe(int server, bool ok, int ttfbMs, int delayMs) {
  ScriptedDaemon::Probe p{ok, ttfbMs, ttfbMs + 100, 65536, ok ? "" : "timeout"};
  p.delayMs = delayMs;
  daemon_->probes[address(server)] = p;
}

void UiFixture::ping(int server, bool ok, int ttfbMs) {
  daemon_->pings[address(server)] = ScriptedDaemon::Probe{ok, ttfbMs, ttfbMs, 0, ok ? "" : "timeout"};
}

void UiFixture::startedAgo(int seconds) {
  daemon_->since = clock_->current.toSecsSinceEpoch() - seconds;
}

void UiFixture::counters(double up, double down) {
  daemon_->up = int64_t(up);
  daemon_->down = int64_t(down);
}

void UiFixture::advance(int ms) {
  clock_->advance(std::chrono::milliseconds(ms));
  waitUntil([&] { return !state_->connection().polling() || state_->connection().lastSampleAt() == clock_->current; });
}

void UiFixture::dropDaemon() {
  daemon_.reset();
}

void UiFixture::restoreDaemon() {
  if (!daemon_) daemon_ = std::make_unique<ScriptedDaemon>((dir_->path / "ctl.sock").string());
}

void UiFixture::select(const QString& name) {
  state_->settings().setSelected(name);
  PartAccess::announce(*state_);
}

void UiFixture::setLocale(const QString& code) {
  state_->setLocale(code.isEmpty() ? std::nullopt : std::optional<QLocale>(QLocale(code)));
}

void UiFixture::setSubscription(const QString& body, const QVariantMap& headers, const QString& url) {
  appcore::Headers h;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    h.emplace_back(it.key().toStdString(), it.value().toString().toStdString());
  }
  auto parsed = appcore::parseSubscription(body.toStdString(), h);
  if (parsed) {
    PartAccess::sub(state_->serverList()) = *parsed;
  } else {
    PartAccess::sub(state_->serverList()).reset();
  }
  PartAccess::subUrl(state_->serverList()) = url.isEmpty() ? std::nullopt : std::optional<QUrl>(QUrl(url));
  PartAccess::announce(*state_);
}

void UiFixture::setAccount(bool subActive, bool trialUsed, bool telegram) {
  appservices::Account a;
  a.email = "user@example.com";
  a.subActive = subActive;
  a.trialUsed = trialUsed;
  if (telegram) a.telegramId = 42;
  PartAccess::session(state_->accountSession()) = "session";
  PartAccess::account(state_->accountSession()) = a;
  PartAccess::announce(*state_);
}

void UiFixture::setUpdate(const QString& version) {
  PartAccess::updateVersion(state_->diagnostics()) =
      version.isEmpty() ? std::nullopt : std::optional<std::string>(version.toStdString());
  PartAccess::announce(*state_);
}

void UiFixture::setStalled(bool on) {
  PartAccess::stalled(state_->connection()) = on;
  PartAccess::announce(*state_);
}

void UiFixture::setSubError(const QString& kind) {
  using appcore::SubErrorKind;
  static const std::map<QString, SubErrorKind> kinds{{"notJson", SubErrorKind::notJson},
                                                     {"badJson", SubErrorKind::badJson},
                                                     {"empty", SubErrorKind::empty},
                                                     {"notFound", SubErrorKind::notFound},
                                                     {"network", SubErrorKind::network}};
  if (auto it = kinds.find(kind); it != kinds.end()) {
    PartAccess::subError(state_->serverList()) =
        appcore::SubError(it->second, std::string("detail that is never shown"));
  } else {
    PartAccess::subError(state_->serverList()).reset();
  }
  PartAccess::announce(*state_);
}

void UiFixture::setSpeed(double mbps, bool failed) {
  PartAccess::speedMbps(state_->diagnostics()) = mbps >= 0 ? std::optional<double>(mbps) : std::nullopt;
  PartAccess::speedFailed(state_->diagnostics()) = failed;
  PartAccess::announce(*state_);
}

void UiFixture::setFetchedAgo(int seconds) {
  PartAccess::fetchedAt(state_->serverList()) = clock_->current.addSecs(-seconds);
  PartAccess::announce(*state_);
}

void UiFixture::settle() {
  if (!state_) return;
  waitUntil(
      [this] {
        return scope_->idle() && !state_->serverList().refreshing() && !state_->serverList().probeRunning() &&
               !state_->connection().healthBusy() && !state_->accountSession().accountBusy() &&
               !state_->diagnostics().speedTesting() && state_->connection().status() != ConnStatus::probing &&
               state_->connection().status() != ConnStatus::connecting;
      },
      30000);
}

int UiFixture::requests(const QString& cmd) const {
  return daemon_ ? int(daemon_->of(cmd.toStdString()).size()) : 0;
}

QVariantMap UiFixture::lastStart() const {
  auto starts = daemon_->of("start");
  if (starts.empty()) return {};
  return QJsonDocument::fromJson(QByteArray::fromStdString(starts.back().dump())).object().toVariantMap();
}

Reply UiFixture::accountReply(const SeenRequest& r) {
  const auto json = [](int status, const QJsonObject& o) {
    return Reply::make(status, {{"content-type", "application/json"}}, QJsonDocument(o).toJson(QJsonDocument::Compact));
  };
  const QJsonObject body = QJsonDocument::fromJson(r.body).object();
  const QByteArray bearer = r.header("authorization");
  const bool signedIn = bearer.startsWith("Bearer s-");
  if (r.target == "/api/auth/login") {
    if (body["email"].toString() == "user@example.com" && body["password"].toString() == "secret1") {
      return json(200, {{"session", "s-mail"}});
    }
    return json(401, {{"error", "Wrong email or password"}});
  }
  if (r.target == "/api/auth/register") return json(200, {{"code_sent", true}});
  if (r.target == "/api/auth/register/confirm") {
    if (body["code"].toString() == "123456") return json(200, {{"session", "s-new"}});
    return json(400, {{"error", "The code is wrong"}});
  }
  if (r.target == "/api/auth/logout") return json(200, {});
  if (r.target == "/api/me") {
    if (!signedIn) return json(401, {{"error", "unauthorized"}});
    return Reply::make(200, {{"content-type", "application/json"}}, account_);
  }
  if (r.target == "/api/trial") {
    QJsonObject a = QJsonDocument::fromJson(account_).object();
    a["sub_active"] = true;
    a["trial_used"] = true;
    a["expiry_date"] = "2027-01-22";
    account_ = QJsonDocument(a).toJson(QJsonDocument::Compact);
    return json(200, {});
  }
  if (r.target == "/api/new_link") {
    linkTokens_.append(QStringLiteral("t%1").arg(linkTokens_.size() + 1));
    return json(200, {{"token", linkTokens_.last()}});
  }
  if (r.target.startsWith("/api/check/")) {
    const QString token = QString::fromUtf8(r.target.mid(11));
    if (confirmedTokens_.contains(token)) return json(200, {{"status", "ok"}, {"session", "s-tg"}});
    return json(200, {{"status", "pending"}});
  }
  if (r.target == "/api/tg/bind_token") {
    return json(
        200,
        {{"bot_url", "https://t.me/" +
                         QString::fromUtf8(appstate::botUsername().data(), qsizetype(appstate::botUsername().size())) +
                         "?start=bind_7f3a"}});
  }
  return json(404, {{"error", "not found"}});
}

void UiFixture::serveAccount(const QVariantMap& account) {
  account_ = QJsonDocument(QJsonObject::fromVariantMap(account)).toJson(QJsonDocument::Compact);
}

void UiFixture::confirmTelegram() {
  if (!linkTokens_.isEmpty()) confirmedTokens_.append(linkTokens_.last());
}

QStringList UiFixture::accountRequests() const {
  QStringList out;
  for (size_t i = accountSeenFrom_; i < site_->seen.size(); ++i) {
    const auto& r = site_->seen[i];
    if (r.target.startsWith("/api/") && !r.target.startsWith("/api/diag/")) {
      out.append(QString::fromUtf8(r.method + ' ' + r.target + ' ' + r.body).trimmed());
    }
  }
  return out;
}

QString UiFixture::subAddress(const QString& token, const QString& host) const {
  QUrl uri = site_->url("/sub/" + token);
  uri.setHost(host);
  return uri.toString();
}

void UiFixture::setClipboard(const QString& text) {
  QGuiApplication::clipboard()->setText(text);
}

void UiFixture::tick(int ms) {
  clock_->advance(std::chrono::milliseconds(ms));
}

QString UiFixture::language() const {
  return localizations_->localeName();
}

QString UiFixture::autostartDirectory() const {
  return QString::fromStdString((dir_->path / "config" / "autostart").string());
}

QString UiFixture::autostartEntry() const {
  QFile file(autostartDirectory() + QStringLiteral("/korvidvpn.desktop"));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void UiFixture::blockAutostart(bool on) {
  // A file where the directory should be: the entry cannot be written.
  const QString dir = autostartDirectory();
  QDir(dir).removeRecursively();
  QFile::remove(dir);
  QDir().mkpath(QFileInfo(dir).path());
  if (on) {
    QFile file(dir);
    file.open(QIODevice::WriteOnly);
  }
}

}  // namespace korvid::test
