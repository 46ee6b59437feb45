#include "korvid/daemon/engine_host.h"

#include <algorithm>
#include <charconv>

#include "korvid/common/scope_exit.h"
#include "korvid/daemon/dialer.h"
#include "korvid/daemon/http_client.h"
#include "korvid/daemon/json_tree.h"
#include "korvid/daemon/sanitize.h"

namespace korvid::daemon {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}
std::int64_t toMs(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A status wins over the timeout flag, so an answer of 502 gives "http_502". Without a status the
// error is either a timeout or counted as network.
std::string errClass(const FetchError& e) {
  if (e.status != 0) return "http_" + std::to_string(e.status);
  if (e.timeout) return "timeout";
  return "network";
}

std::once_flag protectorOnce;

// `ms` from `from`, saturating: a timeout too large for the clock means no
// deadline rather than an overflow into the past.
Deadline deadlineAfter(Clock::time_point from, std::int64_t ms) {
  // The sum stays inside a signed 64-bit nanosecond count: 2^40 ms is about 1.1e18 ns, against a
  // limit of about 9.2e18.
  constexpr std::int64_t kMaxMs = std::int64_t{1} << 40;  // about 35 years
  if (ms >= kMaxMs) return Deadline::max();
  return from + std::chrono::milliseconds(ms);
}

// The engine's counters of failed dials, one per tagged outbound that
// speaks a proxy protocol; the configuration started fine, so it parses.
std::vector<std::string> dialCounterNames(std::string_view config) {
  std::vector<std::string> names;
  auto root = parseJson(config, JsonTrailing::ignored);
  if (!root || !root->isObject()) return names;
  const JsonValue* outbounds = root->find("outbounds");
  if (!outbounds || outbounds->kind != JsonValue::Kind::array) return names;
  for (const auto& ob : outbounds->items) {
    if (!ob.isObject()) continue;
    const JsonValue* tag = ob.find("tag");
    const JsonValue* protocol = ob.find("protocol");
    if (!tag || tag->kind != JsonValue::Kind::string || tag->text.empty()) continue;
    if (!protocol || protocol->kind != JsonValue::Kind::string) continue;
    const std::string& p = protocol->text;
    if (p == "vless" || p == "vmess" || p == "trojan" || p == "shadowsocks" || p == "hysteria") {
      std::string name = "outbound>>>" + tag->text + ">>>dial>>>errors";
      // Outbounds that share a tag share the engine's counter too.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace

void EngineHost::setAssetDir(std::string dir) {
  engine::setAssetDir(std::move(dir));
}

Result<void> EngineHost::setProtector(std::shared_ptr<Protector> protector) {
  std::call_once(protectorOnce, [&] {
    registerProtector(protector);
    // One controller for the engine's dials and listeners alike.
    engine::setSocketHook([](int fd, engine::Network) -> engine::Result<void> {
      if (auto ok = controlSocket(fd); !ok) return std::unexpected(Error{engine::Error{ok.error()}});
      return {};
    });
    engine::setSystemResolver(resolveHost);
  });
  return {};
}

std::string EngineHost::version() {
  auto v = engine::version();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

Result<std::unique_ptr<engine::Instance>> EngineHost::newInstance(std::string_view config) {
  auto inst = engine::Instance::create(config);
  if (!inst) return std::unexpected(Error{inst.error().message});
  return std::move(*inst);
}

void EngineHost::networkChanged(bool paused) {
  std::lock_guard lock(mutex_);
  if (live_) live_->networkChanged(paused);
}

Result<void> EngineHost::start(std::string_view config) {
  std::lock_guard lock(mutex_);
  if (live_) {
    (void)live_->close();
    live_.reset();
  }
  auto inst = newInstance(config);
  if (!inst) return std::unexpected(inst.error());
  if (auto ok = (*inst)->start(); !ok) {
    (void)(*inst)->close();
    return std::unexpected(Error{ok.error().message});
  }
  live_ = std::move(*inst);
  dialCounters_ = dialCounterNames(config);
  return {};
}

Result<void> EngineHost::stop() {
  std::lock_guard lock(mutex_);
  if (!live_) return {};
  auto closed = live_->close();
  live_.reset();
  if (!closed) return std::unexpected(Error{closed.error().message});
  return {};
}

Traffic EngineHost::stats() {
  std::lock_guard lock(mutex_);
  Traffic t;
  if (live_) {
    t.up = live_->counter(kUplinkCounter).value_or(0);
    t.down = live_->counter(kDownlinkCounter).value_or(0);
    for (const auto& name : dialCounters_) t.dialErrors += live_->counter(name).value_or(0);
  }
  return t;
}

ProbeResult EngineHost::probe(std::string_view profile, const std::string& pingUrl, const std::string& url,
                              std::int64_t bytes, std::int64_t timeoutMs) {
  ProbeResult res;
  auto config = probeConfig(profile);
  if (!config) {
    res.error = "config";
    return res;
  }
  auto inst = newInstance(*config);
  if (!inst || !(*inst)->start()) {
    if (inst) (void)(*inst)->close();
    res.error = "config";
    return res;
  }
  std::unique_ptr<engine::Instance> instance = std::move(*inst);
  // Closed on every path from here, whatever the outcome.
  ScopeExit closer([&i = *instance] { (void)i.close(); });

  // One deadline for warm-up, measurement and download together.
  auto deadline = deadlineAfter(Clock::now(), std::max<std::int64_t>(timeoutMs, 0));
  HttpClient client([&](const std::string& host, std::uint16_t port,
                        Deadline d) { return instance->dial(engine::Network::tcp, host, port, d); },
                    deadline);

  auto t0 = Clock::now();
  auto warm = client.fetch(pingUrl, 65536);
  if (warm.error) {
    res.ms = msSince(t0);
    res.error = errClass(*warm.error);
    return res;
  }
  auto timed = client.fetch(pingUrl, 65536);
  if (timed.error) {
    res.ms = msSince(t0);
    res.error = errClass(*timed.error);
    return res;
  }
  res.ttfbMs = toMs(timed.ttfb);
  if (url.empty()) {
    res.ok = true;
    res.ms = res.ttfbMs;
    return res;
  }
  auto t1 = Clock::now();
  auto download = client.fetch(url, bytes);
  res.bytes = download.bytes;
  res.ms = msSince(t1);
  res.ok = res.bytes == bytes;
  if (!res.ok) res.error = download.error ? errClass(*download.error) : "short";
  return res;
}

ProbeResult EngineHost::pingTcp(const std::string& host, std::int64_t port, std::int64_t timeoutMs) {
  ProbeResult res;
  auto t0 = Clock::now();
  // 0 leaves the connect timeout to the kernel; a negative one has passed.
  Deadline deadline = timeoutMs == 0 ? Deadline::max() : deadlineAfter(t0, std::max<std::int64_t>(timeoutMs, -1));
  auto fail = [&](bool timeout) {
    res.ms = msSince(t0);
    res.error = timeout ? "timeout" : "network";
    return res;
  };
  // A host in brackets gets a second pair and cannot be dialled.
  if (host.find_first_of("[]") != std::string::npos || port < 0 || port > 65535) return fail(false);
  auto stream = dialTcp(host, static_cast<std::uint16_t>(port), deadline);
  res.ms = msSince(t0);
  if (!stream) return fail(stream.error().timeout);
  res.ok = true;
  res.ttfbMs = res.ms;
  return res;
}

}  // namespace korvid::daemon
