#pragma once

#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid/appcore/profile.h"
#include "korvid/appservices/daemon_client.h"
#include "korvid/appservices/settings.h"
#include "korvid/common/tunnel_types.h"

namespace korvid::appstate {

using appcore::Profile;
using appservices::PingMethod;
using korvid::ProbeResult;

/// Where a profile's server is.
struct Endpoint {
  std::string address;
  int64_t port = 0;
  bool datagram = false;  ///< the transport runs over datagrams: a TCP connect says nothing
  bool operator==(const Endpoint&) const = default;
};

/// Measurements by profile name, in the order the names first arrived; storing under a name
/// that is already there replaces its result in place.
class ProbeMap {
 public:
  using Entry = std::pair<std::string, ProbeResult>;
  void put(const std::string& name, const ProbeResult& result);
  bool erase(const std::string& name);
  const ProbeResult* find(const std::string& name) const;
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

/// Origin of the speed-test download service (a build setting), without a trailing "/".
std::string_view speedTestOrigin();

/// "<origin>/__down?bytes=<n>".
std::string downUrl(std::string_view origin, int64_t bytes);

/// The single proxy outbound's server; nothing for chains, balancers or odd configurations.
std::optional<Endpoint> endpointOf(const Profile& profile);

/// The endpoint when a TCP connect can measure it.
std::optional<Endpoint> tcpEndpointOf(const Profile& profile);

/// One measurement through the daemon: a TCP ping (method tcp, TCP endpoint) or a download probe.
QCoro::Task<ProbeResult> measure(appservices::Tunnel& tunnel, Profile profile, PingMethod method,
                                 std::string origin = std::string(speedTestOrigin()));

using ResultCallback = std::function<void(const std::string& name, const ProbeResult& result)>;

/// Measures the profiles, at most four at a time and never two of one server address at once.
/// When the daemon fails, the remaining workers finish their groups and the first failure is thrown.
QCoro::Task<ProbeMap> probeAll(appservices::Tunnel& tunnel, std::vector<Profile> profiles, ResultCallback onResult,
                               PingMethod method = PingMethod::get,
                               std::string origin = std::string(speedTestOrigin()));

/// The fastest answering server: within 1.15 times the best latency, favourites first, then
/// by throughput; nothing when no result is ok.
std::optional<std::string> pickBest(const ProbeMap& results, const QStringList& favourites);

/// A light probe through the profile: latency only, 4 s.
QCoro::Task<ProbeResult> healthCheck(appservices::Tunnel& tunnel, Profile profile,
                                     std::string origin = std::string(speedTestOrigin()));

/// Megabits per second of a 10 MiB download through the profile; nothing when fewer than
/// 1 MiB arrived or no time was measured.
QCoro::Task<std::optional<double>> speedTest(appservices::Tunnel& tunnel, Profile profile,
                                             std::string origin = std::string(speedTestOrigin()));

/// The speed of a speed-test result, as `speedTest` reports it.
std::optional<double> speedOf(const ProbeResult& result);

}  // namespace korvid::appstate
