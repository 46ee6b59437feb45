// Construction, start-up and the connection lifecycle of the state object.
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/import_links.h"

#include <QDebug>

#include <set>
#include <stdexcept>

#include "korvid/appcore/diag.h"
#include "korvid/appcore/links.h"
#include "korvid/appcore/tunnel_config.h"

namespace korvid::appstate {

using appcore::Profile;
using appservices::TunnelError;
using namespace std::chrono_literals;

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

std::set<std::string> toSet(const QStringList& list) {
  std::set<std::string> out;
  for (const auto& s : list) out.insert(s.toStdString());
  return out;
}

std::vector<std::string> toVector(const QStringList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}

}  // namespace

std::string_view connStatusName(ConnStatus status) {
  switch (status) {
    case ConnStatus::off: return "off";
    case ConnStatus::probing: return "probing";
    case ConnStatus::connecting: return "connecting";
    case ConnStatus::on: return "on";
    case ConnStatus::failed: return "failed";
  }
  return "off";
}

AppState::AppState(appservices::Settings settings, appservices::SubStore store,
                   std::shared_ptr<appservices::Tunnel> tunnel, AppStateOptions options, QObject* parent)
    : QObject(parent),
      settings(std::move(settings)),
      store(std::move(store)),
      tunnel(std::move(tunnel)),
      api(options.siteBase.isEmpty() ? defaultSite() : options.siteBase, options.http),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : systemClock()) {
  api.language = "ru";
}

AppState::~AppState() = default;

std::string AppState::siteHost() const {
  return options_.siteHost.empty() ? std::string(appcore::siteHost()) : options_.siteHost;
}

bool AppState::trusts(const QUrl& uri) const {
  return isTrusted(uri, siteHost());
}

void AppState::detach(QCoro::Task<> task) {
  // The wrapper's frame outlives the dropped Task object and ends when the operation does.
  [](QCoro::Task<> t, std::function<void(std::exception_ptr)> onError) -> QCoro::Task<> {
    try {
      co_await t;
    } catch (...) {
      if (onError) {
        onError(std::current_exception());
      } else {
        try {
          throw;
        } catch (const std::exception& e) {
          qWarning("korvid: background operation failed: %s", e.what());
        } catch (...) {
          qWarning("korvid: background operation failed");
        }
      }
    }
  }(std::move(task), options_.onError);
}

QCoro::Task<> AppState::init() {
  api.language = languageOf(settings.locale());

  subUrl = co_await store.url();
  if (auto cached = co_await store.cache()) {
    sub = std::move(cached->subscription);
    fetchedAt = cached->at;
  }
  if (auto s = co_await store.session()) session = s->toStdString();
  for (const auto& link : co_await store.manualLinks()) {
    if (auto p = appcore::profileFromLink(link)) manual.push_back(std::move(*p));
  }

  co_await syncTunnel();
  notify();

  if (options_.refreshOnInit) {
    if (subUrl) detach(refresh());
    if (session) detach(refreshAccount());
  }
}

