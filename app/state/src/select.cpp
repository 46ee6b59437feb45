/*
 * Measures profiles through a Tunnel and chooses which one to use. probeAll turns a list of
 * profiles into a ProbeMap by calling measure for each, and pickBest reduces such a map to one
 * name. endpointOf reads the server address out of a profile's config and serves both the grouping
 * in probeAll and the TCP ping in measure. healthCheck and speedTest send one probe each, with
 * their own sizes and times. Results are keyed by profile name, so profiles sharing a name share
 * one result.
 */
#include "korvid/appstate/select.h"

#include <algorithm>
#include <exception>
#include <memory>

#ifndef KORVID_SPEEDTEST_ORIGIN
#define KORVID_SPEEDTEST_ORIGIN "https://speed.example.com"
#endif

namespace korvid::appstate {

using appcore::Json;
using namespace std::chrono_literals;

// A repeated name overwrites its result in place and keeps its first position; pickBest falls back
// on that order when all else is equal.
void ProbeMap::put(const std::string& name, const ProbeResult& result) {
  for (auto& [n, r] : entries_) {
    if (n == name) {
      r = result;
      return;
    }
  }
  entries_.emplace_back(name, result);
}

bool ProbeMap::erase(const std::string& name) {
  return std::erase_if(entries_, [&](const Entry& e) { return e.first == name; }) > 0;
}

// The pointer leads into entries_, so use it before the next put or erase, which may move or
// remove the entry.
const ProbeResult* ProbeMap::find(const std::string& name) const {
  for (const auto& [n, r] : entries_) {
    if (n == name) return &r;
  }
  return nullptr;
}

namespace {

// Names from a subscription may carry broken UTF-8; they travel replaced rather than throwing.
std::string configText(const Profile& profile) {
  return profile.config.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Trailing slashes go because downUrl adds its own; an origin ending in one would otherwise give
// "//__down".
std::string_view speedTestOrigin() {
  std::string_view origin = KORVID_SPEEDTEST_ORIGIN;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return origin;
}

std::string downUrl(std::string_view origin, int64_t bytes) {
  return std::string(origin) + "/__down?bytes=" + std::to_string(bytes);
}

// Gives an endpoint only when exactly one outbound is a proxy. An object without a string protocol
// counts as one too, and a config with two proxies yields nullopt because no single address stands
// for it.
std::optional<Endpoint> endpointOf(const Profile& profile) {
  const Json* outbound = nullptr;
  int proxies = 0;
  if (profile.config.is_object()) {
    auto list = profile.config.find("outbounds");
    if (list != profile.config.end() && list->is_array()) {
      for (const auto& o : *list) {
        if (!o.is_object()) continue;
        auto protocol = o.find("protocol");
        if (protocol != o.end() && protocol->is_string()) {
          const auto& p = protocol->get_ref<const std::string&>();
          if (p == "freedom" || p == "blackhole" || p == "dns") continue;
        }
        ++proxies;
        outbound = &o;
      }
    }
  }
  if (proxies != 1) return std::nullopt;

  static const Json kEmpty = Json::object();
  const Json* settings = &kEmpty;
  if (auto s = outbound->find("settings"); s != outbound->end() && s->is_object()) settings = &*s;
  const Json* entry = settings;
  auto firstObject = [&](const char* key) -> const Json* {
    auto it = settings->find(key);
    if (it == settings->end() || !it->is_array() || it->empty() || !it->front().is_object()) return nullptr;
    return &it->front();
  };
  // The address sits in the first "vnext" entry, else the first "servers" entry, else directly in
  // the settings.
  if (const Json* v = firstObject("vnext")) {
    entry = v;
  } else if (const Json* s = firstObject("servers")) {
    entry = s;
  }
  auto address = entry->find("address");
  auto port = entry->find("port");
  if (address == entry->end() || !address->is_string()) return std::nullopt;
  // The range is not checked here; measure does that before it narrows the port to int.
  if (port == entry->end() || !port->is_number_integer()) return std::nullopt;

  // These transports run over UDP, so a TCP ping would say nothing about them; tcpEndpointOf drops
  // them and measure falls through to the download probe.
  bool datagram = false;
  if (auto p = outbound->find("protocol"); p != outbound->end() && p->is_string() && *p == "hysteria") datagram = true;
  if (auto ss = outbound->find("streamSettings"); ss != outbound->end() && ss->is_object()) {
    if (auto n = ss->find("network"); n != ss->end() && n->is_string() && (*n == "hysteria" || *n == "kcp")) {
      datagram = true;
    }
  }
  return Endpoint{address->get<std::string>(), port->get<int64_t>(), datagram};
}

std::optional<Endpoint> tcpEndpointOf(const Profile& profile) {
  auto e = endpointOf(profile);
  if (!e || e->datagram) return std::nullopt;
  return e;
}

QCoro::Task<ProbeResult> measure(appservices::Tunnel& tunnel, Profile profile, PingMethod method, std::string origin) {
  if (method == PingMethod::tcp) {
    // A port outside the TCP range cannot be pinged; the download probe still measures it.
    if (auto e = tcpEndpointOf(profile); e && e->port >= 0 && e->port <= 65535) {
      ProbeResult r = co_await tunnel.pingTcp(e->address, static_cast<int>(e->port), 4s);
      co_return r;
    }
  }
  // Named awaits (docs/ARCHITECTURE.md).
  std::string config = configText(profile), ping = downUrl(origin, 0), url = downUrl(origin, 65536);
  ProbeResult r = co_await tunnel.probe(std::move(config), std::move(ping), std::move(url), 65536, 8s);
  co_return r;
}

QCoro::Task<ProbeMap> probeAll(appservices::Tunnel& tunnel, std::vector<Profile> profiles, ResultCallback onResult,
                               PingMethod method, std::string origin) {
  // Groups by server address, in order of first occurrence.
  std::vector<std::pair<std::string, std::vector<const Profile*>>> groups;
  for (const auto& p : profiles) {
    auto e = endpointOf(p);
    // A profile without a single endpoint is grouped under its own name.
    std::string key = e ? e->address : p.name;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {&p}});
    } else {
      it->second.push_back(&p);
    }
  }

