// The commands that drive the app's state object: the session they share (restoring the state,
// the last probe results), their dispatch and the global --socket option. The commands themselves
// live in one file per group.
#include "korvid/cli/state_commands.h"

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "korvid/appservices/secrets.h"
#include "korvid/appservices/settings.h"
#include "korvid/cli/command_table.h"
#include "session.h"

namespace korvid::cli {

namespace fs = std::filesystem;
using appcore::Json;
using appstate::AppState;

namespace {

fs::path defaultPingsFile() {
  return fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString()) / "korvidvpn" /
         "pings.json";
}

// --socket first, then the environment's choice as the app takes it, then the usual places.
std::vector<std::string> defaultSockets() {
  if (const char* path = std::getenv("KORVID_CTL_SOCKET"); path && *path) return {path};
  return appservices::defaultSockets();
}

}  // namespace

std::optional<std::string> permissionDenied(const std::vector<std::string>& sockets) {
  std::optional<std::string> denied;
  for (const auto& path : sockets) {
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) continue;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    // Never blocks: a daemon whose backlog is full answers EAGAIN, and is there.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int err = errno;
    ::close(fd);
    // The daemon came up meanwhile: the usual advice fits better than a stale refusal.
    if (rc == 0 || err == EAGAIN) return std::nullopt;
    if (err != EACCES || denied) continue;
    struct stat st {};
    const bool other = ::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid();
    denied = "permission denied: " + printable(path) + (other ? " belongs to another user" : "");
  }
  return denied;
}

void Session::open() {
  std::shared_ptr<appservices::Secrets> secrets;
  if (env_.secretsDirectory) {
    secrets = std::make_shared<appservices::FileSecrets>(*env_.secretsDirectory);
  } else {
    appservices::OpenSecretsOptions o;
    // Without a session bus the keyring cannot appear two seconds later either.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus || std::string_view(bus).starts_with("disabled:")) o.probeGap = std::chrono::milliseconds(0);
    secrets = await(appservices::openSecrets(o));
  }
  appservices::Settings settings =
      env_.preferencesFile ? appservices::Settings(std::make_shared<QSettings>(
                                 QString::fromStdString(env_.preferencesFile->string()), QSettings::IniFormat))
                           : await(appservices::Settings::load());
  sockets_ = env_.sockets.value_or(defaultSockets());
  auto tunnel = std::make_shared<appservices::LinuxTunnel>(sockets_);
  appstate::AppStateOptions options = env_.options;
  // One command and out: nothing is left running in the background.
  options.refreshOnInit = false;
  state_ = std::make_unique<AppState>(std::move(settings), appservices::SubStore(secrets), tunnel, std::move(options));
  await(state_->init());
}

Json Session::loadPings() const {
  std::ifstream file(env_.pingsFile.value_or(defaultPingsFile()));
  if (!file) return Json::object();
  std::stringstream text;
  text << file.rdbuf();
  Json j = Json::parse(text.str(), nullptr, false);
  return j.is_object() ? j : Json::object();
}

void Session::savePings(const appstate::ProbeMap& pings) const {
  Json j = Json::object();
  for (const auto& [n, r] : pings) {
    j[n] = Json{{"ok", r.ok}, {"ttfb_ms", r.ttfbMs}, {"ms", r.ms}, {"bytes", r.bytes}, {"error", r.error}};
  }
  const fs::path path = env_.pingsFile.value_or(defaultPingsFile());
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream(path) << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string Session::latency(const Json& pings, const std::string& server) const {
  auto it = pings.find(server);
  if (it == pings.end() || !it->is_object()) return "";
  if (it->value("ok", false)) return std::to_string(it->value("ttfb_ms", int64_t(0))) + " ms";
  return it->value("error", std::string("failed"));
}

Session::Handler Session::handlerOf(std::string_view command) {
  static const std::map<std::string_view, Handler> handlers = {
      {"status", &Session::status},         {"connect", &Session::connect},
      {"disconnect", &Session::disconnect}, {"lockdown", &Session::lockdown},
      {"servers", &Session::servers},       {"probe", &Session::probe},
      {"import", &Session::import},         {"add", &Session::add},
      {"remove", &Session::remove},         {"refresh", &Session::refresh},
      {"speedtest", &Session::speedtest},   {"login", &Session::login},
      {"logout", &Session::logout},         {"account", &Session::account},
      {"watch", &Session::watch},
  };
  auto it = handlers.find(command);
  return it != handlers.end() ? it->second : nullptr;
}

int Session::run(const std::vector<std::string>& args) {
  const std::string& cmd = args.at(0);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const CommandInfo* info = findCommand(cmd);
  const Handler handler = info && info->state ? handlerOf(cmd) : nullptr;
  // Check what needs no state first, so a typing error costs no daemon round trip.
  const bool onlyJson = info && info->json && rest == std::vector<std::string>{"--json"};
  if (handler && info->noArguments && !rest.empty() && !onlyJson) return usage(cmd + " takes no arguments");
  open();
  if (!handler) return usage("unknown command: " + cmd);
  return (this->*handler)(rest);
}

bool isStateCommand(std::string_view command) {
  const CommandInfo* info = findCommand(command);
  return (info && info->state) || command == "--socket" || command.starts_with("--socket=");
}

std::string_view stateUsage() {
  static const std::string text = usageLines(true, false);
  return text;
}

int runState(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
             StateEnvironment env) {
  std::vector<std::string> rest = args;
  // Global option: the daemon's control socket.
  while (!rest.empty() && (rest[0] == "--socket" || rest[0].starts_with("--socket="))) {
    std::string path;
    if (rest[0] == "--socket") {
      if (rest.size() < 2) {
        err << "korvidctl: --socket needs a path\n";
        return kExitUsage;
      }
      path = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    } else {
      path = rest[0].substr(9);
      rest.erase(rest.begin());
    }
    env.sockets = std::vector<std::string>{path};
  }
  if (rest.empty() || !isStateCommand(rest[0]) || rest[0].starts_with("--")) {
    err << "korvidctl: " << (rest.empty() ? "no command" : "unknown command: " + rest[0]) << "\n";
    return kExitUsage;
  }
  const std::vector<std::string> sockets = env.sockets.value_or(defaultSockets());
  try {
    Session session(std::move(env), in, out, err);
    return session.run(rest);
  } catch (const appservices::TunnelError& e) {
    if (e.serviceDown) {
      if (auto refused = permissionDenied(sockets)) {
        err << "korvidctl: " << *refused << "\n";
        return kExitDaemonDown;
      }
    }
    err << "korvidctl: korvidd: " << printable(e.message) << "\n";
    return e.serviceDown ? kExitDaemonDown : kExitFailure;
  } catch (const std::exception& e) {
    err << "korvidctl: " << printable(e.what()) << "\n";
    return kExitFailure;
  }
}

}  // namespace korvid::cli
