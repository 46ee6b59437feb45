#pragma once

// Shared fixture of the state tests: a clock advanced by hand, a scripted daemon on a real
// Unix socket (through the real daemon client), preferences in a scratch file and secrets
// in private files.

#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvid/appcore/json.h"
#include "korvid/appservices/daemon_client.h"
#include "korvid/appservices/secrets.h"
#include "korvid/appservices/settings.h"
#include "korvid/appservices/sub_store.h"
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/clock.h"
#include "part_access.h"
#include "test_support.h"

namespace korvid::test {

using appcore::Json;
using appstate::AppState;
using appstate::ConnStatus;

/// Time that moves only when a test says so; due timers fire in order as it moves.
class ManualClock : public appstate::Clock {
 public:
  QDateTime current = QDateTime::fromSecsSinceEpoch(1800000000);

  QDateTime now() const override { return current; }
  /// Moves time forward, firing every timer that falls due on the way.
  void advance(std::chrono::milliseconds span);
  /// Intervals of the pending timers, in the order they were started.
  std::vector<std::chrono::milliseconds> pending() const;

 protected:
  /// Holds the real clock's limit: a wait Qt's int milliseconds cannot hold fails the test.
  std::unique_ptr<appstate::Timer> startWait(std::chrono::milliseconds interval, bool periodic,
                                             std::function<void()> callback) override;

 private:
  struct Entry {
    QDateTime due;
    std::chrono::milliseconds interval;
    bool periodic;
    std::function<void()> callback;
  };
  class Handle;
  std::map<int, Entry> timers_;
  int nextId_ = 0;
};

/// A daemon stand-in that keeps a little tunnel state and answers each command from it.
class ScriptedDaemon {
 public:
  struct Probe {
    bool ok = false;
    int64_t ttfbMs = 0, ms = 0, bytes = 0;
    std::string error = "timeout";
    int delayMs = 0;
  };
  explicit ScriptedDaemon(std::string path);

  bool running = false;
  int64_t since = 1700000000;
  bool sendSince = true;
  std::string version = "1.2.3";
  bool lockdown = false;
  bool lockdownAllowsLan = true;
  std::optional<std::string> startError;  ///< the start command fails with this text
  int startDelayMs = 0;
  int64_t up = 0, down = 0;
  int statsDelayMs = 0;           ///< the counters are read at once and sent this much later
  int64_t dialErrors = 0;         ///< sent in "stats" when not 0, as a daemon that counts them does
  bool newEngineOnStart = false;  ///< "start" runs a new engine whose counters begin at zero
  /// Probe answers by server address (found in the probe's profile or the ping's host).
  std::map<std::string, Probe> probes;
  Probe health{true, 50, 50, 0, ""};  ///< probes without a download URL
  /// TCP ping answers by host, where they differ from `probes`.
  std::map<std::string, Probe> pings;

  std::vector<Json> requests;  ///< every request, parsed
  std::vector<Json> of(const std::string& cmd) const;
  int maxActiveProbes = 0;
  std::map<std::string, int> maxActiveByAddress;
  const std::string& path() const { return server_->path(); }
  /// Answers held back with a delay of FakeDaemon::kHeld go out now.
  void releaseHeld() { server_->releaseHeld(); }

 private:
  FakeDaemon::Answer answer(const QByteArray& line);
  int active_ = 0;
  std::map<std::string, int> activeByAddress_;
  std::unique_ptr<FakeDaemon> server_;
};

/// Waits on the event loop until `done` holds or `ms` passed; gives `done()`.
bool waitUntil(const std::function<bool()>& done, int ms = 5000);

/// "ss://...@<address>:<port>#<name>" with a fixed method and password.
std::string ssLink(const std::string& address, int port, const std::string& name);

struct StateTest : ::testing::Test {
  TempDir dir;
  std::unique_ptr<ScriptedDaemon> daemon;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<QSettings> prefs;
  std::shared_ptr<appservices::Secrets> secrets;
  std::unique_ptr<AppState> state;
  int notifications = 0;
  std::vector<std::string> backgroundFailures;

  StateTest();
  ~StateTest() override;
  /// Builds the state object (after the test has set up preferences and secrets).
  AppState& make(appstate::AppStateOptions options = {});
  /// Adds manual servers through the state object.
  void addServers(const std::vector<std::string>& links);
  std::string sock() const { return (dir.path / "ctl.sock").string(); }
};

/// The state beside a local HTTPS site that plays the account service and serves subscriptions.
struct ServiceStateTest : StateTest {
  std::unique_ptr<TestServer> service;
  std::map<QByteArray, Reply> routes;  // by target
  std::vector<std::string> subLinks = {ssLink("10.1.0.1", 443, "S1")};
  std::set<QByteArray> held;  // targets answered only when the test releases them

  static Reply json(int status, const Json& body) {
    return Reply::make(status, {{"content-type", "application/json"}}, QByteArray::fromStdString(body.dump()));
  }
  AppState& start(std::string appVersion = "1.0.0") {
    service = std::make_unique<TestServer>([this](const SeenRequest& r) {
      Reply reply;
      if (r.target.startsWith("/sub/")) {
        std::string body;
        for (const auto& l : subLinks) body += l + "\n";
        reply = Reply::make(200, {{"korvid-status", "active"}}, QByteArray::fromStdString(body));
      } else {
        auto it = routes.find(r.target);
        reply = it != routes.end() ? it->second : json(404, {{"error", "not found"}});
      }
      if (held.contains(r.target)) reply.stall = Reply::Stall::held;
      return reply;
    });
    korvid::appstate::AppStateOptions o;
    o.siteBase = service->url("/");
    o.siteHost = "localhost";
    o.appVersion = std::move(appVersion);
    o.fetch.http.ssl = testPki().clientConfig();
    o.http.ssl = testPki().clientConfig();
    auto& s = make(std::move(o));
    run(s.init());
    return s;
  }
  std::string subUrl(const char* token = "tok") const {
    return service->url(QString("/sub/") + token).toString().toStdString();
  }
  int seen(const QByteArray& prefix) const {
    int n = 0;
    for (const auto& r : service->seen) n += r.target.startsWith(prefix);
    return n;
  }
  const SeenRequest* last(const QByteArray& target) const {
    for (auto it = service->seen.rbegin(); it != service->seen.rend(); ++it) {
      if (it->target == target) return &*it;
    }
    return nullptr;
  }
};

}  // namespace korvid::test
