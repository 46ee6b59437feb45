#pragma once

// The state commands' shared session: the state object restored for one command, the helpers
// the command groups share, and the groups' handlers (connection_commands.cpp,
// server_commands.cpp, account_commands.cpp, watch_command.cpp).

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>

#include <exception>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvid/appcore/json.h"
#include "korvid/appstate/app_state.h"
#include "korvid/cli/commands.h"
#include "korvid/cli/state_commands.h"

namespace korvid::cli {

using appcore::Json;
using appstate::AppState;

// Runs a task to its end on a nested event loop; rethrows its failure.
template <typename T>
T await(QCoro::Task<T>&& task) {
  QEventLoop loop;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
  std::exception_ptr error;
  bool done = false;
  auto body = [](QCoro::Task<T> t, auto* result, std::exception_ptr* error, bool* done,
                 QEventLoop* loop) -> QCoro::Task<> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await t;
        result->emplace(0);
      } else {
        result->emplace(co_await t);
      }
    } catch (...) {
      *error = std::current_exception();
    }
    *done = true;
    loop->quit();
  };
  auto wrapper = body(std::move(task), &result, &error, &done, &loop);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline std::string str(const QString& s) {
  return s.toStdString();
}

/// When no socket of the list accepts and one of them refused for lack of permission: the text
/// that says so, naming that socket.
std::optional<std::string> permissionDenied(const std::vector<std::string>& sockets);

/// One state command against a freshly restored state object.
class Session {
 public:
  Session(StateEnvironment env, std::istream& in, std::ostream& out, std::ostream& err)
      : env_(std::move(env)), in_(in), out_(out), err_(err) {}

  int run(const std::vector<std::string>& args);

 private:
  using Handler = int (Session::*)(const std::vector<std::string>& args);
  static Handler handlerOf(std::string_view command);

  int fail(std::string_view message, int code = kExitFailure) {
    err_ << "korvidctl: " << message << "\n";
    return code;
  }
  int usage(std::string_view message) {
    err_ << "korvidctl: " << message << "\nusage: korvidctl COMMAND\n" << stateUsage();
    return kExitUsage;
  }
  // The daemon's answer decides; a missing daemon is its own exit status.
  int daemonDown() {
    if (auto refused = permissionDenied(sockets_)) return fail(*refused, kExitDaemonDown);
    std::string where;
    for (const auto& path : sockets_) where += (where.empty() ? "" : " or ") + path;
    return fail("cannot reach korvidd at " + printable(where) + "; is the service running?", kExitDaemonDown);
  }
  void open();
  std::string name(const std::string& n) const { return printable(n); }
  Json loadPings() const;
  void savePings(const appstate::ProbeMap& pings) const;
  std::string latency(const Json& pings, const std::string& server) const;

  int status(const std::vector<std::string>& args);
  int connect(const std::vector<std::string>& args);
  /// Connects as `connect NAME|auto` (or, without one, as `connect`), telling only a failure;
  /// gives the exit status.
  int bringUp(const std::vector<std::string>& args);
  int watch(const std::vector<std::string>& args);
  int disconnect(const std::vector<std::string>& args);
  int lockdown(const std::vector<std::string>& args);
  int servers(const std::vector<std::string>& args);
  int probe(const std::vector<std::string>& args);
  int import(const std::vector<std::string>& args);
  int add(const std::vector<std::string>& args);
  int remove(const std::vector<std::string>& args);
  int refresh(const std::vector<std::string>& args);
  int speedtest(const std::vector<std::string>& args);
  int login(const std::vector<std::string>& args);
  int logout(const std::vector<std::string>& args);
  int account(const std::vector<std::string>& args);

  StateEnvironment env_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<AppState> state_;
  std::vector<std::string> sockets_;
};

}  // namespace korvid::cli
