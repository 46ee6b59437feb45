// The update check, the speed test and the diagnostics report.
#include "korvid/appstate/diagnostics.h"

#include "korvid/appcore/diag.h"
#include "korvid/appcore/update.h"

namespace korvid::appstate {

using appservices::ApiError;
using appservices::TunnelError;

Diagnostics::Diagnostics(appservices::AccountApi& api, appservices::Tunnel& tunnel, const AppStateOptions& options,
                         Wiring wiring, QObject* parent)
    : QObject(parent), api_(api), tunnel_(tunnel), options_(options), wiring_(std::move(wiring)) {}

Diagnostics::~Diagnostics() = default;

void Diagnostics::notify(unsigned parts) {
  if (parts & updatePart) emit updateChanged();
  if (parts & speedPart) emit speedChanged();
  if (parts & diagPart) emit diagChanged();
  emit changed();
}

void Diagnostics::dropSpeedResult(bool failureToo) {
  speedMbps_.reset();
  if (failureToo) speedFailed_ = false;
  emit speedChanged();
}

// ---- update check ----

QCoro::Task<> Diagnostics::checkUpdate() {
  auto os = appcore::updateOsFor();
  if (!os) co_return;
  appcore::Json document;
  try {
    document = co_await api_.appVersions();
  } catch (const ApiError&) {
    co_return;
  }
  updateVersion_ = appcore::offeredUpdate(document, *os, options_.appVersion);
  notify(updatePart);
}

// ---- speed test ----

QCoro::Task<> Diagnostics::runSpeedTest() {
  auto profile = wiring_.activeProfile();
  if (!profile || speedTesting_) co_return;
  speedTesting_ = true;
  speedMbps_.reset();
  speedFailed_ = false;
  notify(speedPart);
  bool passOn = false;
  std::exception_ptr failure;
  try {
    speedMbps_ = co_await speedTest(tunnel_, std::move(*profile), options_.speedOrigin);
    speedFailed_ = !speedMbps_;
  } catch (const TunnelError&) {
    speedFailed_ = true;
  } catch (...) {
    passOn = true;
    failure = std::current_exception();
  }
  speedTesting_ = false;
  notify(speedPart);
  if (passOn) std::rethrow_exception(failure);
}

// ---- diagnostics ----

QCoro::Task<> Diagnostics::runDiagnostics() {
  if (diagRunning_) co_return;
  diagRunning_ = true;
  diagResults_.clear();
  notify(diagPart);
  std::exception_ptr failure;
  try {
    ResultCallback onResult = [this](const std::string& name, const ProbeResult& r) {
      diagResults_.put(name, r);
      notify(diagPart);
    };
    co_await probeAll(tunnel_, wiring_.servers(), onResult, PingMethod::get, options_.speedOrigin);
  } catch (const TunnelError& e) {
    wiring_.showError(e.message);
  } catch (...) {
    failure = std::current_exception();
  }
  diagRunning_ = false;
  notify(diagPart);
  if (failure) std::rethrow_exception(failure);
}

appcore::Json Diagnostics::diagReport() const {
  auto summary = appcore::deviceSummary(options_.appVersion, options_.device, options_.platformVersion);
  return appcore::buildReport(summary.appVersion, wiring_.coreVersion(), summary.osVersion, diagResults_.entries());
}

bool Diagnostics::canSendReport() const {
  std::optional<std::string> uri;
  if (auto subUrl = wiring_.subUrl()) uri = subUrl->toString().toStdString();
  return appcore::subToken(uri, siteHostOf(options_)).has_value() && !diagResults_.empty();
}

QCoro::Task<std::optional<std::string>> Diagnostics::sendReport() {
  std::optional<std::string> uri;
  if (auto subUrl = wiring_.subUrl()) uri = subUrl->toString().toStdString();
  auto token = appcore::subToken(uri, siteHostOf(options_));
  if (!token) co_return std::string("no subscription");
  try {
    co_await api_.sendDiag(*token, diagReport());
  } catch (const ApiError& e) {
    co_return e.message;
  }
  co_return std::nullopt;
}

}  // namespace korvid::appstate
