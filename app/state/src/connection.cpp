// The connection lifecycle: connect, disconnect, following the daemon, traffic and health.
#include "korvid/appstate/connection.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "korvid/appcore/tunnel_config.h"

namespace korvid::appstate {

using appcore::Profile;
using appservices::TunnelError;
using namespace std::chrono_literals;

namespace {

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
    case ConnStatus::off:
      return "off";
    case ConnStatus::probing:
      return "probing";
    case ConnStatus::connecting:
      return "connecting";
    case ConnStatus::on:
      return "on";
    case ConnStatus::failed:
      return "failed";
  }
  return "off";
}

Connection::Connection(appservices::Settings& settings, appservices::Tunnel& tunnel, Clock& clock,
                       const AppStateOptions& options, Wiring wiring, QObject* parent)
    : QObject(parent),
      settings_(settings),
      tunnel_(tunnel),
      clock_(clock),
      options_(options),
      wiring_(std::move(wiring)) {}

Connection::~Connection() = default;

void Connection::notify(unsigned parts) {
  if (parts & statusPart) emit statusChanged();
  if (parts & trafficPart) emit trafficChanged();
  if (parts & exclusionsPart) emit exclusionsChanged();
  emit changed();
}

void Connection::showError(std::string message, std::optional<bool> serviceDown) {
  lastError_ = std::move(message);
  if (serviceDown) daemonMissing_ = *serviceDown;
  emit statusChanged();
}

