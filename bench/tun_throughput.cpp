// Single-stream download through the tun inbound and a freedom outbound,
// against the same download without the tunnel. Runs as root in two network
// namespaces of its own (the test lab): curl in the near namespace fetches
// from an HTTP server in the far one, first straight over the veth pair,
// then with the engine's device and korvidd's routing in between.
// Prints MB/s of each, their ratio, and CPU seconds per GiB (this process:
// engine and server; curl counted apart).
//
//   korvid_bench_tun [MiB per download, default 1024]
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "korvid/engine/engine.h"
#include "tun_netns.h"

namespace ke = korvid::engine;
using namespace korvid::tuntest;

namespace {

double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Sample {
  double mbps = 0, selfCpu = 0, curlCpu = 0;
  bool ok = false;
};

Sample download(std::uint64_t bytes) {
  Sample s;
  double self0 = cpuSeconds(RUSAGE_SELF), curl0 = cpuSeconds(RUSAGE_CHILDREN);
  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  int rc = run({"curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{size_download}",
                "http://" + std::string(kServer4) + "/" + std::to_string(bytes)},
               "", &out);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s.ok = rc == 0 && out == std::to_string(bytes);
  s.mbps = static_cast<double>(bytes) / secs / 1e6;
  s.selfCpu = cpuSeconds(RUSAGE_SELF) - self0;
  s.curlCpu = cpuSeconds(RUSAGE_CHILDREN) - curl0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 2;
  }
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t bytes = mib << 20;
  double gib = static_cast<double>(bytes) / (1u << 30);
  Lab lab;
  if (auto err = lab.up(); !err.empty()) {
    std::fprintf(stderr, "lab: %s\n", err.c_str());
    return 1;
  }
  ke::setSocketHook([](int fd, ke::Network) -> ke::Result<void> {
    int mark = 1996;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return std::unexpected(ke::Error{"protect failed"});
    return {};
  });
  FarServers servers(lab);
  if (!servers.ok()) return 1;

  Sample direct = download(bytes);
  auto inst = ke::Instance::create(
      R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"korvid0","MTU":1500}}],)"
      R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})");
  if (!inst || !(*inst)->start()) {
    std::fprintf(stderr, "engine failed to start\n");
    return 1;
  }
  if (auto err = lab.route(); !err.empty()) {
    std::fprintf(stderr, "routing: %s\n", err.c_str());
    return 1;
  }
  Sample tun = download(bytes);
  (void)(*inst)->close();
  if (!direct.ok || !tun.ok) {
    std::fprintf(stderr, "a download failed (direct %d, tun %d)\n", direct.ok, tun.ok);
    return 1;
  }
  std::printf("download of %llu MiB, one stream, MTU 1500\n", static_cast<unsigned long long>(mib));
  std::printf("direct          %8.1f MB/s  cpu %.2f s/GiB (server)  curl %.2f s/GiB\n", direct.mbps,
              direct.selfCpu / gib, direct.curlCpu / gib);
  std::printf("tun -> freedom  %8.1f MB/s  cpu %.2f s/GiB (server + engine)  curl %.2f s/GiB\n", tun.mbps,
              tun.selfCpu / gib, tun.curlCpu / gib);
  std::printf("ratio tun/direct %.2f; engine cpu %.2f s/GiB\n", tun.mbps / direct.mbps,
              (tun.selfCpu - direct.selfCpu) / gib);
  return 0;
}
