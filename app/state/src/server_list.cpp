// The server list, subscription refresh and probing.
#include "korvid/appstate/server_list.h"

#include <set>

#include "korvid/appcore/links.h"

namespace korvid::appstate {

using appcore::Profile;
using appcore::SubError;
using appcore::SubErrorKind;
using appservices::TunnelError;
using namespace std::chrono_literals;

ServerList::ServerList(appservices::Settings& settings, appservices::SubStore& store, appservices::Tunnel& tunnel,
                       Clock& clock, const AppStateOptions& options, Wiring wiring, QObject* parent)
    : QObject(parent),
      settings_(settings),
      store_(store),
      tunnel_(tunnel),
      clock_(clock),
      options_(options),
      wiring_(std::move(wiring)) {}

ServerList::~ServerList() = default;

void ServerList::notify(unsigned parts) {
  if (parts & subscriptionPart) emit subscriptionChanged();
  if (parts & serversPart) emit serversChanged();
  if (parts & pingsPart) emit pingsChanged();
  if (parts & choicePart) emit choiceChanged();
  emit changed();
}

QCoro::Task<> ServerList::restore() {
  subUrl_ = co_await store_.url();
  if (auto cached = co_await store_.cache()) {
    sub_ = std::move(cached->subscription);
    fetchedAt_ = cached->at;
  }
  for (const auto& link : co_await store_.manualLinks()) {
    if (auto p = appcore::profileFromLink(link)) manual_.push_back(std::move(*p));
  }
  emit subscriptionChanged();
  emit serversChanged();
}

// ---- server list ----

std::vector<Profile> ServerList::subscriptionServers() const {
  if (!sub_ || sub_->isBlocked()) return {};
  return sub_->servers();
}

std::vector<Profile> ServerList::manualServers() const {
  // Only the names are needed; the subscription's profiles are not copied for them.
  std::set<std::string> taken;
  if (sub_ && !sub_->isBlocked()) {
    for (const auto& p : sub_->profiles) {
      if (!p.isNotice()) taken.insert(p.name);
    }
  }
  return appcore::uniqueNames(manual_, taken);
}

std::vector<Profile> ServerList::servers() const {
  auto list = subscriptionServers();
  for (auto& p : manualServers()) list.push_back(std::move(p));
  return list;
}

bool ServerList::hasServers() const {
  // A subscription that is not blocked and not empty lists at least one server.
  return !manual_.empty() || (sub_ && !sub_->isBlocked() && !sub_->profiles.empty());
}

appcore::RequestHeaders ServerList::requestHeaders() const {
  return appcore::deviceHeaders(options_.appVersion, wiring_.coreVersion(), options_.device, options_.platformVersion);
}

QCoro::Task<> ServerList::applyFetched(appservices::Fetched fetched) {
  const QDateTime at = clock_.now();
  sub_ = fetched.subscription;
  fetchedAt_ = at;
  subError_.reset();
  pings_.clear();
  co_await store_.saveCache(std::move(fetched), at);
  notify(subscriptionPart | serversPart | pingsPart);
}

void ServerList::setSubUrl(const QUrl& uri) {
  if (!subUrl_ || *subUrl_ != uri) ++subEpoch_;
  subUrl_ = uri;
}

QCoro::Task<std::optional<SubError>> ServerList::importLink(QUrl uri) {
  auto result = co_await importFor(std::move(uri), std::nullopt);
  co_return result;
}

QCoro::Task<std::optional<SubError>> ServerList::importSince(QUrl uri, uint64_t epoch) {
  auto result = co_await importFor(std::move(uri), epoch);
  co_return result;
}

QCoro::Task<std::optional<SubError>> ServerList::importFor(QUrl uri, std::optional<uint64_t> forEpoch) {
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
    if (error->kind == SubErrorKind::network && !subUrl_) {
      setSubUrl(uri);
      subError_ = error;
      co_await store_.saveUrl(uri);
      notify(subscriptionPart);
    }
    co_return error;
  }
  setSubUrl(uri);
  co_await store_.saveUrl(uri);
  co_await applyFetched(std::move(*fetched));
  co_return std::nullopt;
}

void ServerList::scheduleRefresh() {
  refreshTimer_.reset();
  std::chrono::seconds interval = 43200s;
  if (sub_ && sub_->info.updateInterval) interval = *sub_->info.updateInterval;
  if (subError_ || interval < 900s) interval = 900s;
  refreshTimer_ = clock_.start(interval, false, [this] { detach(refresh(), options_.onError); });
}

