#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvid/appcore/profile.h"
#include "korvid/appcore/subscription.h"
#include "korvid/appservices/daemon_client.h"
#include "korvid/appservices/fetch.h"
#include "korvid/appservices/settings.h"
#include "korvid/appservices/sub_store.h"
#include "korvid/appstate/clock.h"
#include "korvid/appstate/options.h"
#include "korvid/appstate/select.h"

namespace korvid::test {
struct PartAccess;
}

namespace korvid::appstate {

/// The servers the user can connect to: the subscription (its address, download, refresh and
/// failures), the servers added by share link, their measurements and the user's choice among
/// them (selection, favourites, order, ping method).
class ServerList : public QObject {
  Q_OBJECT

 public:
  /// What the list needs of the connection, wired by its owner.
  struct Wiring {
    std::function<bool()> connected;
    std::function<QCoro::Task<>()> connect;
    std::function<QCoro::Task<>()> disconnect;
    /// The daemon's core version, sent with subscription downloads.
    std::function<std::optional<std::string>()> coreVersion;
    /// A measurement failed because of the daemon.
    std::function<void(std::string message, bool serviceDown)> showError;
  };

  ServerList(appservices::Settings& settings, appservices::SubStore& store, appservices::Tunnel& tunnel, Clock& clock,
             const AppStateOptions& options, Wiring wiring, QObject* parent = nullptr);
  ~ServerList() override;

  /// Reads the saved subscription and manual servers (no download).
  QCoro::Task<> restore();

  std::vector<appcore::Profile> subscriptionServers() const;
  std::vector<appcore::Profile> manualServers() const;
  std::vector<appcore::Profile> servers() const;
  /// Whether `servers` has any, without building the list.
  bool hasServers() const;
  bool hasManualServers() const { return !manual_.empty(); }

  /// Downloads and applies a subscription; gives the failure, or nothing on success.
  QCoro::Task<std::optional<appcore::SubError>> importLink(QUrl uri);
  /// `importLink`, only while the subscription has not been removed or replaced since `epoch`.
  QCoro::Task<std::optional<appcore::SubError>> importSince(QUrl uri, uint64_t epoch);
  QCoro::Task<> refresh();
  QCoro::Task<> forget();
  /// Adds the share links not yet listed; gives how many were added.
  QCoro::Task<int> addLinks(std::string text);
  QCoro::Task<> removeManual(appcore::Profile profile);
  QCoro::Task<> select(QString name);
  void toggleFavorite(const QString& name);
  void setSortByPing(bool on);

  /// Measures the profiles, showing every result in `pings` as it arrives.
  QCoro::Task<ProbeMap> probe(std::vector<appcore::Profile> profiles, PingMethod method);
  QCoro::Task<> probeServers();
  void setPingMethod(PingMethod method);
  /// Forgets the measurements shown; tells `pingsChanged` only.
  void dropPings();

  const std::optional<QUrl>& subUrl() const { return subUrl_; }
  const std::optional<appcore::Subscription>& sub() const { return sub_; }
  const std::optional<QDateTime>& fetchedAt() const { return fetchedAt_; }
  const std::optional<appcore::SubError>& subError() const { return subError_; }
  bool refreshing() const { return refreshing_; }
  /// A refresh is scheduled.
  bool refreshScheduled() const { return refreshTimer_ != nullptr; }
  const ProbeMap& pings() const { return pings_; }
  bool probeRunning() const { return probeRunning_; }
  /// Moves on whenever the subscription address is removed or replaced.
  uint64_t subEpoch() const { return subEpoch_; }

 signals:
  /// The subscription's address, document, time, failure or refresh.
  void subscriptionChanged();
  /// What `servers` lists.
  void serversChanged();
  /// The measurements or whether a round runs.
  void pingsChanged();
  /// The selection, favourites, order or ping method.
  void choiceChanged();
  /// Once for every change of this part, after its own signals.
  void changed();

 private:
  friend struct korvid::test::PartAccess;

  enum Change : unsigned { subscriptionPart = 1, serversPart = 2, pingsPart = 4, choicePart = 8 };
  void notify(unsigned parts);
  void scheduleRefresh();
  /// Sets the subscription address; a different one makes fetches for the old one stale.
  void setSubUrl(const QUrl& uri);
  QCoro::Task<std::optional<appcore::SubError>> importFor(QUrl uri, std::optional<uint64_t> forEpoch);
  QCoro::Task<> applyFetched(appservices::Fetched fetched);
  appcore::RequestHeaders requestHeaders() const;

  appservices::Settings& settings_;
  appservices::SubStore& store_;
  appservices::Tunnel& tunnel_;
  Clock& clock_;
  const AppStateOptions& options_;
  Wiring wiring_;

  std::optional<QUrl> subUrl_;
  std::optional<appcore::Subscription> sub_;
  std::optional<QDateTime> fetchedAt_;
  std::optional<appcore::SubError> subError_;
  bool refreshing_ = false;
  std::unique_ptr<Timer> refreshTimer_;
  std::vector<appcore::Profile> manual_;
  ProbeMap pings_;
  bool probeRunning_ = false;
  // Moves on whenever the subscription address is removed or replaced, so that a download made for
  // the address before is not applied, cached or rescheduled.
  uint64_t subEpoch_ = 0;
};

}  // namespace korvid::appstate
