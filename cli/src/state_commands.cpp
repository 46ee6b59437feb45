#include "korvid/cli/state_commands.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStandardPaths>

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "korvid/appcore/format.h"
#include "korvid/appcore/links.h"
#include "korvid/appcore/text.h"
#include "korvid/appservices/secrets.h"
#include "korvid/appservices/settings.h"
#include "korvid/appstate/import_links.h"
#include "korvid/cli/commands.h"

namespace korvid::cli {

namespace fs = std::filesystem;
using appcore::Json;
using appstate::AppState;
using appstate::ConnStatus;

namespace {

constexpr std::string_view kStateUsage =
    "       korvidctl [--socket PATH] status [--json]\n"
    "       korvidctl connect [NAME|auto]\n"
    "       korvidctl disconnect\n"
    "       korvidctl servers [--json]\n"
    "       korvidctl probe\n"
    "       korvidctl import [--yes] URL   (or - to read it from standard input)\n"
    "       korvidctl add LINK...   (or - to read links from standard input)\n"
    "       korvidctl remove NAME\n"
    "       korvidctl refresh\n"
    "       korvidctl speedtest\n"
    "       korvidctl login [EMAIL]   (password from the terminal or standard input)\n"
    "       korvidctl logout\n"
    "       korvidctl account\n";

const std::array<std::string_view, 13> kCommands = {"status", "connect", "disconnect", "servers", "probe",
                                                    "import", "add",     "remove",     "refresh", "speedtest",
                                                    "login",  "logout",  "account"};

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

std::string str(const QString& s) {
  return s.toStdString();
}

fs::path defaultPingsFile() {
  return fs::path(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString()) / "korvidvpn" /
         "pings.json";
}

std::optional<std::string> readPassword(std::string_view prompt, std::istream& in, std::ostream& err) {
  const bool tty = &in == &std::cin && ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    err << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(in, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    err << "\n";
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

class Session {
 public:
  Session(StateEnvironment env, std::istream& in, std::ostream& out, std::ostream& err)
      : env_(std::move(env)), in_(in), out_(out), err_(err) {}

  int run(const std::vector<std::string>& args);

 private:
  int fail(std::string_view message, int code = kExitFailure) {
    err_ << "korvidctl: " << message << "\n";
    return code;
  }
  int usage(std::string_view message) {
    err_ << "korvidctl: " << message << "\nusage: korvidctl COMMAND\n" << kStateUsage;
    return kExitUsage;
  }
  // The daemon's answer decides; a missing daemon is its own exit status.
  int daemonDown() {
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
  int disconnect();
  int servers(const std::vector<std::string>& args);
  int probe();
  int import(const std::vector<std::string>& args);
  int add(const std::vector<std::string>& args);
  int remove(const std::vector<std::string>& args);
  int refresh();
  int speedtest();
  int login(const std::vector<std::string>& args);
  int logout();
  int account();

  StateEnvironment env_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<AppState> state_;
  std::vector<std::string> sockets_;
};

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
  sockets_ = env_.sockets.value_or(appservices::defaultSockets());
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

int Session::run(const std::vector<std::string>& args) {
  const std::string& cmd = args.at(0);
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Check what needs no state first, so a typing error costs no daemon round trip.
  if ((cmd == "disconnect" || cmd == "probe" || cmd == "refresh" || cmd == "speedtest" || cmd == "logout" ||
       cmd == "account") &&
      !rest.empty()) {
    return usage(cmd + " takes no arguments");
  }
  open();
  if (cmd == "status") return status(rest);
  if (cmd == "connect") return connect(rest);
  if (cmd == "disconnect") return disconnect();
  if (cmd == "servers") return servers(rest);
  if (cmd == "probe") return probe();
  if (cmd == "import") return import(rest);
  if (cmd == "add") return add(rest);
  if (cmd == "remove") return remove(rest);
  if (cmd == "refresh") return refresh();
  if (cmd == "speedtest") return speedtest();
  if (cmd == "login") return login(rest);
  if (cmd == "logout") return logout();
  if (cmd == "account") return account();
  return usage("unknown command: " + cmd);
}

int Session::status(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a != "--json") return usage("unknown option for status: " + a);
    json = true;
  }
  if (state_->connection().daemonMissing()) return daemonDown();
  const bool on = state_->connection().status() == ConnStatus::on;
  if (on) await(state_->connection().pollStats());  // the daemon's counters are this tunnel's totals
  const QDateTime now = state_->clock().now();
  if (json) {
    Json j = Json::object();
    j["status"] = std::string(appstate::connStatusName(state_->connection().status()));
    j["server"] = state_->connection().activeName() ? Json(str(*state_->connection().activeName())) : Json(nullptr);
    j["since"] = state_->connection().connectedAt() ? Json(state_->connection().connectedAt()->toSecsSinceEpoch())
                                                    : Json(nullptr);
    j["up"] = on ? state_->connection().sessionUp() : 0;
    j["down"] = on ? state_->connection().sessionDown() : 0;
    j["engine"] = state_->connection().coreVersion() ? Json(*state_->connection().coreVersion()) : Json(nullptr);
    out_ << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return kExitOk;
  }
  out_ << "status: " << appstate::connStatusName(state_->connection().status()) << "\n";
  if (on) {
    out_ << "server: "
         << (state_->connection().activeName() ? name(str(*state_->connection().activeName()))
                                               : std::string("(unknown)"))
         << "\n";
    if (state_->connection().connectedAt()) {
      out_ << "since: " << str(state_->connection().connectedAt()->toString("yyyy-MM-dd HH:mm:ss")) << " ("
           << appcore::duration(std::chrono::milliseconds(state_->connection().connectedAt()->msecsTo(now))) << ")\n";
    }
    out_ << "traffic: up " << appcore::bytes("en", state_->connection().sessionUp()) << ", down "
         << appcore::bytes("en", state_->connection().sessionDown()) << "\n";
  }
  if (state_->connection().coreVersion()) out_ << "engine: " << *state_->connection().coreVersion() << "\n";
  return kExitOk;
}

int Session::connect(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage("connect takes at most one server name (or auto)");
  if (state_->connection().daemonMissing()) return daemonDown();
  const auto list = state_->serverList().servers();
  if (list.empty()) return fail("no servers: add some with 'korvidctl add' or 'korvidctl import'");
  if (!args.empty()) {
    const std::string wanted = args[0] == "auto" ? "" : args[0];
    if (!wanted.empty() && std::none_of(list.begin(), list.end(), [&](const auto& p) { return p.name == wanted; })) {
      return fail("no server named \"" + name(wanted) + "\" (see 'korvidctl servers')");
    }
    // While connected, choosing reconnects by itself.
    const bool wasOn = state_->connection().status() == ConnStatus::on;
    await(state_->serverList().select(QString::fromStdString(wanted)));
    if (!wasOn) await(state_->connection().connect());
  } else if (state_->connection().status() == ConnStatus::on) {
    out_ << "already connected to "
         << name(state_->connection().activeName() ? str(*state_->connection().activeName()) : "?") << "\n";
    return kExitOk;
  } else {
    await(state_->connection().connect());
  }
  if (state_->connection().status() == ConnStatus::on && !state_->connection().stalled() &&
      !state_->connection().lastError()) {
    out_ << "connected to " << name(str(state_->connection().activeName().value_or(""))) << "\n";
    return kExitOk;
  }
  if (state_->connection().daemonMissing()) return daemonDown();
  if (state_->connection().stalled()) return fail("no server answered; the previous tunnel stays up");
  if (state_->connection().lastError() == "no_servers")
    return fail("no server answered; try 'korvidctl probe' for details");
  return fail("connection failed: " + printable(state_->connection().lastError().value_or("unknown error")));
}

int Session::disconnect() {
  await(state_->connection().disconnect());
  if (state_->connection().daemonMissing()) return daemonDown();
  out_ << "disconnected\n";
  return kExitOk;
}

int Session::servers(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a != "--json") return usage("unknown option for servers: " + a);
    json = true;
  }
  const Json pings = loadPings();
  const auto subList = state_->serverList().subscriptionServers();
  const auto list = state_->serverList().servers();
  const QString selected = state_->settings().selected();
  const QStringList favourites = state_->settings().favorites();
  const std::optional<std::string> active =
      state_->connection().status() == ConnStatus::on && state_->connection().activeName()
          ? std::optional(str(*state_->connection().activeName()))
          : std::nullopt;
  if (json) {
    Json arr = Json::array();
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& p = list[i];
      auto e = appstate::endpointOf(p);
      Json item = Json::object();
      item["name"] = p.name;
      item["source"] = i < subList.size() ? "subscription" : "manual";
      item["address"] = e ? Json(e->address + ":" + std::to_string(e->port)) : Json(nullptr);
      item["selected"] = selected.toStdString() == p.name;
      item["favorite"] = favourites.contains(QString::fromStdString(p.name));
      item["active"] = active == p.name;
      auto it = pings.find(p.name);
      item["probe"] = it != pings.end() ? *it : Json(nullptr);
      arr.push_back(std::move(item));
    }
    out_ << arr.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return kExitOk;
  }
  if (list.empty()) {
    out_ << "no servers: add some with 'korvidctl add' or 'korvidctl import'\n";
    return kExitOk;
  }
  std::vector<std::array<std::string, 5>> rows{{"", "NAME", "SOURCE", "ADDRESS", "LATENCY"}};
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& p = list[i];
    auto e = appstate::endpointOf(p);
    std::string mark;
    mark += active == p.name ? "*" : " ";
    mark += selected.toStdString() == p.name ? ">" : " ";
    mark += favourites.contains(QString::fromStdString(p.name)) ? "+" : " ";
    rows.push_back({mark, name(p.name), i < subList.size() ? "subscription" : "manual",
                    e ? name(e->address + ":" + std::to_string(e->port)) : "", name(latency(pings, p.name))});
  }
  std::array<size_t, 5> w{};
  for (const auto& r : rows) {
    for (size_t c = 0; c < 5; ++c) w[c] = std::max(w[c], width(r[c]));
  }
  for (const auto& r : rows) {
    std::string line;
    for (size_t c = 0; c < 5; ++c) {
      line += r[c];
      if (c + 1 < 5) line += std::string(w[c] - width(r[c]) + 2, ' ');
    }
    while (line.ends_with(' ')) line.pop_back();
    out_ << line << "\n";
  }
  out_ << list.size() << " servers (* connected, > chosen, + favourite)\n";
  return kExitOk;
}

