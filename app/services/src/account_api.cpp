#include "korvid/appservices/account_api.h"

#include "http_exchange.h"
#include "korvid/appcore/text.h"

namespace korvid::appservices {

using appcore::Json;

namespace {

// Fields of a "/api/me" answer: null reads as absent, any other wrong type spoils the answer.
struct Reader {
  const Json& o;
  bool ok = true;

  const Json* get(const char* key) {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  }
  std::optional<std::string> text(const char* key) {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::optional<int64_t> integer(const char* key) {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  // true, or the number 1; anything else is false without spoiling the answer.
  bool flag(const char* key) {
    const Json* v = get(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() == 1.0;
    return false;
  }
  std::optional<double> number(const char* key) {
    const Json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<double>();
  }
};

std::string requiredText(const Json& answer, const char* key) {
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw ApiError(std::string("bad response: ") + key, 0);
  }
  return it->get<std::string>();
}

std::string httpStatus(int status) {
  return "HTTP " + std::to_string(status);
}

QByteArray pathComponent(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text));
}

}  // namespace

std::optional<Account> Account::fromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  Reader r{object};
  Account a;
  a.name = r.text("name");
  a.email = r.text("email");
  a.telegramId = r.integer("telegram_id");
  a.subActive = r.flag("sub_active");
  a.expiryDate = r.text("expiry_date");
  a.traffic = r.text("traffic");
  a.trialUsed = r.flag("trial_used");
  a.subUrl = r.text("sub_url");
  a.deviceLimit = r.integer("device_limit").value_or(1);
  a.price = r.number("price");
  if (const auto it = object.find("price"); it != object.end()) a.priceIsInteger = it->is_number_integer();
  if (!r.ok) return std::nullopt;
  return a;
}

AccountApi::AccountApi(QUrl base, HttpOptions options) : base_(std::move(base)), options_(std::move(options)) {}

QCoro::Task<Json> AccountApi::call(QByteArray method, QByteArray path, std::optional<Json> body,
                                   std::optional<std::string> session) {
  QUrl url = base_.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo);
  url.setPath(QString::fromLatin1(path), QUrl::TolerantMode);

  // Declared before the client: Qt's upload buffer may still point at it until the client goes.
  QByteArray payload;
  auto client = detail::makeClient();
  QNetworkRequest request = detail::makeRequest(url, options_);
  request.setRawHeader("accept-language", language.toUtf8());
  if (session) {
    request.setRawHeader("authorization", "Bearer " + QByteArray::fromStdString(*session));
    // Qt copies every header onto a redirected request; the session must not reach another origin.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  }
  if (body) {
    request.setRawHeader("content-type", "application/json; charset=utf-8");
    payload = QByteArray::fromStdString(body->dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  int status = 0;
  QByteArray bytes;
  try {
    ReplyPtr reply = co_await detail::sendForHead(*client, request, method, payload, options_.limits, false);
    status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    auto read = co_await readLimited(reply.get(), kBodyLimit, options_.limits.body);
    if (!read) throw ApiError(httpStatus(status) + ": too large", status);
    bytes = std::move(*read);
  } catch (const HttpTimeout&) {
    throw ApiError("timeout", 0);
  } catch (const HttpIoError& e) {
    throw ApiError(e.what(), 0);
  } catch (const HttpFormatError& e) {
    throw ApiError(e.what(), 0);
  }

  const std::string text = appcore::sanitizeUtf8(bytes.toStdString());
  Json answer = Json::object();
  if (!text.empty()) {
    if (appcore::jsonTooDeep(text)) throw ApiError(httpStatus(status), status);
    answer = Json::parse(text, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) throw ApiError(httpStatus(status), status);
  }
  if (status <= 399) co_return answer;
  auto error = answer.find("error");
  if (error != answer.end() && !error->is_null()) {
    throw ApiError(error->is_string() ? error->get<std::string>() : error->dump(), status);
  }
  throw ApiError(httpStatus(status), status);
}

QCoro::Task<std::string> AccountApi::login(std::string email, std::string password) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  co_return requiredText(co_await call("POST", "/api/auth/login", std::move(body)), "session");
}

QCoro::Task<RegisterResult> AccountApi::registerAccount(std::string email, std::string password, std::string name) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["name"] = std::move(name);
  Json answer = co_await call("POST", "/api/auth/register", std::move(body));
  RegisterResult result;
  if (auto s = answer.find("session"); s != answer.end() && s->is_string()) result.session = s->get<std::string>();
  if (auto c = answer.find("code_sent"); c != answer.end() && c->is_boolean()) result.codeSent = c->get<bool>();
  co_return result;
}

QCoro::Task<std::string> AccountApi::confirm(std::string email, std::string code, std::string password,
                                             std::string name) {
  Json body = Json::object();
  body["email"] = std::move(email);
  body["code"] = std::move(code);
  body["password"] = std::move(password);
  body["name"] = std::move(name);
  co_return requiredText(co_await call("POST", "/api/auth/register/confirm", std::move(body)), "session");
}

QCoro::Task<> AccountApi::logout(std::string session) {
  co_await call("POST", "/api/auth/logout", std::nullopt, std::move(session));
}

QCoro::Task<Account> AccountApi::me(std::string session) {
  Json answer = co_await call("GET", "/api/me", std::nullopt, std::move(session));
  auto account = Account::fromJson(answer);
  if (!account) throw ApiError("bad response: /api/me", 0);
  co_return std::move(*account);
}

QCoro::Task<> AccountApi::trial(std::string session) {
  co_await call("POST", "/api/trial", std::nullopt, std::move(session));
}

QCoro::Task<std::string> AccountApi::newLinkToken() {
  co_return requiredText(co_await call("GET", "/api/new_link"), "token");
}

QCoro::Task<std::optional<std::string>> AccountApi::checkLink(std::string token) {
  Json answer = co_await call("GET", "/api/check/" + pathComponent(token));
  auto status = answer.find("status");
  if (status == answer.end() || !status->is_string() || status->get<std::string>() != "ok") co_return std::nullopt;
  co_return requiredText(answer, "session");
}

QCoro::Task<std::string> AccountApi::bindTelegramUrl(std::string session) {
  co_return requiredText(co_await call("GET", "/api/tg/bind_token", std::nullopt, std::move(session)), "bot_url");
}

QCoro::Task<> AccountApi::sendDiag(std::string token, Json report) {
  co_await call("POST", "/api/diag/" + pathComponent(token), std::move(report));
}

QCoro::Task<Json> AccountApi::appVersions() {
  co_return co_await call("GET", "/app/version.json");
}

}  // namespace korvid::appservices
