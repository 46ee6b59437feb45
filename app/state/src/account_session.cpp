// Account flows: e-mail and Telegram sign-in, registration, the trial and the account refresh.
#include "korvid/appstate/account_session.h"

#include "korvid/appcore/text.h"

namespace korvid::appstate {

using appservices::ApiError;
using namespace std::chrono_literals;

namespace {

std::string trimmed(const std::string& text) {
  return std::string(appcore::trim(text));
}

}  // namespace

AccountSession::AccountSession(appservices::AccountApi& api, appservices::SubStore& store, Clock& clock,
                               const AppStateOptions& options, Wiring wiring, QObject* parent)
    : QObject(parent), api_(api), store_(store), clock_(clock), options_(options), wiring_(std::move(wiring)) {}

AccountSession::~AccountSession() = default;

// The parts are bits that can be combined, and changed() goes out whatever they are. So notify(0)
// reports a change that belongs to no part, as after wiring_.showError.
void AccountSession::notify(unsigned parts) {
  if (parts & accountPart) emit accountChanged();
  if (parts & busyPart) emit busyChanged();
  if (parts & telegramPart) emit telegramChanged();
  emit changed();
}

QCoro::Task<> AccountSession::restore() {
  // Only the stored token is read here. The account itself stays unset until refreshAccount has
  // asked the service.
  if (auto s = co_await store_.session()) session_ = s->toStdString();
  emit accountChanged();
}

// Returns nullopt on success and the message of an ApiError otherwise. The action is taken by
// reference, so the caller has to keep it alive until this call has finished.
QCoro::Task<std::optional<std::string>> AccountSession::accountCall(const AccountAction& action) {
  accountBusy_ = true;
  notify(busyPart);
  std::optional<std::string> message;
  // Any other exception is held here and rethrown at the end, so that the busy flag is lowered and
  // the signals go out first.
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (const ApiError& e) {
    message = e.message;
  } catch (...) {
    failure = std::current_exception();
  }
  accountBusy_ = false;
  // The account part is announced after a failure too, because an action can change the session
  // before it throws.
  notify(busyPart | accountPart);
  if (failure) std::rethrow_exception(failure);
  co_return message;
}

// The actions run by accountCall are member coroutines behind plain lambdas: a capturing
// lambda that is itself a coroutine keeps its captures in the closure, which its caller may
// destroy while the coroutine is still finishing.
QCoro::Task<> AccountSession::loginAction(std::string email, std::string password) {
  // The address is trimmed, but the password goes out exactly as typed, since spaces may belong to
  // it.
  std::string token = co_await api_.login(trimmed(email), password);
  co_await afterLogin(std::move(token));
}

QCoro::Task<> AccountSession::registerAction(std::string email, std::string password, std::string name,
                                             appservices::RegisterResult* answer) {
  *answer = co_await api_.registerAccount(trimmed(email), password, trimmed(name));
  // An answer that carries a session signs the user in at once. Without one, registration ends
  // here and confirmAction can finish it with the code.
  if (answer->session) co_await afterLogin(*answer->session);
}

QCoro::Task<> AccountSession::confirmAction(std::string email, std::string code, std::string password,
                                            std::string name) {
  // Spaces pasted around the code are dropped, so " 1234 " is sent as "1234".
  std::string token = co_await api_.confirm(trimmed(email), trimmed(code), password, trimmed(name));
  co_await afterLogin(std::move(token));
}

QCoro::Task<> AccountSession::trialAction(std::string token) {
  // If the service refuses the trial, the exception skips the refresh and reaches accountCall,
  // which turns it into the message.
  co_await api_.trial(token);
  co_await refreshAccount();
}

QCoro::Task<std::optional<std::string>> AccountSession::loginEmail(std::string email, std::string password) {
  // Named locals rather than temporaries inside the co_await expression: g++ 12 destroys such
  // temporaries twice.
  AccountAction action = [this, email, password] { return loginAction(email, password); };
  auto result = co_await accountCall(action);
  co_return result;
}

QCoro::Task<std::optional<std::string>> AccountSession::registerAccount(std::string email, std::string password,
                                                                        std::string name) {
  // The action writes its answer through a pointer to this local. That holds because the local
  // lives in this coroutine's frame, which waits for accountCall to finish.
  appservices::RegisterResult answer;
  AccountAction action = [this, email, password, name, a = &answer] {
    return registerAction(email, password, name, a);
  };
  auto error = co_await accountCall(action);
  if (error) co_return error;
  // An engaged result without an error tells the caller that a code was sent; nullopt is left for
  // an answer that needs no code.
  if (answer.codeSent) co_return std::string();
  co_return std::nullopt;
}

QCoro::Task<std::optional<std::string>> AccountSession::confirmCode(std::string email, std::string code,
                                                                    std::string password, std::string name) {
  AccountAction action = [this, email, code, password, name] { return confirmAction(email, code, password, name); };
  auto result = co_await accountCall(action);
  co_return result;
}

QCoro::Task<> AccountSession::afterLogin(std::string token) {
  // The token is set before the first wait because refreshAccount returns at once without it. It
  // is also saved before the refresh, so a refresh that fails for another reason than a 401 leaves
  // the user signed in.
  session_ = token;
  co_await store_.saveSession(QString::fromStdString(token));
  co_await refreshAccount();
}

// An ApiError does not reach the caller: a 401 ends the session, and other codes leave the
// previous account data in place.
QCoro::Task<> AccountSession::refreshAccount() {
  if (!session_) co_return;
  // The account's subscription is taken only as long as the user has not removed or replaced the
  // app's subscription since this refresh began.
  const uint64_t epoch = wiring_.subEpoch();
  // Both results are noted inside the try block and acted on after it, since a catch handler may
  // not contain co_await. If the epoch was 7 at the start and is 8 after the fetch, the address
  // found is not imported.
  std::optional<QUrl> toImport;
  bool unauthorized = false;
  try {
    appservices::Account fetched = co_await api_.me(*session_);
    account_ = fetched;
    if (fetched.subUrl) {
      QUrl uri(QString::fromStdString(*fetched.subUrl), QUrl::StrictMode);
      const QString text = QString::fromStdString(*fetched.subUrl);
      const std::optional<QUrl> subUrl = wiring_.subUrl();
      // The service's text may be in readable or percent-encoded form, so both are compared: "é"
      // in a path may also arrive as "%C3%A9". Matching just one form would import the same
      // subscription again.
      const bool same = subUrl && (subUrl->toString() == text || QString::fromUtf8(subUrl->toEncoded()) == text);
      // A relative text such as "sub/1" is a valid QUrl, so the scheme is checked separately.
      if (uri.isValid() && !uri.scheme().isEmpty() && !same) toImport = uri;
    }
  } catch (const ApiError& e) {
    unauthorized = e.code == 401;
  }
  // The import's own outcome shows through the subscription state.
  if (toImport && epoch == wiring_.subEpoch()) co_await wiring_.importSince(*toImport, epoch);
  if (unauthorized) co_await dropSession();
  notify(accountPart);
}

QCoro::Task<std::optional<std::string>> AccountSession::activateTrial() {
  if (!session_) co_return std::string("not signed in");
  // The token is copied into the action, which therefore does not depend on session_ staying set
  // while it runs.
  AccountAction action = [this, token = *session_] { return trialAction(token); };
  auto result = co_await accountCall(action);
  co_return result;
}

// Without a session the result is a silent nullopt; after an ApiError it is also nullopt, but the
// message has been shown.
QCoro::Task<std::optional<std::string>> AccountSession::bindTelegramUrl() {
  if (!session_) co_return std::nullopt;
  std::optional<std::string> url;
  try {
    url = co_await api_.bindTelegramUrl(*session_);
  } catch (const ApiError& e) {
    wiring_.showError(e.message);
    notify(0);
  }
  co_return url;
}

QCoro::Task<std::optional<std::string>> AccountSession::startTelegramLogin() {
  // An earlier wait is ended first, so its timer does not go on asking about the old token.
  cancelTelegramLogin();
  std::optional<std::string> token;
  try {
    token = co_await api_.newLinkToken();
  } catch (const ApiError& e) {
    wiring_.showError(e.message);
    notify(0);
    co_return std::nullopt;
  }
  tgWaiting_ = true;
  notify(telegramPart);
  const QDateTime deadline = clock_.now().addSecs(180);
  // With a tick every 4 s and a limit of 180 s, the 45th tick falls on the deadline and still
  // asks, because the comparison is strict; the next one gives up. The closure holds copies, as
  // this coroutine has ended by the time it runs.
  tgTimer_ = clock_.start(4s, true, [this, t = *token, deadline] { detach(tgTick(t, deadline), options_.onError); });
  co_return token;
}

// The parameters are taken by value because cancelTelegramLogin destroys the timer, and with it
// the closure that held them, while this coroutine may still be running.
QCoro::Task<> AccountSession::tgTick(std::string token, QDateTime deadline) {
  if (clock_.now() > deadline) {
    cancelTelegramLogin();
    co_return;
  }
  std::optional<std::string> confirmed;
  try {
    confirmed = co_await api_.checkLink(token);
  } catch (const ApiError&) {
    co_return;  // asked again on the next tick
  }
  // Ticks overlap when the service is slow, and the user may have cancelled meanwhile:
  // the session is taken only while this sign-in still waits, and only once.
  if (confirmed && tgWaiting_) {
    // Cancelling before the wait below lowers tgWaiting_, so an overlapping tick that is confirmed
    // later finds it false and does not sign in again.
    cancelTelegramLogin();
    co_await afterLogin(*confirmed);
  }
}

// May be called at any time; the signal goes out only if a sign-in was waiting.
void AccountSession::cancelTelegramLogin() {
  tgTimer_.reset();
  if (tgWaiting_) {
    tgWaiting_ = false;
    notify(telegramPart);
  }
}

QCoro::Task<> AccountSession::logout() {
  if (session_) {
    try {
      co_await api_.logout(*session_);
    } catch (const ApiError&) {
      // Signed out locally all the same.
    }
  }
  co_await dropSession();
  notify(accountPart);
}

QCoro::Task<> AccountSession::dropSession() {
  // Memory is cleared before the store is awaited, so code that runs meanwhile already sees the
  // user signed out. Announcing the change is left to the callers.
  session_.reset();
  account_.reset();
  co_await store_.saveSession(std::nullopt);
}

// True when the active subscription in use is not the account's own. An account without a
// subscription address makes any active one foreign.
bool AccountSession::foreignSub() const {
  const std::optional<QUrl> subUrl = wiring_.subUrl();
  if (!account_ || !subUrl || !wiring_.subActive()) return false;
  if (!account_->subUrl) return true;
  const QString text = QString::fromStdString(*account_->subUrl);
  return subUrl->toString() != text && QString::fromUtf8(subUrl->toEncoded()) != text;
}

}  // namespace korvid::appstate
