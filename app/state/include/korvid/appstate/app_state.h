#pragma once

#include <QLocale>
#include <QObject>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>

#include "korvid/appservices/account_api.h"
#include "korvid/appservices/daemon_client.h"
#include "korvid/appservices/settings.h"
#include "korvid/appservices/sub_store.h"
#include "korvid/appstate/account_session.h"
#include "korvid/appstate/clock.h"
#include "korvid/appstate/connection.h"
#include "korvid/appstate/diagnostics.h"
#include "korvid/appstate/options.h"
#include "korvid/appstate/server_list.h"

namespace korvid::appstate {

/// The app's state: owns the preferences, the secret store, the daemon client and the account
/// service, and the four parts over them (the connection, the server list, the account and the
/// diagnostics), wiring each to what it needs of the others. Every change of a part is also told
/// through `changed`, for clients that follow the state as a whole. Everything runs on the thread
/// that owns it; long operations raise busy flags that both guard re-entry and show progress.
class AppState : public QObject {
  Q_OBJECT

 public:
  AppState(appservices::Settings settings, appservices::SubStore store, std::shared_ptr<appservices::Tunnel> tunnel,
           AppStateOptions options = {}, QObject* parent = nullptr);
  ~AppState() override;

  /// Restores the subscription, the session and the manual servers, and takes over the daemon's
  /// tunnel.
  QCoro::Task<> init();
  void setLocale(const std::optional<QLocale>& locale);
  void setTheme(appservices::ThemeMode mode);

  /// The service's own site: the host whose subscriptions are taken without a warning.
  std::string siteHost() const;
  /// The address is a subscription of the service's own site (or its "www." form).
  bool trusts(const QUrl& uri) const;

  appservices::Settings& settings() { return settings_; }
  const appservices::Settings& settings() const { return settings_; }
  appservices::SubStore& store() { return store_; }
  appservices::Tunnel& tunnel() const { return *tunnel_; }
  appservices::AccountApi& api() { return api_; }
  const appservices::AccountApi& api() const { return api_; }

  Connection& connection() { return connection_; }
  const Connection& connection() const { return connection_; }
  ServerList& serverList() { return servers_; }
  const ServerList& serverList() const { return servers_; }
  AccountSession& accountSession() { return account_; }
  const AccountSession& accountSession() const { return account_; }
  Diagnostics& diagnostics() { return diagnostics_; }
  const Diagnostics& diagnostics() const { return diagnostics_; }

  const AppStateOptions& options() const { return options_; }
  Clock& clock() const { return *clock_; }

 signals:
  /// The theme or the language.
  void preferencesChanged();
  /// Something a screen shows has changed, in any part.
  void changed();

 private:
  appservices::Settings settings_;
  appservices::SubStore store_;
  std::shared_ptr<appservices::Tunnel> tunnel_;
  appservices::AccountApi api_;
  AppStateOptions options_;
  std::shared_ptr<Clock> clock_;
  Connection connection_;
  ServerList servers_;
  AccountSession account_;
  Diagnostics diagnostics_;
};

}  // namespace korvid::appstate
