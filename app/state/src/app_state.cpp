// The owner of the state's parts: construction, the wiring between them and start-up.
#include "korvid/appstate/app_state.h"

#include "korvid/appcore/diag.h"
#include "korvid/appstate/import_links.h"

namespace korvid::appstate {

namespace {

QUrl defaultSite() {
  QUrl url;
  url.setScheme("https");
  url.setHost(QString::fromUtf8(appcore::siteHost().data(), qsizetype(appcore::siteHost().size())));
  return url;
}

QString languageOf(const std::optional<QLocale>& locale) {
  if (locale) return QLocale::languageToCode(locale->language());
  return QString::fromStdString(appcore::systemLanguage());
}

}  // namespace

AppState::AppState(appservices::Settings settings, appservices::SubStore store,
                   std::shared_ptr<appservices::Tunnel> tunnel, AppStateOptions options, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      store_(std::move(store)),
      tunnel_(std::move(tunnel)),
      api_(options.siteBase.isEmpty() ? defaultSite() : options.siteBase, options.http),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : systemClock()),
      connection_(settings_, *tunnel_, *clock_, options_,
                  {
                      .servers = [this] { return servers_.servers(); },
                      .probe = [this](std::vector<appcore::Profile> profiles,
                                      PingMethod method) { return servers_.probe(std::move(profiles), method); },
                      .dropPings = [this] { servers_.dropPings(); },
                      .dropSpeedResult = [this](bool failureToo) { diagnostics_.dropSpeedResult(failureToo); },
                  }),
      servers_(settings_, store_, *tunnel_, *clock_, options_,
               {
                   .connected = [this] { return connection_.connected(); },
                   .connect = [this] { return connection_.connect(); },
                   .disconnect = [this] { return connection_.disconnect(); },
                   .coreVersion = [this] { return connection_.coreVersion(); },
                   .showError = [this](std::string message,
                                       bool serviceDown) { connection_.showError(std::move(message), serviceDown); },
               }),
      account_(
          api_, store_, *clock_, options_,
          {
              .subUrl = [this] { return servers_.subUrl(); },
              .subActive = [this] { return servers_.sub() && servers_.sub()->status() == appcore::SubStatus::active; },
              .subEpoch = [this] { return servers_.subEpoch(); },
              .importSince = [this](QUrl uri, uint64_t epoch) { return servers_.importSince(std::move(uri), epoch); },
              .showError = [this](std::string message) { connection_.showError(std::move(message)); },
          }),
      diagnostics_(api_, *tunnel_, options_,
                   {
                       .activeProfile = [this] { return connection_.activeProfile(); },
                       .servers = [this] { return servers_.servers(); },
                       .coreVersion = [this] { return connection_.coreVersion(); },
                       .subUrl = [this] { return servers_.subUrl(); },
                       .showError = [this](std::string message) { connection_.showError(std::move(message)); },
                   }) {
  api_.language = "ru";
  QObject::connect(&connection_, &Connection::changed, this, &AppState::changed);
  QObject::connect(&servers_, &ServerList::changed, this, &AppState::changed);
  QObject::connect(&account_, &AccountSession::changed, this, &AppState::changed);
  QObject::connect(&diagnostics_, &Diagnostics::changed, this, &AppState::changed);
}

AppState::~AppState() = default;

std::string AppState::siteHost() const {
  return siteHostOf(options_);
}

bool AppState::trusts(const QUrl& uri) const {
  return isTrusted(uri, siteHost());
}

QCoro::Task<> AppState::init() {
  api_.language = languageOf(settings_.locale());
  co_await servers_.restore();
  co_await account_.restore();
  co_await connection_.syncTunnel();
  emit preferencesChanged();
  emit changed();

  if (options_.refreshOnInit) {
    if (servers_.subUrl()) detach(servers_.refresh(), options_.onError);
    if (account_.session()) detach(account_.refreshAccount(), options_.onError);
  }
}

void AppState::setLocale(const std::optional<QLocale>& locale) {
  settings_.setLocale(locale);
  api_.language = languageOf(locale);
  emit preferencesChanged();
  emit changed();
}

void AppState::setTheme(appservices::ThemeMode mode) {
  settings_.setThemeMode(mode);
  emit preferencesChanged();
  emit changed();
}

}  // namespace korvid::appstate
