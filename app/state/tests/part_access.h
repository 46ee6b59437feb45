#pragma once

// The tests' way into a part's private state: setting up a situation that no operation reaches
// quickly (a failure count, a result already shown) and stopping the timers of a state about to go.

#include "korvid/appstate/app_state.h"

namespace korvid::test {

struct PartAccess {
  static int64_t& healthFailures(appstate::Connection& c) { return c.healthFailures_; }
  static appstate::Timer* statsTimer(const appstate::Connection& c) { return c.statsTimer_.get(); }
  static std::optional<double>& speedMbps(appstate::Diagnostics& d) { return d.speedMbps_; }
  static std::optional<std::string>& updateVersion(appstate::Diagnostics& d) { return d.updateVersion_; }
  static std::optional<appcore::Subscription>& sub(appstate::ServerList& l) { return l.sub_; }
  static std::optional<QUrl>& subUrl(appstate::ServerList& l) { return l.subUrl_; }
  static appstate::Timer* refreshTimer(const appstate::ServerList& l) { return l.refreshTimer_.get(); }
  static std::optional<QDateTime>& fetchedAt(appstate::ServerList& l) { return l.fetchedAt_; }
  static std::optional<appcore::SubError>& subError(appstate::ServerList& l) { return l.subError_; }
  static std::optional<std::string>& session(appstate::AccountSession& a) { return a.session_; }
  static std::optional<appservices::Account>& account(appstate::AccountSession& a) { return a.account_; }
  static bool& stalled(appstate::Connection& c) { return c.stalled_; }
  static bool& speedFailed(appstate::Diagnostics& d) { return d.speedFailed_; }
  static QCoro::Task<> dropSession(appstate::AccountSession& a) { return a.dropSession(); }

  /// Tells every listener of every part that everything may have changed, as after a poke above.
  static void announce(appstate::AppState& state) {
    auto& c = state.connection();
    emit c.statusChanged();
    emit c.trafficChanged();
    emit c.exclusionsChanged();
    auto& l = state.serverList();
    emit l.subscriptionChanged();
    emit l.serversChanged();
    emit l.pingsChanged();
    emit l.choiceChanged();
    auto& a = state.accountSession();
    emit a.accountChanged();
    emit a.busyChanged();
    emit a.telegramChanged();
    auto& d = state.diagnostics();
    emit d.updateChanged();
    emit d.speedChanged();
    emit d.diagChanged();
    emit state.preferencesChanged();
    emit state.changed();
  }

  /// Stops every timer of the state, so that nothing starts while it is taken apart.
  static void stopTimers(appstate::AppState& state) {
    state.connection().cancelTimers();
    state.serverList().refreshTimer_.reset();
    state.accountSession().tgTimer_.reset();
  }
};

}  // namespace korvid::test
