#pragma once

#include <QDateTime>
#include <QObject>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvid/appcore/subscription.h"
#include "korvid/appservices/account_api.h"
#include "korvid/appservices/sub_store.h"
#include "korvid/appstate/clock.h"
#include "korvid/appstate/options.h"

namespace korvid::test {
struct PartAccess;
}

namespace korvid::appstate {

/// The user's account on the service: e-mail sign-in and registration, the Telegram sign-in, the
/// trial, the account itself and its refresh, which also takes the account's subscription.
/// Texts: nothing means success; otherwise the message to show.
class AccountSession : public QObject {
  Q_OBJECT

 public:
  /// What the account needs of the server list and the connection, wired by its owner.
  struct Wiring {
    std::function<std::optional<QUrl>()> subUrl;
    /// The app's subscription is there and active.
    std::function<bool()> subActive;
    std::function<uint64_t()> subEpoch;
    /// Imports the account's subscription unless the user replaced or removed theirs since the epoch.
    std::function<QCoro::Task<std::optional<appcore::SubError>>(QUrl, uint64_t epoch)> importSince;
    /// Shows a refusal of the service where the connection's errors show.
    std::function<void(std::string message)> showError;
  };

  AccountSession(appservices::AccountApi& api, appservices::SubStore& store, Clock& clock,
                 const AppStateOptions& options, Wiring wiring, QObject* parent = nullptr);
  ~AccountSession() override;

  /// Reads the saved session (no request).
  QCoro::Task<> restore();

  QCoro::Task<std::optional<std::string>> loginEmail(std::string email, std::string password);
  /// "" when a confirmation code was sent.
  QCoro::Task<std::optional<std::string>> registerAccount(std::string email, std::string password, std::string name);
  QCoro::Task<std::optional<std::string>> confirmCode(std::string email, std::string code, std::string password,
                                                      std::string name);
  QCoro::Task<> refreshAccount();
  QCoro::Task<std::optional<std::string>> activateTrial();
  QCoro::Task<std::optional<std::string>> bindTelegramUrl();
  /// The link token the bot must be opened with, or nothing when the service refused.
  QCoro::Task<std::optional<std::string>> startTelegramLogin();
  void cancelTelegramLogin();
  QCoro::Task<> logout();
  /// The VPN runs on a subscription that is not the signed-in account's.
  bool foreignSub() const;

  const std::optional<std::string>& session() const { return session_; }
  const std::optional<appservices::Account>& account() const { return account_; }
  bool accountBusy() const { return accountBusy_; }
  bool tgWaiting() const { return tgWaiting_; }

 signals:
  /// The session or the account.
  void accountChanged();
  /// An e-mail or trial call starts or ends.
  void busyChanged();
  /// The Telegram sign-in starts or ends waiting.
  void telegramChanged();
  /// Once for every change of this part, after its own signals.
  void changed();

 private:
  friend struct korvid::test::PartAccess;

  enum Change : unsigned { accountPart = 1, busyPart = 2, telegramPart = 4 };
  void notify(unsigned parts);
  using AccountAction = std::function<QCoro::Task<>()>;
  /// Runs an e-mail or trial action with `accountBusy` raised; the action must outlive the call.
  QCoro::Task<std::optional<std::string>> accountCall(const AccountAction& action);
  QCoro::Task<> afterLogin(std::string session);
  QCoro::Task<> dropSession();
  QCoro::Task<> tgTick(std::string token, QDateTime deadline);
  QCoro::Task<> loginAction(std::string email, std::string password);
  QCoro::Task<> registerAction(std::string email, std::string password, std::string name,
                               appservices::RegisterResult* answer);
  QCoro::Task<> confirmAction(std::string email, std::string code, std::string password, std::string name);
  QCoro::Task<> trialAction(std::string token);

  appservices::AccountApi& api_;
  appservices::SubStore& store_;
  Clock& clock_;
  const AppStateOptions& options_;
  Wiring wiring_;

  std::optional<std::string> session_;
  std::optional<appservices::Account> account_;
  bool accountBusy_ = false;
  bool tgWaiting_ = false;
  std::unique_ptr<Timer> tgTimer_;
};

}  // namespace korvid::appstate
