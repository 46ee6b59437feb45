#pragma once

#include <QUrl>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvid/appcore/device.h"
#include "korvid/appservices/account_api.h"
#include "korvid/appservices/fetch.h"
#include "korvid/appstate/clock.h"
#include "korvid/appstate/select.h"

namespace korvid::appstate {

/// Everything the state talks to besides the daemon, the preferences and the secrets.
struct AppStateOptions {
  /// The account service; empty means https://<site host>.
  QUrl siteBase;
  /// Host whose subscriptions are the service's own (report token); empty means the site host.
  std::string siteHost;
  /// The speed-test download service that the daemon fetches through a server.
  std::string speedOrigin = std::string(speedTestOrigin());
  /// Account calls and subscription downloads (tests trust a private CA here).
  appservices::HttpOptions http;
  appservices::FetchOptions fetch;
  /// Time and timers; the system clock when empty.
  std::shared_ptr<Clock> clock;
  /// The app's own version, sent in headers and compared by the update check.
  std::string appVersion = std::string(appcore::appVersion());
  appcore::DeviceFiles device;
  std::optional<std::string> platformVersion;
  /// `init` starts a subscription and an account refresh in the background. A one-shot
  /// client that exits right after its command turns this off.
  bool refreshOnInit = true;
  /// Receives failures of operations nobody waits for (timer ticks, background refreshes).
  std::function<void(std::exception_ptr)> onError;
};

/// The service's own site: the host whose subscriptions are taken without a warning.
std::string siteHostOf(const AppStateOptions& options);

/// Runs an operation nobody waits for; its failure goes to `onError`, or to the log without one.
void detach(QCoro::Task<> task, const std::function<void(std::exception_ptr)>& onError);

}  // namespace korvid::appstate