int Session::probe() {
  if (state_->serverList().servers().empty()) return fail("no servers to measure");
  await(state_->serverList().probeServers());
  if (state_->connection().daemonMissing()) return daemonDown();
  if (state_->serverList().pings().empty() && state_->connection().lastError())
    return fail(printable(*state_->connection().lastError()));
  savePings(state_->serverList().pings());
  for (const auto& [n, r] : state_->serverList().pings()) {
    out_ << name(n) << ": ";
    if (r.ok) {
      out_ << r.ttfbMs << " ms";
      if (r.bytes > 0 && r.ms > 0) out_ << ", " << appcore::speed("en", double(r.bytes) * 1000.0 / double(r.ms));
    } else {
      out_ << "failed (" << printable(r.error) << ")";
    }
    out_ << "\n";
  }
  auto best = appstate::pickBest(state_->serverList().pings(), state_->settings().favorites());
  if (best) out_ << "best: " << name(*best) << "\n";
  return kExitOk;
}

int Session::import(const std::vector<std::string>& args) {
  bool yes = false;
  std::optional<std::string> text;
  for (const auto& a : args) {
    if (a == "--yes" || a == "-y") {
      yes = true;
    } else if (!text) {
      text = a;
    } else {
      return usage("import takes one address");
    }
  }
  if (!text) return usage("import needs a subscription address");
  if (*text == "-") {
    // The address carries the subscription's secret token, which a command line would show to
    // every user of the machine.
    std::string line;
    std::getline(in_, line);
    text = std::string(appcore::trim(line));
    if (text->empty()) return fail("no subscription address on standard input");
  }
  auto uri = appstate::parseImportLink(*text);
  if (!uri) return fail("not a subscription address (an https:// link is needed)");
  const bool replacing = state_->serverList().subUrl() && *state_->serverList().subUrl() != *uri;
  if (!yes && !appstate::isTrusted(*uri)) {
    return fail("this link points to " + printable(str(uri->host().toLower())) +
                ", not to the KorvidVPN site; run again with --yes to add it anyway");
  }
  if (!yes && replacing) return fail("a subscription is already added; run again with --yes to replace it");
  auto error = await(state_->serverList().importLink(*uri));
  if (error) {
    err_ << "korvidctl: " << appcore::subErrorText("en", *error) << "\n";
    return kExitSubError;
  }
  out_ << "subscription imported: " << state_->serverList().subscriptionServers().size() << " servers\n";
  return kExitOk;
}

