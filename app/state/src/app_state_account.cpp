// Account flows, the update check and diagnostics of the state object.
#include "korvid/appcore/diag.h"
#include "korvid/appcore/text.h"
#include "korvid/appcore/update.h"
#include "korvid/appstate/app_state.h"

namespace korvid::appstate {

using appservices::ApiError;
using appservices::TunnelError;
using namespace std::chrono_literals;

namespace {

std::string trimmed(const std::string& text) { return std::string(appcore::trim(text)); }

}  // namespace

// Runs one account action with accountBusy raised around it. An ApiError becomes the returned
// message, nullopt means success, and any other exception reaches the caller.
QCoro::Task<std::optional<std::string>> AppState::_accountCall(const AccountAction& action) {
  accountBusy = true;
  notify();
  std::optional<std::string> message;
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (const ApiError& e) {
    message = e.message;
  } catch (...) {
    // Kept rather than thrown on at once, so that accountBusy is lowered and listeners are told
    // before the exception leaves.
    failure = std::current_exception();
  }
  accountBusy = false;
  notify();
  if (failure) std::rethrow_exception(failure);
  co_return message;
}

// The actions run by _accountCall are member coroutines behind plain lambdas: a capturing
// lambda that is itself a coroutine keeps its captures in the closure, which its caller may
// destroy while the coroutine is still finishing.
QCoro::Task<> AppState::loginAction(std::string email, std::string password) {
  // Only the email is trimmed; the password goes out exactly as typed. If login throws,
  // _afterLogin is not reached and the current session stays.
  std::string token = co_await api.login(trimmed(email), password);
  co_await _afterLogin(std::move(token));
}

// answer points at a local of registerAccount, which stays suspended in _accountCall until this
// coroutine ends, so the pointer remains valid.
QCoro::Task<> AppState::registerAction(std::string email, std::string password, std::string name,
                                       appservices::RegisterResult* answer) {
  *answer = co_await api.registerAccount(trimmed(email), password, trimmed(name));
  if (answer->session) co_await _afterLogin(*answer->session);
}

QCoro::Task<> AppState::confirmAction(std::string email, std::string code, std::string password, std::string name) {
  std::string token = co_await api.confirm(trimmed(email), trimmed(code), password, trimmed(name));
  co_await _afterLogin(std::move(token));
}

QCoro::Task<> AppState::trialAction(std::string token) {
  co_await api.trial(token);
  co_await refreshAccount();
}

QCoro::Task<std::optional<std::string>> AppState::loginEmail(std::string email, std::string password) {
  // Named locals rather than temporaries inside the co_await expression: g++ 12 destroys such
  // temporaries twice.
  AccountAction action = [this, email, password] { return loginAction(email, password); };
  auto result = co_await _accountCall(action);
  co_return result;
}

// Three outcomes: a failure returns its message, an empty string means a code was sent and
// confirmCode has to follow, and nullopt means there is nothing more to do.
QCoro::Task<std::optional<std::string>> AppState::registerAccount(std::string email, std::string password,
                                                                   std::string name) {
  appservices::RegisterResult answer;
  AccountAction action = [this, email, password, name, a = &answer] {
    return registerAction(email, password, name, a);
  };
  auto error = co_await _accountCall(action);
  if (error) co_return error;
  if (answer.codeSent) co_return std::string();
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> AppState::confirmCode(std::string email, std::string code,
                                                               std::string password, std::string name) {
  AccountAction action = [this, email, code, password, name] { return confirmAction(email, code, password, name); };
  auto result = co_await _accountCall(action);
  co_return result;
}

// The order matters: refreshAccount returns at once without a session. The token is stored before
// the account is fetched, so an ApiError other than 401 there still leaves the user signed in.
QCoro::Task<> AppState::_afterLogin(std::string token) {
  session = token;
  co_await store.saveSession(QString::fromStdString(token));
  co_await refreshAccount();
}

QCoro::Task<> AppState::refreshAccount() {
  if (!session) co_return;
  // The account's subscription is taken only as long as the user has not removed or replaced the
  // app's subscription since this refresh began.
  const uint64_t epoch = subEpoch_;
  std::optional<QUrl> toImport;
  bool unauthorized = false;
  try {
    appservices::Account fetched = co_await api.me(*session);
    account = fetched;
    if (fetched.subUrl) {
      QUrl uri(QString::fromStdString(*fetched.subUrl), QUrl::StrictMode);
      const QString text = QString::fromStdString(*fetched.subUrl);
      // The address may arrive in readable or in percent-encoded form, so both spellings are
      // compared: a path "/é" matches through toString, "/%C3%A9" through toEncoded. Without this
      // the same subscription would be imported again at each refresh.
      const bool same = subUrl && (subUrl->toString() == text || QString::fromUtf8(subUrl->toEncoded()) == text);
      if (uri.isValid() && !uri.scheme().isEmpty() && !same) toImport = uri;
    }
  } catch (const ApiError& e) {
    // C++ allows no co_await inside a catch handler, so the 401 is only noted here and the session
    // is dropped below. Other API errors keep the session and the last known account.
    unauthorized = e.code == 401;
  }
  // The import's own outcome shows through the subscription state.
  if (toImport && epoch == subEpoch_) co_await importFor(*toImport, epoch);
  if (unauthorized) co_await _dropSession();
  notify();
}

QCoro::Task<std::optional<std::string>> AppState::activateTrial() {
  if (!session) co_return std::string("not signed in");
  AccountAction action = [this, token = *session] { return trialAction(token); };
  auto result = co_await _accountCall(action);
  co_return result;
}

// Returns nullopt both when signed out and when the request fails; only the failure sets
// lastError.
QCoro::Task<std::optional<std::string>> AppState::bindTelegramUrl() {
  if (!session) co_return std::nullopt;
  std::optional<std::string> url;
  try {
    url = co_await api.bindTelegramUrl(*session);
  } catch (const ApiError& e) {
    lastError = e.message;
    notify();
  }
  co_return url;
}

QCoro::Task<std::optional<std::string>> AppState::startTelegramLogin() {
  // Ends an earlier wait first, so its timer does not go on polling with the old token.
  cancelTelegramLogin();
  std::optional<std::string> token;
  try {
    token = co_await api.newLinkToken();
  } catch (const ApiError& e) {
    lastError = e.message;
    notify();
    co_return std::nullopt;
  }
  tgWaiting = true;
  notify();
  // Polling every 4 seconds for 180 seconds gives about 45 checks; the first tick after the
  // deadline ends the wait.
  const QDateTime deadline = clock_->now().addSecs(180);
  tgTimer = clock_->start(4s, true, [this, t = *token, deadline] { detach(tgTick(t, deadline)); });
  co_return token;
}

// The parameters are taken by value because cancelTelegramLogin destroys the timer, and with it
// the lambda holding the token, while this coroutine may still be running.
QCoro::Task<> AppState::tgTick(std::string token, QDateTime deadline) {
  if (clock_->now() > deadline) {
    cancelTelegramLogin();
    co_return;
  }
  std::optional<std::string> confirmed;
  try {
    confirmed = co_await api.checkLink(token);
  } catch (const ApiError&) {
    co_return;  // asked again on the next tick
  }
  // Ticks overlap when the service is slow, and the user may have cancelled meanwhile:
  // the session is taken only while this sign-in still waits, and only once.
  if (confirmed && tgWaiting) {
    // Lowers tgWaiting before the await below, so an overlapping tick that resumes during
    // _afterLogin does not sign in a second time.
    cancelTelegramLogin();
    co_await _afterLogin(*confirmed);
  }
}

// Can be called with no sign-in pending: listeners are told only when a wait really ended.
void AppState::cancelTelegramLogin() {
  tgTimer.reset();
  if (tgWaiting) {
    tgWaiting = false;
    notify();
  }
}

QCoro::Task<> AppState::logout() {
  if (session) {
    try {
      co_await api.logout(*session);
    } catch (const ApiError&) {
      // Signed out locally all the same.
    }
  }
  co_await _dropSession();
  notify();
}

// Memory is cleared before the wait on the store, so code running meanwhile already sees the user
// as signed out. The subscription is left alone, and telling listeners is up to the caller.
QCoro::Task<> AppState::_dropSession() {
  session.reset();
  account.reset();
  co_await store.saveSession(std::nullopt);
}

// True when the active subscription in use is not the one of the signed-in account, which includes
// an account that has none. Both spellings of the address are compared, as in refreshAccount.
bool AppState::foreignSub() const {
  if (!account || !subUrl || !sub || sub->status() != appcore::SubStatus::active) return false;
  if (!account->subUrl) return true;
  const QString text = QString::fromStdString(*account->subUrl);
  return subUrl->toString() != text && QString::fromUtf8(subUrl->toEncoded()) != text;
}

// ---- update check ----

QCoro::Task<> AppState::checkUpdate() {
  auto os = appcore::updateOsFor();
  if (!os) co_return;
  appcore::Json document;
  try {
    document = co_await api.appVersions();
  } catch (const ApiError&) {
    // A failed request leaves updateVersion as it was and notifies no one.
    co_return;
  }
  updateVersion = appcore::offeredUpdate(document, *os, options_.appVersion);
  notify();
}

// ---- diagnostics ----

QCoro::Task<> AppState::runDiagnostics() {
  if (diagRunning) co_return;
  diagRunning = true;
  diagResults.clear();
  notify();
  std::exception_ptr failure;
  try {
    // Each result is stored and announced as it arrives, so those already gathered remain if
    // probeAll throws later. The callback is a named local and so lives in the coroutine frame for
    // the whole run.
    ResultCallback onResult = [this](const std::string& name, const ProbeResult& r) {
      diagResults.put(name, r);
      notify();
    };
    co_await probeAll(*tunnel, servers(), onResult, PingMethod::get, options_.speedOrigin);
  } catch (const TunnelError& e) {
    lastError = e.message;
  } catch (...) {
    failure = std::current_exception();
  }
  diagRunning = false;
  notify();
  if (failure) std::rethrow_exception(failure);
}

// Built from whatever diagResults holds at the moment, which after a failed run may be only part
// of the servers.
appcore::Json AppState::diagReport() const {
  auto summary = appcore::deviceSummary(options_.appVersion, options_.device, options_.platformVersion);
  return appcore::buildReport(summary.appVersion, coreVersion, summary.osVersion, diagResults.entries());
}

// Needs a token found in the subscription address for the site's host, and at least one result.
// sendReport itself tests only for the token.
bool AppState::canSendReport() const {
  std::optional<std::string> uri;
  if (subUrl) uri = subUrl->toString().toStdString();
  return appcore::subToken(uri, siteHost()).has_value() && !diagResults.empty();
}

// nullopt means the report was sent; otherwise the string tells why not.
QCoro::Task<std::optional<std::string>> AppState::sendReport() {
  std::optional<std::string> uri;
  if (subUrl) uri = subUrl->toString().toStdString();
  auto token = appcore::subToken(uri, siteHost());
  if (!token) co_return std::string("no subscription");
  try {
    co_await api.sendDiag(*token, diagReport());
  } catch (const ApiError& e) {
    co_return e.message;
  }
  co_return std::nullopt;
}

}  // namespace korvid::appstate