std::optional<Profile> Connection::activeProfile() const {
  if (!activeName_) return std::nullopt;
  const std::string name = activeName_->toStdString();
  for (auto& p : wiring_.servers()) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

void Connection::resetSession() {
  sessionUp_ = sessionDown_ = upBase_ = downBase_ = 0;
  speedHistory_.clear();
  wiring_.dropSpeedResult(true);
}

void Connection::cancelTimers() {
  statsTimer_.reset();
  healthTimer_.reset();
  recheckTimer_.reset();
}

void Connection::tunnelGone() {
  ++generation_;
  cancelTimers();
  status_ = ConnStatus::off;
  activeName_.reset();
  connectedAt_.reset();
  pickedByPing_ = false;
  upSpeed_ = downSpeed_ = 0;
  speedHistory_.clear();
}

void Connection::daemonLost() {
  // "lastActive" stays, so that syncTunnel names the server again if the tunnel outlived the outage.
  daemonMissing_ = true;
  tunnelGone();
  seekDaemon();
  notify();
}

void Connection::seekDaemon() {
  if (findTimer_) return;
  // A restarted daemon (an update) comes back by itself, often with the tunnel resumed: the
  // app notices without waiting for a window event.
  findTimer_ = clock_.start(2s, true, [this] {
    if (seeking_) return;
    seeking_ = true;
    detach(
        [](Connection* self) -> QCoro::Task<> {
          co_await self->syncTunnel();
          self->seeking_ = false;
        }(this),
        options_.onError);
  });
}

void Connection::startTimers() {
  cancelTimers();
  lastTraffic_.reset();
  statsApplied_ = statsPolls_;
  lastDialErrors_.reset();
  dialCheckOwed_ = false;
  lastDialCheckAt_.reset();
  statsTimer_ = clock_.start(1s, true, [this] { detach(pollStats(), options_.onError); });
  // A server that is dead or refuses us shows within seconds of the connect, not after the first period.
  healthTimer_ = clock_.start(kFirstHealthCheck, false, [this] {
    Connection* self = this;  // the closure goes with the timer it replaces
    self->healthTimer_ =
        self->clock_.start(kHealthPeriod, true, [self] { detach(self->checkHealth(), self->options_.onError); });
    detach(self->checkHealth(), self->options_.onError);
  });
}

void Connection::noteDialErrors(int64_t count) {
  // A lower count is a new engine's: anything in it is new.
  const bool grew = lastDialErrors_ && (count > *lastDialErrors_ || (count < *lastDialErrors_ && count > 0));
  lastDialErrors_ = count;
  if (healthBusy_) {
    // The check under way already looks at the server as it is now.
    dialCheckOwed_ = false;
    return;
  }
  if (grew) dialCheckOwed_ = true;
  if (!dialCheckOwed_ || status_ != ConnStatus::on) return;
  const QDateTime now = clock_.now();
  // Owed growth waits for the gap to pass; the next sample looks again.
  if (lastDialCheckAt_ && lastDialCheckAt_->msecsTo(now) < std::chrono::milliseconds(kDialCheckGap).count()) return;
  dialCheckOwed_ = false;
  lastDialCheckAt_ = now;
  detach(checkHealth(), options_.onError);
}

QCoro::Task<> Connection::connectAtStart() {
  if (!settings_.connectOnStart() || status_ != ConnStatus::off) co_return;
  co_await connect();
}

QCoro::Task<> Connection::connect() {
  auto list = wiring_.servers();
  if (list.empty()) co_return;
  if (status_ == ConnStatus::probing || status_ == ConnStatus::connecting) co_return;

  ++generation_;
  const bool reconnect = status_ == ConnStatus::on;
  lastError_.reset();
  stalled_ = false;
  healthFailures_ = 0;

  const QString startedWith = settings_.selected();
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
  bool byPing = false;
  try {
    if (!profile) {
      status_ = ConnStatus::probing;
      notify(statusPart);
      std::vector<Profile> candidates;
      for (const auto& p : list) {
        if (!p.isBalancer()) candidates.push_back(p);
      }
      if (candidates.empty()) candidates = list;
      const PingMethod method = settings_.pingMethod();
      std::vector<Profile> pingable;
      for (const auto& p : candidates) {
        if (tcpEndpointOf(p)) pingable.push_back(p);
      }
      ProbeMap results = co_await wiring_.probe(std::move(candidates), method);
      std::optional<std::string> best = pickBest(results, settings_.favorites());
      // Every download probe goes to one outside service; when none answered, that service may
      // be what is down, so the servers themselves are asked instead.
      if (!best && method != PingMethod::tcp && !pingable.empty()) {
        ProbeMap pinged = co_await wiring_.probe(std::move(pingable), PingMethod::tcp);
        best = pickBest(pinged, settings_.favorites());
        byPing = best.has_value();
      }
      if (best) {
        for (auto& p : wiring_.servers()) {
          if (p.name == *best) {
            profile = p;
            break;
          }
        }
      }
      if (!profile) noServer = true;
    }
    if (!noServer) {
      status_ = ConnStatus::connecting;
      notify(statusPart);
      const QStringList nets = settings_.excludedNets();
      auto config =
          appcore::prepareConfig(*profile, toSet(nets), toSet(settings_.excludedProcesses()), tunnel_.tunSettings());
      if (!config) throw std::runtime_error(config.error().message);
      appservices::TunnelState started =
          co_await tunnel_.start(std::move(*config), toVector(nets), toVector(settings_.excludedApps()));
      if (!reconnect) {
        resetSession();
      } else {
        // The daemon runs a new engine instance whose counters start at zero: everything counted
        // so far in this session becomes the base.
        upBase_ = sessionUp_;
        downBase_ = sessionDown_;
      }
      activeName_ = QString::fromStdString(profile->name);
      settings_.setLastActive(activeName_);
      auto since = appservices::startedAt(started);
      connectedAt_ = since ? *since : clock_.now();
      status_ = ConnStatus::on;
      pickedByPing_ = byPing;
      startTimers();
      // A new engine counts its failed dials from zero: those of its first second count too.
      lastDialErrors_ = 0;
    }
  } catch (const TunnelError& e) {
    failed = true;
    lastError_ = e.message;
    daemonMissing_ = e.serviceDown;
  } catch (const std::exception& e) {
    failed = true;
    lastError_ = e.what();
  }

  if (noServer) {
    if (reconnect) {
      status_ = ConnStatus::on;
      stalled_ = true;
      wiring_.dropPings();
    } else {
      status_ = ConnStatus::failed;
      lastError_ = "no_servers";
    }
  } else if (failed) {
    status_ = ConnStatus::failed;
    if (reconnect) {
      cancelTimers();
      activeName_.reset();
      connectedAt_.reset();
      pickedByPing_ = false;
      upSpeed_ = downSpeed_ = 0;
      speedHistory_.clear();
      co_await syncTunnel();
    }
  }

  notify();
  // A server chosen while this attempt ran takes effect now.
  if (status_ == ConnStatus::on && settings_.selected() != startedWith) co_await connect();
}

QCoro::Task<> Connection::disconnect() {
  ++generation_;
  cancelTimers();
  try {
    co_await tunnel_.stop();
  } catch (const TunnelError& e) {
    daemonMissing_ = e.serviceDown;
  } catch (const std::exception&) {
    // The tunnel is shown as off whatever the stop command answered.
  }
  status_ = ConnStatus::off;
  activeName_.reset();
  connectedAt_.reset();
  pickedByPing_ = false;
  settings_.setLastActive(std::nullopt);
  stalled_ = false;
  wiring_.dropSpeedResult(false);
  upSpeed_ = downSpeed_ = 0;
  speedHistory_.clear();
  notify();
}

QCoro::Task<> Connection::syncTunnel() {
  std::optional<appservices::TunnelState> state;
  try {
    state = co_await tunnel_.status();
  } catch (const TunnelError& e) {
    daemonMissing_ = e.serviceDown;
    if (e.serviceDown) seekDaemon();
  }
  if (state) {
    daemonMissing_ = false;
    findTimer_.reset();
    coreVersion_ = state->version;
    lockdown_ = state->lockdown;
    if (state->running && status_ != ConnStatus::on) {
      ++generation_;
      status_ = ConnStatus::on;
      connectedAt_ = appservices::startedAt(*state);
      activeName_ = settings_.lastActive();
      pickedByPing_ = false;
      startTimers();
    } else if (!state->running && status_ == ConnStatus::on) {
      tunnelGone();
    }
  }
  notify();
}

QCoro::Task<> Connection::setLockdown(bool on, bool allowLan) {
  try {
    co_await tunnel_.lockdown(on, allowLan);
    lastError_.reset();
  } catch (const TunnelError& e) {
    showError(e.what(), e.serviceDown);
  }
  co_await syncTunnel();
}

QCoro::Task<> Connection::pollStats() {
  const uint64_t poll = ++statsPolls_;
  const int64_t started = generation_;
  ++pollsInFlight_;
  struct Done {
    int& count;
    ~Done() { --count; }
  } done{pollsInFlight_};
  appservices::Traffic t;
  try {
    t = co_await tunnel_.stats();
  } catch (const TunnelError& e) {
    if (e.serviceDown && poll > statsApplied_ && generation_ == started && status_ == ConnStatus::on) daemonLost();
    co_return;
  }
  // Polls overlap when the daemon answers slowly; an older reply would count its bytes twice.
  if (poll <= statsApplied_) co_return;
  statsApplied_ = poll;
  if (!t.running && status_ == ConnStatus::on) {
    co_await syncTunnel();
    co_return;
  }
  const QDateTime now = clock_.now();
  if (lastTraffic_ && (t.up < lastTraffic_->up || t.down < lastTraffic_->down)) {
    // The daemon's counters started again: what they had counted stays in the session.
    upBase_ += lastTraffic_->up;
    downBase_ += lastTraffic_->down;
  } else if (lastTraffic_ && lastSampleAt_) {
    const double elapsed = double(lastSampleAt_->msecsTo(now)) / 1000.0;
    if (elapsed > 0) {
      upSpeed_ = double(t.up - lastTraffic_->up) / elapsed;
      downSpeed_ = double(t.down - lastTraffic_->down) / elapsed;
      speedHistory_.emplace_back(downSpeed_, upSpeed_);
      while (speedHistory_.size() > kHistory) speedHistory_.pop_front();
    }
  }
  sessionUp_ = upBase_ + t.up;
  sessionDown_ = downBase_ + t.down;
  lastTraffic_ = t;
  lastSampleAt_ = now;
  // Only what shows traffic follows a sample.
  notify(trafficPart);
  if (t.running && status_ == ConnStatus::on) noteDialErrors(t.dialErrors);
}

QCoro::Task<> Connection::checkHealth() {
  if (status_ != ConnStatus::on || healthBusy_) co_return;
  auto profile = activeProfile();
  if (!profile) co_return;
  // Whatever started this check, it is the look a failed one waited for.
  recheckTimer_.reset();
  healthBusy_ = true;
  struct Lower {
    bool& flag;
    ~Lower() { flag = false; }
  } lower{healthBusy_};
  const int64_t started = generation_;
  const QDateTime began = clock_.now();

  ProbeResult result;
  try {
    result = co_await healthCheck(tunnel_, std::move(*profile), options_.speedOrigin);
  } catch (const TunnelError& e) {
    if (e.serviceDown && generation_ == started && status_ == ConnStatus::on) daemonLost();
    co_return;
  }
  if (generation_ != started || status_ != ConnStatus::on) co_return;

  if (result.ok) {
    healthFailures_ = 0;
    if (stalled_) {
      stalled_ = false;
      notify(statusPart);
    }
    co_return;
  }
  if (++healthFailures_ < 2) {
    // One failure is confirmed or cleared by a second look after the gap, not at the next period:
    // a dead server then costs seconds whether or not anything is dialling through it. The look
    // has a timer of its own, due one gap after this check began: waiting for the first traffic
    // sample past the gap would add up to a second, and always does when the check took a moment.
    dialCheckOwed_ = false;
    lastDialCheckAt_ = began;
    const auto took = std::chrono::milliseconds(began.msecsTo(clock_.now()));
    const auto wait = std::max<std::chrono::milliseconds>(kDialCheckGap - took, 0ms);
    recheckTimer_ = clock_.start(wait, false, [this] {
      Connection* self = this;  // the closure goes with the timer a new failure replaces
      self->dialCheckOwed_ = false;
      self->lastDialCheckAt_ = self->clock_.now();
      detach(self->checkHealth(), self->options_.onError);
    });
    co_return;
  }
  healthFailures_ = 0;
  if (settings_.selected().isEmpty()) {
    const std::optional<QString> before = activeName_;
    co_await connect();
    if (status_ == ConnStatus::on && before && activeName_ && *activeName_ != *before) emit failedOver(*before);
  } else {
    stalled_ = true;
    notify(statusPart);
  }
}

QCoro::Task<> Connection::reconnectIfOn() {
  if (status_ == ConnStatus::on) co_await connect();
}

QCoro::Task<> Connection::setExcludedApps(QStringList apps) {
  settings_.setExcludedApps(apps);
  notify(exclusionsPart);
  co_await reconnectIfOn();
}

QCoro::Task<> Connection::setExcludedNets(QStringList nets) {
  settings_.setExcludedNets(nets);
  notify(exclusionsPart);
  co_await reconnectIfOn();
}

QCoro::Task<> Connection::setExcludedProcesses(QStringList processes) {
  settings_.setExcludedProcesses(processes);
  notify(exclusionsPart);
  co_await reconnectIfOn();
}

}  // namespace korvid::appstate