int Session::add(const std::vector<std::string>& args) {
  if (args.empty()) return usage("add needs share links (or - to read them from standard input)");
  std::string text;
  for (const auto& a : args) {
    if (a == "-") {
      text += std::string(std::istreambuf_iterator<char>(in_), std::istreambuf_iterator<char>()) + "\n";
    } else if (auto link = appstate::parseServerDeepLink(a)) {
      text += *link + "\n";
    } else {
      text += a + "\n";
    }
  }
  text = appcore::sanitizeUtf8(text);
  if (appcore::profilesFromLinks(text).empty()) return fail("no usable share link found");
  const int added = await(state_->serverList().addLinks(text));
  out_ << "servers added: " << added << "\n";
  return kExitOk;
}

int Session::remove(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("remove takes one server name");
  for (const auto& p : state_->serverList().manualServers()) {
    if (p.name == args[0]) {
      await(state_->serverList().removeManual(p));
      out_ << "removed " << name(p.name) << "\n";
      return kExitOk;
    }
  }
  for (const auto& p : state_->serverList().subscriptionServers()) {
    if (p.name == args[0]) return fail("\"" + name(p.name) + "\" comes from the subscription and cannot be removed");
  }
  return fail("no added server named \"" + name(args[0]) + "\"");
}

int Session::refresh() {
  if (!state_->serverList().subUrl()) return fail("no subscription; add one with 'korvidctl import URL'");
  await(state_->serverList().refresh());
  if (state_->serverList().subError()) {
    err_ << "korvidctl: " << appcore::subErrorText("en", *state_->serverList().subError()) << "\n";
    return kExitSubError;
  }
  out_ << "subscription refreshed: " << state_->serverList().subscriptionServers().size() << " servers\n";
  return kExitOk;
}

