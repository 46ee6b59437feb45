// watch: the tunnel followed in the foreground, with the app's own health checks and failover,
// told one line per change until SIGINT or SIGTERM.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "session.h"

namespace korvid::cli {

using appstate::ConnStatus;
using namespace std::chrono_literals;

namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // Only async-signal-safe work here: the event loop reads the byte.
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &byte, 1);
  errno = saved;
}

// SIGINT and SIGTERM turned into readable bytes for the event loop while it lives; the previous
// dispositions come back afterwards.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot watch for signals");
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    notifier_ = std::make_unique<QSocketNotifier>(stopPipe[0], QSocketNotifier::Read);
  }
  ~StopSignals() {
    notifier_.reset();
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
  }
  QSocketNotifier& notifier() { return *notifier_; }
  /// The signals that arrived since the last call.
  int take() {
    char buf[64];
    int n = 0;
    ssize_t got;
    while ((got = ::read(stopPipe[0], buf, sizeof buf)) > 0) n += int(got);
    return n;
  }

 private:
  struct sigaction oldInt_ {
  }, oldTerm_{};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

int Session::watch(const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> target;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else if (a.starts_with("--") || !target.empty()) {
      return usage("watch takes --json and at most one server name (or auto)");
    } else {
      target.push_back(a);
    }
  }
  if (state_->connection().daemonMissing()) return daemonDown();
  StopSignals stopSignals;  // before the connect: a signal during it still leaves the tunnel alone
  if (!target.empty()) {
    if (int code = bringUp(target); code != kExitOk) return code;
  }

  auto& conn = state_->connection();
  struct Shown {
    bool known = false, on = false, stalled = false;
    std::optional<std::string> name;
  } shown;
  auto serverJson = [](const std::optional<std::string>& n) { return n ? Json(*n) : Json(nullptr); };
  auto serverText = [&](const std::optional<std::string>& n) { return n ? name(*n) : std::string("(unknown)"); };
  auto line = [&](const char* event, const std::optional<std::string>& server) {
    if (json) {
      Json j = {{"event", event}};
      if (std::string_view(event) != "off") j["server"] = serverJson(server);
      out_ << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
      out_ << event;
      if (std::string_view(event) != "off") out_ << " " << serverText(server);
      out_ << "\n";
    }
    out_.flush();
  };
  auto active = [&]() -> std::optional<std::string> {
    if (!conn.activeName()) return std::nullopt;
    return str(*conn.activeName());
  };
  auto follow = [&] {
    const ConnStatus status = conn.status();
    // A connect under way (a failover's) settles first; what it ends in is told then.
    if (status == ConnStatus::probing || status == ConnStatus::connecting) return;
    if (status != ConnStatus::on) {
      if (!shown.known || shown.on) line("off", std::nullopt);
      shown = {true, false, false, std::nullopt};
      return;
    }
    const auto now = active();
    if (shown.known && shown.on && now != shown.name) {
      // The health check's reconnect tells its own line through failedOver.
      if (conn.healthBusy()) return;
      shown.stalled = false;
    }
    if (!shown.known || !shown.on || now != shown.name || (shown.stalled && !conn.stalled())) {
      line("connected", now);
    }
    if (conn.stalled() && !shown.stalled) line("stalled", now);
    shown = {true, true, conn.stalled(), now};
  };
  // Both tell into this frame: they go with it.
  QMetaObject::Connection onChange = QObject::connect(&conn, &appstate::Connection::changed, &conn, follow);
  QMetaObject::Connection onFailover =
      QObject::connect(&conn, &appstate::Connection::failedOver, &conn, [&](const QString& previous) {
        const auto from = str(previous);
        const auto to = active();
        if (json) {
          out_ << Json{{"event", "failover"}, {"from", from}, {"to", serverJson(to)}}.dump(
                      -1, ' ', false, Json::error_handler_t::replace)
               << "\n";
        } else {
          out_ << "failover " << name(from) << " -> " << serverText(to) << "\n";
        }
        out_.flush();
        shown = {true, true, conn.stalled(), to};
      });
  follow();

  // While no tunnel runs nothing of the state asks the daemon; a tunnel started by the app or
  // another korvidctl is found by asking now and then.
  bool syncing = false;
  auto lookAgain = state_->clock().start(2s, true, [&] {
    const ConnStatus status = conn.status();
    if (syncing || conn.daemonMissing() || (status != ConnStatus::off && status != ConnStatus::failed)) return;
    syncing = true;
    appstate::detach(
        [](appstate::Connection& c, bool& flag) -> QCoro::Task<> {
          co_await c.syncTunnel();
          flag = false;
        }(conn, syncing),
        state_->options().onError);
  });

  // The first signal ends the watch once nothing waits for the daemon any more (the state goes
  // with the command); a second one ends it at once.
  QEventLoop loop;
  int stops = 0;
  QTimer settle;
  settle.setInterval(10);
  QObject::connect(&settle, &QTimer::timeout, &loop, [&] {
    if (conn.idle() && !syncing) loop.quit();
  });
  QObject::connect(&stopSignals.notifier(), &QSocketNotifier::activated, &loop, [&] {
    stops += stopSignals.take();
    if (stops >= 2) {
      loop.quit();
    } else if (stops == 1) {
      lookAgain.reset();
      settle.start();
    }
  });
  loop.exec();
  QObject::disconnect(onChange);
  QObject::disconnect(onFailover);
  if (stops >= 2) {
    // The frames still waiting would wake into a state that is gone: leave at once.
    out_.flush();
    std::_Exit(kExitOk);
  }
  return kExitOk;
}

}  // namespace korvid::cli
