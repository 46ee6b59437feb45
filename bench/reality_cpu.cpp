// What a Reality connection costs the engine beside plain VLESS over TLS:
// the same download through our engine's socks inbound, once to Debian's
// v2ray (VLESS over TLS) and once to the tests' own Reality server (VLESS
// over Reality, with the Vision flow when asked). Prints the engine's CPU
// seconds per GiB of each, the median of several rounds, and the ratio.
// The download server runs in a child process and curl is a child too, so
// the CPU counted here is the engine's.
//
//   korvid_bench_reality [MiB per download, default 512] [rounds, default 3] [flow, default none]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/curve25519.h"
#include "download.h"
#include "interop_fixture.h"

namespace {

using namespace interop;
using nlohmann::json;

constexpr const char* kUuid = "6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90";

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Engine {
  std::unique_ptr<korvid::engine::Instance> instance;
  std::uint16_t port = freePort();
  explicit Engine(json outbound) {
    json cfg = {{"inbounds", json::array({{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"}}})},
                {"outbounds", json::array({outbound})}};
    auto made = korvid::engine::Instance::create(cfg.dump());
    if (!made) {
      std::fprintf(stderr, "engine: %s\n", made.error().message.c_str());
      return;
    }
    instance = std::move(*made);
    if (!instance->start()) instance.reset();
  }
  ~Engine() {
    if (instance) (void)instance->close();
  }
};

// The download server in a child process, so that its CPU is not ours.
struct ChildDownload {
  pid_t pid = -1;
  std::uint16_t port = 0;
  explicit ChildDownload(std::size_t bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      bench::DownloadServer http(bytes);
      [[maybe_unused]] auto w = ::write(fds[1], &http.port, sizeof http.port);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    [[maybe_unused]] auto r = ::read(fds[0], &port, sizeof port);
    ::close(fds[0]);
  }
  ~ChildDownload() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Median CPU seconds per GiB over `rounds` downloads through `socksPort`.
double cpuPerGiB(std::uint16_t socksPort, const ChildDownload& http, std::size_t bytes, int rounds, double& mbps) {
  std::vector<double> cpu, speed;
  for (int i = 0; i < rounds; ++i) {
    const double before = cpuSeconds();
    const double s = bench::curlMBps("--socks5 127.0.0.1:" + std::to_string(socksPort) + " " + http.url());
    const double used = cpuSeconds() - before;
    if (s <= 0) return -1;
    cpu.push_back(used / (static_cast<double>(bytes) / (1ull << 30)));
    speed.push_back(s);
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(speed.begin(), speed.end());
  mbps = speed[speed.size() / 2];
  return cpu[cpu.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string flow = argc > 3 ? argv[3] : "";
  const std::size_t bytes = mib << 20;
  ChildDownload http(bytes);
  Scratch scratch;
  if (!http.port || !scratch.makeCert()) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }

  const std::uint16_t tlsPort = freePort(), realityPort = freePort();
  json server = {
      {"log", {{"loglevel", "none"}}},
      {"inbounds", json::array({{{"listen", "127.0.0.1"},
                                 {"port", tlsPort},
                                 {"protocol", "vless"},
                                 {"settings", {{"clients", json::array({{{"id", kUuid}}})}, {"decryption", "none"}}},
                                 {"streamSettings",
                                  {{"network", "tcp"},
                                   {"security", "tls"},
                                   {"tlsSettings",
                                    {{"certificates", json::array({{{"certificateFile", scratch.dir + "/cert.pem"},
                                                                    {"keyFile", scratch.dir + "/key.pem"}}})}}}}}}})},
      {"outbounds", json::array({{{"protocol", "freedom"}}})}};
  Process v2ray({"v2ray", "-config", scratch.write("server.json", server.dump())}, scratch.dir + "/v2ray.log");
  const auto key = korvid::engine::crypto::x25519Generate();
  Process reality({KORVID_REALITY_SERVER, "127.0.0.1", std::to_string(realityPort),
                   korvid::engine::crypto::base64(key.privateKey, true, false), "01", "test.local", kUuid, "9"},
                  scratch.dir + "/reality.log");
  if (!waitTcp(tlsPort) || !waitTcp(realityPort)) {
    std::fprintf(stderr, "v2ray or the Reality server did not start\n");
    return 1;
  }

  json user = {{"id", kUuid}, {"encryption", "none"}};
  if (!flow.empty()) user["flow"] = flow;
  auto vnext = [&](std::uint16_t port, json u) {
    return json{{"vnext", json::array({{{"address", "127.0.0.1"}, {"port", port}, {"users", json::array({u})}}})}};
  };
  Engine tls(
      {{"protocol", "vless"},
       {"settings", vnext(tlsPort, {{"id", kUuid}, {"encryption", "none"}})},
       {"streamSettings",
        {{"network", "tcp"},
         {"security", "tls"},
         {"tlsSettings", {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}}}}}});
  Engine overReality({{"protocol", "vless"},
                      {"settings", vnext(realityPort, user)},
                      {"streamSettings",
                       {{"network", "tcp"},
                        {"security", "reality"},
                        {"realitySettings",
                         {{"serverName", "test.local"},
                          {"fingerprint", "chrome"},
                          {"publicKey", korvid::engine::crypto::base64(key.publicKey, true, false)},
                          {"shortId", "01"}}}}}});
  if (!tls.instance || !overReality.instance) return 1;

  double tlsSpeed = 0, realitySpeed = 0;
  const double tlsCpu = cpuPerGiB(tls.port, http, bytes, rounds, tlsSpeed);
  const double realityCpu = cpuPerGiB(overReality.port, http, bytes, rounds, realitySpeed);
  std::printf("download of %zu MiB through the engine, median of %d rounds\n", mib, rounds);
  std::printf("%-28s %14s %10s\n", "path", "CPU s per GiB", "MB/s");
  std::printf("%-28s %14.3f %10.1f\n", "vless tls (v2ray server)", tlsCpu, tlsSpeed);
  std::printf("%-28s %14.3f %10.1f\n", ("vless reality " + (flow.empty() ? std::string("(no flow)") : flow)).c_str(),
              realityCpu, realitySpeed);
  if (tlsCpu > 0 && realityCpu > 0) std::printf("ratio reality / tls: %.2f (goal <= 1.10)\n", realityCpu / tlsCpu);
  return 0;
}