  // The workers share this without a lock, so they must all resume on one thread, where they
  // switch only at co_await.
  struct Shared {
    ProbeMap results;
    size_t next = 0;
    std::exception_ptr failure;
  } shared;

  auto worker = [&]() -> QCoro::Task<> {
    while (shared.next < groups.size()) {
      // The index moves on before the first co_await, so no two workers take the same group, and
      // profiles behind one address are measured one after another.
      const auto& group = groups[shared.next++].second;
      for (const Profile* p : group) {
        try {
          ProbeResult r = co_await measure(tunnel, *p, method, origin);
          shared.results.put(p->name, r);
          if (onResult) onResult(p->name, r);
        } catch (...) {
          // Only the first failure is kept. This worker stops, while the others carry on until the
          // groups run out.
          if (!shared.failure) shared.failure = std::current_exception();
          co_return;
        }
      }
    }
  };
  std::vector<QCoro::Task<>> workers;
  // QCoro tasks start at once, so four groups are under way before the first await. All workers
  // are awaited before the rethrow because they use this frame's locals.
  for (int i = 0; i < 4; ++i) workers.push_back(worker());
  for (auto& w : workers) co_await w;
  if (shared.failure) std::rethrow_exception(shared.failure);
  co_return std::move(shared.results);
}

std::optional<std::string> pickBest(const ProbeMap& results, const QStringList& favourites) {
  std::vector<const ProbeMap::Entry*> ok;
  for (const auto& e : results) {
    if (e.second.ok) ok.push_back(&e);
  }
  if (ok.empty()) return std::nullopt;
  std::stable_sort(ok.begin(), ok.end(), [](auto* a, auto* b) { return a->second.ttfbMs < b->second.ttfbMs; });
  // The limit is best × 1.15, compared exactly: in floating point 100 × 1.15 falls just
  // short of 115 and would turn away a server that is exactly 15 % slower.
  const int64_t best = ok.front()->second.ttfbMs;
  // With a best of 100 ms, 115 stays (11500 > 11500 is false) and 116 goes (11600 > 11500).
  std::erase_if(ok, [&](auto* e) { return e->second.ttfbMs * 100 > best * 115; });
  auto throughput = [](const ProbeResult& r) { return r.ms < 1 ? 0.0 : double(r.bytes) * 1000.0 / double(r.ms); };
  auto favourite = [&](const std::string& name) { return favourites.contains(QString::fromStdString(name)); };
  // A favourite wins only among servers within the limit; equal throughput keeps the order by
  // ttfbMs, since the sort is stable.
  std::stable_sort(ok.begin(), ok.end(), [&](auto* a, auto* b) {
    bool fa = favourite(a->first), fb = favourite(b->first);
    if (fa != fb) return fa;
    return throughput(a->second) > throughput(b->second);
  });
  return ok.front()->first;
}

QCoro::Task<ProbeResult> healthCheck(appservices::Tunnel& tunnel, Profile profile, std::string origin) {
  std::string config = configText(profile), ping = downUrl(origin, 0);
  ProbeResult r = co_await tunnel.probe(std::move(config), std::move(ping), std::string(), 0, 4s);
  co_return r;
}

// Megabits per second: 10485760 bytes in 2000 ms give about 41.9. Below 1 MiB there is no figure.
// The ok flag is not consulted.
std::optional<double> speedOf(const ProbeResult& r) {
  if (r.ms > 0 && r.bytes >= 1048576) return double(r.bytes) * 8.0 / double(r.ms) / 1000.0;
  return std::nullopt;
}

QCoro::Task<std::optional<double>> speedTest(appservices::Tunnel& tunnel, Profile profile, std::string origin) {
  std::string config = configText(profile), ping = downUrl(origin, 0), url = downUrl(origin, 10485760);
  ProbeResult r = co_await tunnel.probe(std::move(config), std::move(ping), std::move(url), 10485760, 30s);
  co_return speedOf(r);
}

}  // namespace korvid::appstate