QCoro::Task<> ServerList::refresh() {
  if (!subUrl_ || refreshing_) co_return;
  refreshing_ = true;
  notify(subscriptionPart);
  // Everything below applies only to the address this refresh was made for: once it has been
  // removed or replaced, the download, its error and the next timer belong to no one.
  const uint64_t epoch = subEpoch_;
  const QUrl url = *subUrl_;
  struct Finish {
    ServerList* self;
    uint64_t epoch;
    ~Finish() {
      self->refreshing_ = false;
      if (self->subEpoch_ == epoch) self->scheduleRefresh();
      self->notify(subscriptionPart);
    }
  } finish{this, epoch};
  std::optional<appservices::Fetched> fetched;
  try {
    fetched = co_await appservices::fetchSubscription(url, requestHeaders(), options_.fetch);
  } catch (const SubError& e) {
    // The previous subscription stays in use.
    if (subEpoch_ == epoch) subError_ = e;
  }
  if (fetched && subEpoch_ == epoch) co_await applyFetched(std::move(*fetched));
}

QCoro::Task<> ServerList::forget() {
  // Downloads under way for this address are void from here on, and so is a refresh that a timer
  // starts while the steps below wait.
  ++subEpoch_;
  if (wiring_.connected()) co_await wiring_.disconnect();
  refreshTimer_.reset();
  co_await store_.clearSubscription();
  ++subEpoch_;
  subUrl_.reset();
  sub_.reset();
  fetchedAt_.reset();
  subError_.reset();
  pings_.clear();
  notify(subscriptionPart | serversPart | pingsPart);
}

QCoro::Task<int> ServerList::addLinks(std::string text) {
  std::set<std::string> known;
  for (const auto& p : manual_) {
    if (p.link) known.insert(*p.link);
  }
  std::vector<Profile> added;
  for (auto& p : appcore::profilesFromLinks(text)) {
    if (!p.link || !known.insert(*p.link).second) continue;
    added.push_back(std::move(p));
  }
  if (added.empty()) co_return 0;
  const int count = int(added.size());
  for (auto& p : added) manual_.push_back(std::move(p));
  std::vector<std::string> links;
  for (const auto& p : manual_) links.push_back(p.link.value_or(""));
  co_await store_.saveManualLinks(std::move(links));
  notify(serversPart);
  co_return count;
}

QCoro::Task<> ServerList::removeManual(Profile profile) {
  std::erase_if(manual_, [&](const Profile& p) { return p.link == profile.link; });
  pings_.erase(profile.name);
  std::vector<std::string> links;
  for (const auto& p : manual_) links.push_back(p.link.value_or(""));
  co_await store_.saveManualLinks(std::move(links));
  notify(serversPart | pingsPart);
}

QCoro::Task<> ServerList::select(QString name) {
  settings_.setSelected(name);
  notify(choicePart);
  if (wiring_.connected()) co_await wiring_.connect();
}

void ServerList::toggleFavorite(const QString& name) {
  QStringList favourites = settings_.favorites();
  if (!favourites.removeAll(name)) favourites.append(name);
  settings_.setFavorites(favourites);
  notify(choicePart);
}

void ServerList::setSortByPing(bool on) {
  settings_.setSortByPing(on);
  notify(choicePart);
}

// ---- probing ----

void ServerList::dropPings() {
  pings_.clear();
  emit pingsChanged();
}

QCoro::Task<ProbeMap> ServerList::probe(std::vector<Profile> profiles, PingMethod method) {
  probeRunning_ = true;
  pings_.clear();
  notify(pingsPart);
  struct Finish {
    ServerList* self;
    ~Finish() {
      self->probeRunning_ = false;
      self->notify(pingsPart);
    }
  } finish{this};
  ResultCallback onResult = [this](const std::string& name, const ProbeResult& r) {
    pings_.put(name, r);
    notify(pingsPart);
  };
  ProbeMap results = co_await probeAll(tunnel_, std::move(profiles), onResult, method, options_.speedOrigin);
  co_return results;
}

QCoro::Task<> ServerList::probeServers() {
  auto list = servers();
  if (list.empty() || probeRunning_) co_return;
  bool failed = false;
  try {
    co_await probe(std::move(list), settings_.pingMethod());
  } catch (const TunnelError& e) {
    failed = true;
    wiring_.showError(e.message, e.serviceDown);
  }
  if (failed) notify(0);
}

void ServerList::setPingMethod(PingMethod method) {
  settings_.setPingMethod(method);
  pings_.clear();
  notify(choicePart | pingsPart);
}

}  // namespace korvid::appstate
