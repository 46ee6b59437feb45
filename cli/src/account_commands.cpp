// login, logout and account: the account on the service.
#include "session.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "korvid/appcore/text.h"

namespace korvid::cli {

using appcore::Json;
using appstate::ConnStatus;

namespace {

std::optional<std::string> readPassword(std::string_view prompt, std::istream& in, std::ostream& err) {
  const bool tty = &in == &std::cin && ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    err << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  const bool got = static_cast<bool>(std::getline(in, line));
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    err << "\n";
  }
  if (!got) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int Session::login(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage("login takes one e-mail address; the password is asked for");
  std::string email;
  if (!args.empty()) {
    email = args[0];
  } else {
    if (&in_ == &std::cin && ::isatty(STDIN_FILENO)) err_ << "E-mail: " << std::flush;
    if (!std::getline(in_, email)) return fail("no e-mail address given");
  }
  if (appcore::trim(email).empty()) return fail("no e-mail address given");
  auto password = env_.readSecret ? env_.readSecret("Password: ") : readPassword("Password: ", in_, err_);
  if (!password || password->empty()) return fail("no password given");
  auto error = await(state_->accountSession().loginEmail(email, *password));
  if (error) return fail("sign-in failed: " + printable(*error));
  out_ << "signed in as " << printable(appcore::trim(email)) << "\n";
  return kExitOk;
}

int Session::logout(const std::vector<std::string>&) {
  if (!state_->accountSession().session()) {
    out_ << "not signed in\n";
    return kExitOk;
  }
  await(state_->accountSession().logout());
  out_ << "signed out\n";
  return kExitOk;
}

int Session::account(const std::vector<std::string>& args) {
  const bool json = !args.empty();  // nothing but --json gets here
  if (!state_->accountSession().session()) return fail("not signed in; use 'korvidctl login'");
  await(state_->accountSession().refreshAccount());
  if (!state_->accountSession().session()) return fail("the session has expired; sign in again with 'korvidctl login'");
  if (!state_->accountSession().account()) return fail("the account service could not be reached");
  const auto& a = *state_->accountSession().account();
  if (json) {
    // What the text shows, no more: the subscription address and the session stay private.
    auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["name"] = text(a.name);
    j["email"] = text(a.email);
    j["telegram"] = a.telegramId.has_value();
    j["subscription_active"] = a.subActive;
    j["expires"] = text(a.expiryDate);
    j["traffic"] = text(a.traffic);
    j["devices"] = a.deviceLimit;
    j["trial_available"] = !a.trialUsed && !a.subActive;
    j["foreign_subscription"] = state_->accountSession().foreignSub();
    out_ << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return kExitOk;
  }
  if (a.name) out_ << "name: " << printable(*a.name) << "\n";
  if (a.email) out_ << "email: " << printable(*a.email) << "\n";
  if (a.telegramId) out_ << "telegram: linked\n";
  out_ << "subscription: " << (a.subActive ? "active" : "inactive") << "\n";
  if (a.expiryDate) out_ << "expires: " << printable(*a.expiryDate) << "\n";
  if (a.traffic) out_ << "traffic: " << printable(*a.traffic) << "\n";
  out_ << "devices: " << a.deviceLimit << "\n";
  if (!a.trialUsed && !a.subActive) out_ << "trial: available\n";
  if (state_->accountSession().foreignSub()) out_ << "note: the VPN uses a subscription of another account\n";
  return kExitOk;
}

}  // namespace korvid::cli
