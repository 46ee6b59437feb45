#pragma once

#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "korvid/appcore/json.h"
#include "korvid/appservices/http.h"

namespace korvid::appservices {

/// A failed account request: `message` is shown to the user as it is; `code` is the HTTP
/// status, or 0 when there was none.
class ApiError : public std::exception {
 public:
  ApiError(std::string message, int code) : message(std::move(message)), code(code) {}
  std::string message;
  int code;
  const char* what() const noexcept override { return message.c_str(); }
};

/// The answer to a registration.
struct RegisterResult {
  std::optional<std::string> session;
  bool codeSent = false;
};

/// The signed-in user as the service reports it.
struct Account {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<int64_t> telegramId;
  bool subActive = false;
  std::optional<std::string> expiryDate;
  std::optional<std::string> traffic;
  bool trialUsed = false;
  std::optional<std::string> subUrl;
  int64_t deviceLimit = 1;
  std::optional<double> price;
  /// The price came as a whole number (299) rather than a real one (299.0): the screens write
  /// them differently.
  bool priceIsInteger = false;

  /// Reads a "/api/me" answer; nothing when any field has the wrong type.
  static std::optional<Account> fromJson(const appcore::Json& object);
};

/// Client of the account service's JSON API. Every call makes its own client and connection.
class AccountApi {
 public:
  static constexpr qint64 kBodyLimit = 262144;

  explicit AccountApi(QUrl base, HttpOptions options = {});

  QString language = "ru";  ///< sent as "accept-language"

  QCoro::Task<std::string> login(std::string email, std::string password);
  QCoro::Task<RegisterResult> registerAccount(std::string email, std::string password, std::string name);
  QCoro::Task<std::string> confirm(std::string email, std::string code, std::string password, std::string name);
  QCoro::Task<> logout(std::string session);
  QCoro::Task<Account> me(std::string session);
  QCoro::Task<> trial(std::string session);
  QCoro::Task<std::string> newLinkToken();
  /// The session once the link was confirmed; nothing while it is pending.
  QCoro::Task<std::optional<std::string>> checkLink(std::string token);
  QCoro::Task<std::string> bindTelegramUrl(std::string session);
  QCoro::Task<> sendDiag(std::string token, appcore::Json report);
  QCoro::Task<appcore::Json> appVersions();

  const QUrl& base() const { return base_; }

 private:
  /// One request; gives the answer's JSON object or throws ApiError.
  QCoro::Task<appcore::Json> call(QByteArray method, QByteArray path, std::optional<appcore::Json> body = std::nullopt,
                                  std::optional<std::string> session = std::nullopt);

  QUrl base_;
  HttpOptions options_;
};

}  // namespace korvid::appservices