std::optional<Profile> AppState::activeProfile() const {
  if (!activeName) return std::nullopt;
  const std::string name = activeName->toStdString();
  for (auto& p : servers()) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

void AppState::resetSession() {
  sessionUp = sessionDown = upBase = downBase = 0;
  speedHistory.clear();
  speedMbps.reset();
  speedFailed = false;
}

void AppState::cancelTimers() {
  statsTimer.reset();
  healthTimer.reset();
}

void AppState::tunnelGone() {
  ++generation;
  cancelTimers();
  status = ConnStatus::off;
  activeName.reset();
  connectedAt.reset();
  upSpeed = downSpeed = 0;
  speedHistory.clear();
}

void AppState::daemonLost() {
  // "lastActive" stays, so that syncTunnel names the server again if the tunnel outlived the outage.
  daemonMissing = true;
  tunnelGone();
  notify();
}

void AppState::startTimers() {
  cancelTimers();
  lastTraffic.reset();
  statsApplied_ = statsPolls_;
  statsTimer = clock_->start(1s, true, [this] { detach(pollStats()); });
  healthTimer = clock_->start(30s, true, [this] { detach(checkHealth()); });
}

QCoro::Task<> AppState::connect() {
  auto list = servers();
  if (list.empty()) co_return;
  if (status == ConnStatus::probing || status == ConnStatus::connecting) co_return;

  ++generation;
  const bool reconnect = status == ConnStatus::on;
  lastError.reset();
  stalled = false;
  healthFailures = 0;

  const QString startedWith = settings.selected();
  std::optional<Profile> profile;
  if (!startedWith.isEmpty()) {
    const std::string wanted = startedWith.toStdString();
    for (auto& p : list) {
      if (p.name == wanted) {
        profile = p;
        break;
      }
    }
  }

  bool failed = false;
  bool noServer = false;
  try {
    if (!profile) {
      status = ConnStatus::probing;
      notify();
      std::vector<Profile> candidates;
      for (const auto& p : list) {
        if (!p.isBalancer()) candidates.push_back(p);
      }
      if (candidates.empty()) candidates = list;
      ProbeMap results = co_await _probe(std::move(candidates), settings.pingMethod());
      if (auto best = pickBest(results, settings.favorites())) {
        for (auto& p : servers()) {
          if (p.name == *best) {
            profile = p;
            break;
          }
        }
      }
      if (!profile) noServer = true;
    }
    if (!noServer) {
      status = ConnStatus::connecting;
      notify();
      const QStringList nets = settings.excludedNets();
      auto config = appcore::prepareConfig(*profile, toSet(nets), toSet(settings.excludedProcesses()),
                                           tunnel->tunSettings());
      if (!config) throw std::runtime_error(config.error().message);
      appservices::TunnelState started =
          co_await tunnel->start(std::move(*config), toVector(nets), toVector(settings.excludedApps()));
      if (!reconnect) {
        resetSession();
      } else {
        // The daemon runs a new engine instance whose counters start at zero: everything counted
        // so far in this session becomes the base.
        upBase = sessionUp;
        downBase = sessionDown;
      }
      activeName = QString::fromStdString(profile->name);
      settings.setLastActive(activeName);
      connectedAt = started.since ? *started.since : clock_->now();
      status = ConnStatus::on;
      startTimers();
    }
  } catch (const TunnelError& e) {
    failed = true;
    lastError = e.message;
    daemonMissing = e.serviceDown;
  } catch (const std::exception& e) {
    failed = true;
    lastError = e.what();
  }

  if (noServer) {
    if (reconnect) {
      status = ConnStatus::on;
      stalled = true;
      pings.clear();
    } else {
      status = ConnStatus::failed;
      lastError = "no_servers";
    }
  } else if (failed) {
    status = ConnStatus::failed;
    if (reconnect) {
      cancelTimers();
      activeName.reset();
      connectedAt.reset();
      upSpeed = downSpeed = 0;
      speedHistory.clear();
      co_await syncTunnel();
    }
  }

  notify();
  // A server chosen while this attempt ran takes effect now.
  if (status == ConnStatus::on && settings.selected() != startedWith) co_await connect();
}

QCoro::Task<> AppState::disconnect() {
  ++generation;
  cancelTimers();
  try {
    co_await tunnel->stop();
  } catch (const TunnelError& e) {
    daemonMissing = e.serviceDown;
  } catch (const std::exception&) {
    // The tunnel is shown as off whatever the stop command answered.
  }
  status = ConnStatus::off;
  activeName.reset();
  connectedAt.reset();
  settings.setLastActive(std::nullopt);
  stalled = false;
  speedMbps.reset();
  upSpeed = downSpeed = 0;
  speedHistory.clear();
  notify();
}

QCoro::Task<> AppState::syncTunnel() {
  std::optional<appservices::TunnelState> state;
  try {
    state = co_await tunnel->status();
  } catch (const TunnelError& e) {
    daemonMissing = e.serviceDown;
  }
  if (state) {
    daemonMissing = false;
    coreVersion = state->version;
    if (state->running && status != ConnStatus::on) {
      ++generation;
      status = ConnStatus::on;
      connectedAt = state->since;
      activeName = settings.lastActive();
      startTimers();
    } else if (!state->running && status == ConnStatus::on) {
      tunnelGone();
    }
  }
  notify();
}

QCoro::Task<> AppState::pollStats() {
  const uint64_t poll = ++statsPolls_;
  const int64_t started = generation;
  appservices::Traffic t;
  try {
    t = co_await tunnel->stats();
  } catch (const TunnelError& e) {
    if (e.serviceDown && poll > statsApplied_ && generation == started && status == ConnStatus::on) daemonLost();
    co_return;
  }
  // Polls overlap when the daemon answers slowly; an older reply would count its bytes twice.
  if (poll <= statsApplied_) co_return;
  statsApplied_ = poll;
  if (!t.running && status == ConnStatus::on) {
    co_await syncTunnel();
    co_return;
  }
  const QDateTime now = clock_->now();
  if (lastTraffic && (t.up < lastTraffic->up || t.down < lastTraffic->down)) {
    // The daemon's counters started again: what they had counted stays in the session.
    upBase += lastTraffic->up;
    downBase += lastTraffic->down;
  } else if (lastTraffic && lastSampleAt) {
    const double elapsed = double(lastSampleAt->msecsTo(now)) / 1000.0;
    if (elapsed > 0) {
      upSpeed = double(t.up - lastTraffic->up) / elapsed;
      downSpeed = double(t.down - lastTraffic->down) / elapsed;
      speedHistory.emplace_back(downSpeed, upSpeed);
      while (speedHistory.size() > kHistory) speedHistory.pop_front();
    }
  }
  sessionUp = upBase + t.up;
  sessionDown = downBase + t.down;
  lastTraffic = t;
  lastSampleAt = now;
  notify();
}

QCoro::Task<> AppState::checkHealth() {
  if (status != ConnStatus::on || healthBusy) co_return;
  auto profile = activeProfile();
  if (!profile) co_return;
  healthBusy = true;
  struct Lower {
    bool& flag;
    ~Lower() { flag = false; }
  } lower{healthBusy};
  const int64_t started = generation;

  ProbeResult result;
  try {
    result = co_await healthCheck(*tunnel, std::move(*profile), options_.speedOrigin);
  } catch (const TunnelError& e) {
    if (e.serviceDown && generation == started && status == ConnStatus::on) daemonLost();
    co_return;
  }
  if (generation != started || status != ConnStatus::on) co_return;

  if (result.ok) {
    healthFailures = 0;
    if (stalled) {
      stalled = false;
      notify();
    }
    co_return;
  }
  if (++healthFailures < 2) co_return;
  healthFailures = 0;
  if (settings.selected().isEmpty()) {
    co_await connect();
  } else {
    stalled = true;
    notify();
  }
}

QCoro::Task<> AppState::setExcludedApps(QStringList apps) {
  settings.setExcludedApps(apps);
  notify();
  if (status == ConnStatus::on) co_await connect();
}

QCoro::Task<> AppState::setExcludedNets(QStringList nets) {
  settings.setExcludedNets(nets);
  notify();
  if (status == ConnStatus::on) co_await connect();
}

QCoro::Task<> AppState::setExcludedProcesses(QStringList processes) {
  settings.setExcludedProcesses(processes);
  notify();
  if (status == ConnStatus::on) co_await connect();
}

void AppState::setLocale(const std::optional<QLocale>& locale) {
  settings.setLocale(locale);
  api.language = languageOf(locale);
  notify();
}

void AppState::setTheme(appservices::ThemeMode mode) {
  settings.setThemeMode(mode);
  notify();
}

}  // namespace korvid::appstate
