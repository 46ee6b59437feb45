// status, connect, disconnect, lockdown and speedtest: the tunnel through the daemon.
#include "session.h"

#include <algorithm>
#include <iomanip>
#include <iostream>

#include "korvid/appcore/format.h"

namespace korvid::cli {

using appcore::Json;
using appstate::ConnStatus;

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
  out_ << "lockdown: " << (state_->connection().lockdown() ? "on" : "off") << "\n";
  return kExitOk;
}

int Session::connect(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage("connect takes at most one server name (or auto)");
  if (args.empty() && !state_->connection().daemonMissing() && !state_->serverList().servers().empty() &&
      state_->connection().status() == ConnStatus::on) {
    out_ << "already connected to "
         << name(state_->connection().activeName() ? str(*state_->connection().activeName()) : "?") << "\n";
    return kExitOk;
  }
  const int code = bringUp(args);
  if (code == kExitOk) out_ << "connected to " << name(str(state_->connection().activeName().value_or(""))) << "\n";
  return code;
}

int Session::bringUp(const std::vector<std::string>& args) {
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
  } else if (state_->connection().status() != ConnStatus::on) {
    await(state_->connection().connect());
  }
  if (state_->connection().status() == ConnStatus::on && !state_->connection().stalled() &&
      !state_->connection().lastError()) {
    return kExitOk;
  }
  if (state_->connection().daemonMissing()) return daemonDown();
  if (state_->connection().stalled()) return fail("no server answered; the previous tunnel stays up");
  if (state_->connection().lastError() == "no_servers")
    return fail("no server answered; try 'korvidctl probe' for details");
  return fail("connection failed: " + printable(state_->connection().lastError().value_or("unknown error")));
}

int Session::disconnect(const std::vector<std::string>&) {
  await(state_->connection().disconnect());
  if (state_->connection().daemonMissing()) return daemonDown();
  out_ << "disconnected\n";
  return kExitOk;
}

int Session::lockdown(const std::vector<std::string>& args) {
  std::optional<bool> on;
  bool allowLan = true;
  for (const auto& a : args) {
    if ((a == "on" || a == "off") && !on) {
      on = a == "on";
    } else if (a == "--no-lan") {
      allowLan = false;
    } else {
      return usage("unknown argument for lockdown: " + printable(a));
    }
  }
  if (!on) return usage("lockdown takes on or off");
  if (state_->connection().daemonMissing()) return daemonDown();
  await(state_->connection().setLockdown(*on, allowLan));
  if (state_->connection().daemonMissing()) return daemonDown();
  if (state_->connection().lastError()) {
    return fail("lockdown failed: " + printable(*state_->connection().lastError()));
  }
  out_ << "lockdown: " << (*on ? allowLan ? "on (the local network allowed)" : "on" : "off") << "\n";
  return kExitOk;
}

int Session::speedtest(const std::vector<std::string>& args) {
  const bool json = !args.empty();  // nothing but --json gets here
  if (state_->connection().daemonMissing()) return daemonDown();
  if (state_->connection().status() != ConnStatus::on) return fail("not connected");
  if (!state_->connection().activeProfile()) return fail("the connected server is no longer listed");
  await(state_->diagnostics().runSpeedTest());
  if (!state_->diagnostics().speedMbps()) return fail("speed test failed");
  if (json) {
    out_ << Json{{"download_mbps", *state_->diagnostics().speedMbps()}}.dump() << "\n";
    return kExitOk;
  }
  out_ << "download: " << std::fixed << std::setprecision(1) << *state_->diagnostics().speedMbps() << " Mbit/s\n";
  return kExitOk;
}

}  // namespace korvid::cli