int Session::speedtest() {
  if (state_->connection().daemonMissing()) return daemonDown();
  if (state_->connection().status() != ConnStatus::on) return fail("not connected");
  if (!state_->connection().activeProfile()) return fail("the connected server is no longer listed");
  await(state_->diagnostics().runSpeedTest());
  if (!state_->diagnostics().speedMbps()) return fail("speed test failed");
  out_ << "download: " << std::fixed << std::setprecision(1) << *state_->diagnostics().speedMbps() << " Mbit/s\n";
  return kExitOk;
}

int Session::login(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage("login takes one e-mail address; the password is asked for");
  std::string email;
  if (!args.empty()) {
    email = args[0];
  } else {
    if (&in_ == &std::cin && ::isatty(STDIN_FILENO)) err_ << "E-mail: " << std::flush;
    if (!std::getline(in_, email)) return fail("no e-mail address given");
  }
  if (appcore::trim(email).empty()) return fail("no e-mail address given");
  auto password = env_.readSecret ? env_.readSecret("Password: ") : readPassword("Password: ", in_, err_);
  if (!password || password->empty()) return fail("no password given");
  auto error = await(state_->accountSession().loginEmail(email, *password));
  if (error) return fail("sign-in failed: " + printable(*error));
  out_ << "signed in as " << printable(appcore::trim(email)) << "\n";
  return kExitOk;
}

int Session::logout() {
  if (!state_->accountSession().session()) {
    out_ << "not signed in\n";
    return kExitOk;
  }
  await(state_->accountSession().logout());
  out_ << "signed out\n";
  return kExitOk;
}

int Session::account() {
  if (!state_->accountSession().session()) return fail("not signed in; use 'korvidctl login'");
  await(state_->accountSession().refreshAccount());
  if (!state_->accountSession().session()) return fail("the session has expired; sign in again with 'korvidctl login'");
  if (!state_->accountSession().account()) return fail("the account service could not be reached");
  const auto& a = *state_->accountSession().account();
  if (a.name) out_ << "name: " << printable(*a.name) << "\n";
  if (a.email) out_ << "email: " << printable(*a.email) << "\n";
  if (a.telegramId) out_ << "telegram: linked\n";
  out_ << "subscription: " << (a.subActive ? "active" : "inactive") << "\n";
  if (a.expiryDate) out_ << "expires: " << printable(*a.expiryDate) << "\n";
  if (a.traffic) out_ << "traffic: " << printable(*a.traffic) << "\n";
  out_ << "devices: " << a.deviceLimit << "\n";
  if (!a.trialUsed && !a.subActive) out_ << "trial: available\n";
  if (state_->accountSession().foreignSub()) out_ << "note: the VPN uses a subscription of another account\n";
  return kExitOk;
}

}  // namespace

bool isStateCommand(std::string_view command) {
  return std::find(kCommands.begin(), kCommands.end(), command) != kCommands.end() || command == "--socket" ||
         command.starts_with("--socket=");
}

std::string_view stateUsage() {
  return kStateUsage;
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
  try {
    Session session(std::move(env), in, out, err);
    return session.run(rest);
  } catch (const appservices::TunnelError& e) {
    err << "korvidctl: korvidd: " << printable(e.message) << "\n";
    return e.serviceDown ? kExitDaemonDown : kExitFailure;
  } catch (const std::exception& e) {
    err << "korvidctl: " << printable(e.what()) << "\n";
    return kExitFailure;
  }
}

}  // namespace korvid::cli
