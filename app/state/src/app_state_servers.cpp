// The server list, subscription refresh, probing and the speed test of the state object.
#include <QDebug>

#include <set>

#include "korvid/appcore/links.h"
#include "korvid/appstate/app_state.h"

namespace korvid::appstate {

using appcore::Profile;
using appcore::SubError;
using appcore::SubErrorKind;
using appservices::TunnelError;
using namespace std::chrono_literals;

// ---- server list ----

std::vector<Profile> AppState::_subServers() const {
  if (!sub || sub->isBlocked()) return {};
  return sub->servers();
}

std::vector<Profile> AppState::manualServers() const {
  // Only the names are needed; the subscription's profiles are not copied for them.
  std::set<std::string> taken;
  if (sub && !sub->isBlocked()) {
    for (const auto& p : sub->profiles) {
      if (!p.isNotice()) taken.insert(p.name);
    }
  }
  return appcore::uniqueNames(manual, taken);
}

std::vector<Profile> AppState::servers() const {
  auto list = _subServers();
  for (auto& p : manualServers()) list.push_back(std::move(p));
  return list;
}

appcore::RequestHeaders AppState::requestHeaders() const {
  return appcore::deviceHeaders(options_.appVersion, coreVersion, options_.device, options_.platformVersion);
}

QCoro::Task<> AppState::applyFetched(appservices::Fetched fetched) {
  const QDateTime at = clock_->now();
  sub = fetched.subscription;
  fetchedAt = at;
  subError.reset();
  pings.clear();
  co_await store.saveCache(std::move(fetched), at);
  notify();
}

void AppState::setSubUrl(const QUrl& uri) {
  if (!subUrl || *subUrl != uri) ++subEpoch_;
  subUrl = uri;
}

QCoro::Task<std::optional<SubError>> AppState::importLink(QUrl uri) {
  auto result = co_await importFor(std::move(uri), std::nullopt);
  co_return result;
}

QCoro::Task<std::optional<SubError>> AppState::importFor(QUrl uri, std::optional<uint64_t> forEpoch) {
  std::optional<appservices::Fetched> fetched;
  std::optional<SubError> error;
  try {
    fetched = co_await appservices::fetchSubscription(uri, requestHeaders(), options_.fetch);
  } catch (const SubError& e) {
    error = e;
  }
  // The user removed or replaced the subscription while this ran: their choice stands.
  if (forEpoch && *forEpoch != subEpoch_) co_return error;
  if (error) {
    // A first import that failed only for want of network is kept and fetched again later;
    // a failed import never replaces an address the app already has.
    if (error->kind == SubErrorKind::network && !subUrl) {
      setSubUrl(uri);
      subError = error;
      co_await store.saveUrl(uri);
      notify();
    }
    co_return error;
  }
  setSubUrl(uri);
  co_await store.saveUrl(uri);
  co_await applyFetched(std::move(*fetched));
  co_return std::nullopt;
}

void AppState::scheduleRefresh() {
  refreshTimer.reset();
  std::chrono::seconds interval = 43200s;
  if (sub && sub->info.updateInterval) interval = *sub->info.updateInterval;
  if (subError || interval < 900s) interval = 900s;
  refreshTimer = clock_->start(interval, false, [this] { detach(refresh()); });
}

QCoro::Task<> AppState::refresh() {
  if (!subUrl || refreshing) co_return;
  refreshing = true;
  notify();
  // Everything below applies only to the address this refresh was made for: once it has been
  // removed or replaced, the download, its error and the next timer belong to no one.
  const uint64_t epoch = subEpoch_;
  const QUrl url = *subUrl;
  struct Finish {
    AppState* self;
    uint64_t epoch;
    ~Finish() {
      self->refreshing = false;
      if (self->subEpoch_ == epoch) self->scheduleRefresh();
      self->notify();
    }
  } finish{this, epoch};
  std::optional<appservices::Fetched> fetched;
  try {
    fetched = co_await appservices::fetchSubscription(url, requestHeaders(), options_.fetch);
  } catch (const SubError& e) {
    // The previous subscription stays in use.
    if (subEpoch_ == epoch) subError = e;
  }
  if (fetched && subEpoch_ == epoch) co_await applyFetched(std::move(*fetched));
}

QCoro::Task<> AppState::forget() {
  // Downloads under way for this address are void from here on, and so is a refresh that a timer
  // starts while the steps below wait.
  ++subEpoch_;
  if (status == ConnStatus::on) co_await disconnect();
  refreshTimer.reset();
  co_await store.clearSubscription();
  ++subEpoch_;
  subUrl.reset();
  sub.reset();
  fetchedAt.reset();
  subError.reset();
  pings.clear();
  notify();
}

QCoro::Task<int> AppState::addLinks(std::string text) {
  std::set<std::string> known;
  for (const auto& p : manual) {
    if (p.link) known.insert(*p.link);
  }
  std::vector<Profile> added;
  for (auto& p : appcore::profilesFromLinks(text)) {
    if (!p.link || !known.insert(*p.link).second) continue;
    added.push_back(std::move(p));
  }
  if (added.empty()) co_return 0;
  const int count = int(added.size());
  for (auto& p : added) manual.push_back(std::move(p));
  std::vector<std::string> links;
  for (const auto& p : manual) links.push_back(p.link.value_or(""));
  co_await store.saveManualLinks(std::move(links));
  notify();
  co_return count;
}

QCoro::Task<> AppState::removeManual(Profile profile) {
  std::erase_if(manual, [&](const Profile& p) { return p.link == profile.link; });
  pings.erase(profile.name);
  std::vector<std::string> links;
  for (const auto& p : manual) links.push_back(p.link.value_or(""));
  co_await store.saveManualLinks(std::move(links));
  notify();
}

QCoro::Task<> AppState::select(QString name) {
  settings.setSelected(name);
  notify();
  if (status == ConnStatus::on) co_await connect();
}

void AppState::toggleFavorite(const QString& name) {
  QStringList favourites = settings.favorites();
  if (!favourites.removeAll(name)) favourites.append(name);
  settings.setFavorites(favourites);
  notify();
}

void AppState::setSortByPing(bool on) {
  settings.setSortByPing(on);
  notify();
}

// ---- probing ----

QCoro::Task<ProbeMap> AppState::_probe(std::vector<Profile> profiles, PingMethod method) {
  probeRunning = true;
  pings.clear();
  notify();
  struct Finish {
    AppState* self;
    ~Finish() {
      self->probeRunning = false;
      self->notify();
    }
  } finish{this};
  ResultCallback onResult = [this](const std::string& name, const ProbeResult& r) {
    pings.put(name, r);
    notify();
  };
  ProbeMap results = co_await probeAll(*tunnel, std::move(profiles), onResult, method, options_.speedOrigin);
  co_return results;
}

QCoro::Task<> AppState::probeServers() {
  auto list = servers();
  if (list.empty() || probeRunning) co_return;
  bool failed = false;
  try {
    co_await _probe(std::move(list), settings.pingMethod());
  } catch (const TunnelError& e) {
    failed = true;
    lastError = e.message;
    daemonMissing = e.serviceDown;
  }
  if (failed) notify();
}

void AppState::setPingMethod(PingMethod method) {
  settings.setPingMethod(method);
  pings.clear();
  notify();
}

QCoro::Task<> AppState::runSpeedTest() {
  auto profile = activeProfile();
  if (!profile || speedTesting) co_return;
  speedTesting = true;
  speedMbps.reset();
  speedFailed = false;
  notify();
  bool passOn = false;
  std::exception_ptr failure;
  try {
    speedMbps = co_await speedTest(*tunnel, std::move(*profile), options_.speedOrigin);
    speedFailed = !speedMbps;
  } catch (const TunnelError&) {
    speedFailed = true;
  } catch (...) {
    passOn = true;
    failure = std::current_exception();
  }
  speedTesting = false;
  notify();
  if (passOn) std::rethrow_exception(failure);
}

}  // namespace korvid::appstate
