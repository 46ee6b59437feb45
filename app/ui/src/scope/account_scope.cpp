#include "account_scope.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <algorithm>
#include <chrono>

#include "app_scope.h"
#include "korvid/appcore/format.h"
#include "korvid/appcore/links.h"
#include "korvid/appcore/net.h"
#include "korvid/appstate/app_state.h"
#include "korvid/appstate/import_links.h"
#include "scope_text.h"
#include "server_rows.h"

namespace korvid::ui {

using appstate::AppState;

AccountScope::AccountScope(AppState& state, AppScope& app, QObject* parent) : PartScope(state, app, parent) {
  bind();
}

AccountScope::~AccountScope() = default;

AccountScope* AccountScope::create(QQmlEngine*, QJSEngine* js) {
  auto* scope = &AppScope::instance()->accountScope();
  // The scope belongs to whoever built the engine; QML must not delete it.
  js->setObjectOwnership(scope, QJSEngine::CppOwnership);
  return scope;
}

void AccountScope::bind() {
  AppState& state = *state_;
  follow(
      &state.accountSession(), &appstate::AccountSession::accountChanged,
      {"hasSession", "hasAccount", "accountSubActive", "trialOffered", "accountName", "accountInitial", "accountEmail",
       "telegramId", "accountExpiry", "accountTraffic", "deviceLimit", "accountPrice", "foreignSub"});
  follow(&state.accountSession(), &appstate::AccountSession::busyChanged, {"accountBusy"});
  follow(&state.accountSession(), &appstate::AccountSession::telegramChanged, {"tgWaiting"});
  follow(&state.serverList(), &appstate::ServerList::subscriptionChanged, {"foreignSub"});
}

bool AccountScope::hasSession() const {
  return state_->accountSession().session().has_value();
}

bool AccountScope::hasAccount() const {
  return state_->accountSession().account().has_value();
}

bool AccountScope::accountSubActive() const {
  return state_->accountSession().account() && state_->accountSession().account()->subActive;
}

bool AccountScope::trialOffered() const {
  const auto& a = state_->accountSession().account();
  return a && !a->subActive && !a->trialUsed && a->telegramId.has_value();
}

bool AccountScope::accountBusy() const {
  return state_->accountSession().accountBusy();
}

bool AccountScope::tgWaiting() const {
  return state_->accountSession().tgWaiting();
}

QString AccountScope::accountName() const {
  const auto& a = state_->accountSession().account();
  if (!a) return {};
  if (a->name) {
    const QString name = q(*a->name).trimmed();
    if (std::any_of(name.begin(), name.end(), [](QChar c) { return c.isLetterOrNumber(); })) return name;
  }
  if (a->email && !a->email->empty()) return q(*a->email);
  return (QStringLiteral("Telegram ") + telegramId()).trimmed();
}

QString AccountScope::accountInitial() const {
  const QString name = accountName();
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  const qsizetype end = graphemes.toNextBoundary();
  return end > 0 ? name.left(end).toUpper() : QString();
}

QString AccountScope::accountEmail() const {
  const auto& a = state_->accountSession().account();
  if (!a || !a->email || a->email->empty() || q(*a->email) == accountName()) return {};
  return q(*a->email);
}

QString AccountScope::telegramId() const {
  const auto& a = state_->accountSession().account();
  return a && a->telegramId ? QString::number(*a->telegramId) : QString();
}

QString AccountScope::accountExpiry() const {
  const auto& a = state_->accountSession().account();
  if (!a || !a->expiryDate) return {};
  const QString text = q(*a->expiryDate);
  const QStringList parts = text.split('-');
  if (parts.size() != 3) return text;
  return parts[2] + '.' + parts[1] + '.' + parts[0];
}

QString AccountScope::accountTraffic() const {
  const auto& a = state_->accountSession().account();
  return a && a->traffic ? q(*a->traffic) : QString();
}

int AccountScope::deviceLimit() const {
  return state_->accountSession().account() ? int(state_->accountSession().account()->deviceLimit) : 1;
}

QString AccountScope::accountPrice() const {
  const auto& a = state_->accountSession().account();
  if (!a || !a->price) return {};
  if (a->priceIsInteger) return QString::number(qint64(*a->price));
  // A real number keeps a fraction even when it is whole: 299.0.
  QString text = QString::number(*a->price, 'g', 15);
  if (!text.contains('.') && !text.contains('e')) text += QStringLiteral(".0");
  return text;
}

bool AccountScope::foreignSub() const {
  return state_->accountSession().foreignSub();
}

int AccountScope::loginEmail(const QString& email, const QString& password) {
  return answer([](AppState& s, std::string e, std::string p) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().loginEmail(std::move(e), std::move(p));
    co_return textOrUndefined(message);
  }(*state_, email.toStdString(), password.toStdString()));
}

int AccountScope::registerAccount(const QString& email, const QString& password, const QString& name) {
  return answer([](AppState& s, std::string e, std::string p, std::string n) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().registerAccount(std::move(e), std::move(p), std::move(n));
    co_return textOrUndefined(message);
  }(*state_, email.toStdString(), password.toStdString(), name.toStdString()));
}

int AccountScope::confirmCode(const QString& email, const QString& code, const QString& password, const QString& name) {
  return answer([](AppState& s, std::string e, std::string c, std::string p, std::string n) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().confirmCode(std::move(e), std::move(c), std::move(p), std::move(n));
    co_return textOrUndefined(message);
  }(*state_, email.toStdString(), code.toStdString(), password.toStdString(), name.toStdString()));
}

int AccountScope::activateTrial() {
  return answer([](AppState& s) -> QCoro::Task<QVariant> {
    auto message = co_await s.accountSession().activateTrial();
    co_return textOrUndefined(message);
  }(*state_));
}

int AccountScope::startTelegramLogin() {
  return answer([](AppState& s) -> QCoro::Task<QVariant> {
    auto token = co_await s.accountSession().startTelegramLogin();
    co_return textOrUndefined(token);
  }(*state_));
}

int AccountScope::bindTelegramUrl() {
  return answer([](AppState& s) -> QCoro::Task<QVariant> {
    auto url = co_await s.accountSession().bindTelegramUrl();
    co_return textOrUndefined(url);
  }(*state_));
}

void AccountScope::cancelTelegramLogin() {
  state_->accountSession().cancelTelegramLogin();
}

void AccountScope::logout() {
  start(state_->accountSession().logout());
}

}  // namespace korvid::ui
