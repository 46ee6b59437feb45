#include "state_fixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTimer>

namespace korvid::test {

class ManualClock::Handle : public appstate::Timer {
 public:
  Handle(ManualClock* clock, int id, std::chrono::milliseconds interval, bool periodic)
      : clock_(clock), id_(id), interval_(interval), periodic_(periodic) {}
  ~Handle() override { clock_->timers_.erase(id_); }
  std::chrono::milliseconds interval() const override { return interval_; }
  bool periodic() const override { return periodic_; }

 private:
  ManualClock* clock_;
  int id_;
  std::chrono::milliseconds interval_;
  bool periodic_;
};

std::unique_ptr<appstate::Timer> ManualClock::startWait(std::chrono::milliseconds interval, bool periodic,
                                                        std::function<void()> callback) {
  if (interval < std::chrono::milliseconds(0) || interval > kLongestWait) {
    ADD_FAILURE() << "a single wait of " << interval.count() << " ms does not fit a Qt timer";
  }
  int id = nextId_++;
  timers_[id] = Entry{current.addMSecs(interval.count()), interval, periodic, std::move(callback)};
  return std::make_unique<Handle>(this, id, interval, periodic);
}

void ManualClock::advance(std::chrono::milliseconds span) {
  const QDateTime target = current.addMSecs(span.count());
  while (true) {
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due)) next = it;
    }
    if (next == timers_.end()) break;
    current = next->second.due;
    auto callback = next->second.callback;
    if (next->second.periodic) {
      next->second.due = current.addMSecs(next->second.interval.count());
    } else {
      timers_.erase(next);
    }
    callback();
  }
  current = target;
}

std::vector<std::chrono::milliseconds> ManualClock::pending() const {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& [id, e] : timers_) out.push_back(e.interval);
  return out;
}

ScriptedDaemon::ScriptedDaemon(std::string path)
    : server_(std::make_unique<FakeDaemon>(std::move(path), [this](const QByteArray& line) { return answer(line); })) {}

std::vector<Json> ScriptedDaemon::of(const std::string& cmd) const {
  std::vector<Json> out;
  for (const auto& r : requests) {
    if (r.value("cmd", "") == cmd) out.push_back(r);
  }
  return out;
}

FakeDaemon::Answer ScriptedDaemon::answer(const QByteArray& line) {
  Json req = Json::parse(line.toStdString(), nullptr, false);
  requests.push_back(req);
  const std::string cmd = req.is_object() ? req.value("cmd", "") : "";
  auto reply = [](const Json& j, int delay = 0) {
    return FakeDaemon::Answer{QByteArray::fromStdString(j.dump() + "\n"), true, delay};
  };
  Json out = Json::object();
  out["ok"] = true;
  if (cmd == "status") {
    out["running"] = running;
    if (running) out["since"] = since;
    out["version"] = version;
    if (lockdown) out["lockdown"] = true;
    return reply(out);
  }
  if (cmd == "lockdown") {
    lockdown = req.value("on", false);
    lockdownAllowsLan = req.value("allow_lan", true);
    return reply(out);
  }
  if (cmd == "start") {
    if (startError) return reply(Json{{"ok", false}, {"error", *startError}}, startDelayMs);
    running = true;
    if (newEngineOnStart) up = down = 0;
    out["running"] = true;
    if (sendSince) out["since"] = since;
    return reply(out, startDelayMs);
  }
  if (cmd == "stop") {
    running = false;
    out["running"] = false;
    return reply(out);
  }
  if (cmd == "stats") {
    out["running"] = running;
    out["up"] = up;
    out["down"] = down;
    if (dialErrors != 0) out["dial_errors"] = dialErrors;
    return reply(out, statsDelayMs);
  }
  if (cmd == "probe" || cmd == "ping_tcp") {
    std::string where = cmd == "probe" ? req.value("profile", "") : req.value("host", "");
    Probe p;
    std::string address;
    if (cmd == "probe" && req.value("url", "x").empty()) {
      p = health;
    } else if (cmd == "ping_tcp" && pings.contains(where)) {
      p = pings[where];
      address = where;
    } else {
      for (const auto& [a, script] : probes) {
        if (where.find("\"" + a + "\"") != std::string::npos || where == a) {
          p = script;
          address = a;
        }
      }
    }
    Json record = {{"OK", p.ok}, {"TTFBMs", p.ttfbMs}, {"Ms", p.ms}, {"Bytes", p.bytes}, {"Error", p.error}};
    out["running"] = running;
    out["probe"] = record;
    maxActiveProbes = std::max(maxActiveProbes, ++active_);
    int& byAddress = activeByAddress_[address];
    maxActiveByAddress[address] = std::max(maxActiveByAddress[address], ++byAddress);
    // Counted as active until the answer goes out (a held one: not counted).
    QTimer::singleShot(std::max(p.delayMs, 0), [this, address] {
      --active_;
      --activeByAddress_[address];
    });
    return reply(out, p.delayMs);
  }
  return reply(Json{{"ok", false}, {"error", "unknown cmd"}});
}

bool waitUntil(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

std::string ssLink(const std::string& address, int port, const std::string& name) {
  // "aes-256-gcm:pass"
  return "ss://YWVzLTI1Ni1nY206cGFzcw@" + address + ":" + std::to_string(port) + "#" + name;
}

StateTest::StateTest() {
  daemon = std::make_unique<ScriptedDaemon>(sock());
  prefs = std::make_shared<QSettings>(QString::fromStdString((dir.path / "prefs.ini").string()), QSettings::IniFormat);
  secrets = std::make_shared<appservices::FileSecrets>(dir.path / "secrets");
}

StateTest::~StateTest() {
  // Let operations started by timers finish before their object goes.
  if (state) {
    waitUntil([this] {
      return !state->serverList().refreshing() && !state->serverList().probeRunning() &&
             !state->connection().healthBusy() && !state->accountSession().accountBusy() &&
             !state->diagnostics().diagRunning() && !state->diagnostics().speedTesting() &&
             state->connection().status() != ConnStatus::probing &&
             state->connection().status() != ConnStatus::connecting;
    });
    state->accountSession().cancelTelegramLogin();
    PartAccess::stopTimers(*state);
    spin(20);
  }
}

AppState& StateTest::make(appstate::AppStateOptions options) {
  options.clock = clock;
  options.speedOrigin = "https://speed.test";
  options.platformVersion = "Linux 6.1 test";
  options.onError = [this](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      backgroundFailures.push_back(x.what());
    }
  };
  auto tunnel = std::make_shared<appservices::LinuxTunnel>(
      std::vector<std::string>{sock()}, appservices::TunnelWaits{.missingSocket = std::chrono::milliseconds(0)});
  state = std::make_unique<AppState>(appservices::Settings(prefs), appservices::SubStore(secrets), tunnel,
                                     std::move(options));
  QObject::connect(state.get(), &AppState::changed, [this] { ++notifications; });
  return *state;
}

void StateTest::addServers(const std::vector<std::string>& links) {
  std::string text;
  for (const auto& l : links) text += l + "\n";
  run(state->serverList().addLinks(text));
}

}  // namespace korvid::test
