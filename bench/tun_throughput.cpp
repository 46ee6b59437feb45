// Single-stream download through the tun inbound, against the peer's own
// client for the same server. Runs as root in two network namespaces of its
// own (the test lab): curl in the near namespace fetches from an HTTP server
// in the far one, and every path but the first goes through a Shadowsocks
// server (Debian's ss-server) in the far namespace:
//   - direct: straight over the veth pair, for scale;
//   - tun -> freedom: the engine's device and korvidd's routing, no proxy;
//   - ss-local socks: curl through the peer's SOCKS client, ss-local;
//   - tun -> shadowsocks: the engine's device with a Shadowsocks outbound.
// The servers and curl are child processes, so the CPU counted for the
// engine (this process) is the engine's alone; ss-local's comes from its
// /proc/PID/stat. Prints throughput and CPU seconds per GiB, the median of
// the rounds (alternating the two Shadowsocks clients), and the ratios.
//
//   korvid_bench_tun [MiB per download, default 256] [rounds, default 5]
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "korvid/engine/engine.h"
#include "process_cpu.h"
#include "tun_netns.h"

namespace ke = korvid::engine;
using namespace korvid::tuntest;

namespace {

constexpr const char* kSsServer = "10.200.0.2";
constexpr const char* kSsPort = "8388";
constexpr const char* kSocksPort = "10880";

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A child process, ended by its PID with the object.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::function<void()>& body) {
    pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void execIn(const std::string& netns, std::vector<std::string> argv) {
  if (!netns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", netns});
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(null, 2);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
}

// One path's figures over the rounds.
struct Path {
  const char* name;
  std::vector<std::string> curlArgs;
  std::function<double()> cpu;  // seconds used so far by the client measured
  std::vector<double> speed, cpuPerGiB;

  bool round(std::uint64_t bytes) {
    std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-w", "%{size_download} %{speed_download}"};
    argv.insert(argv.end(), curlArgs.begin(), curlArgs.end());
    argv.push_back("http://" + std::string(kServer4) + "/" + std::to_string(bytes));
    const double before = cpu();
    std::string out;
    const int rc = run(argv, "", &out);
    const double after = cpu();
    unsigned long long got = 0;
    double bps = 0;
    if (rc != 0 || std::sscanf(out.c_str(), "%llu %lf", &got, &bps) != 2 || got != bytes) return false;
    speed.push_back(bps / 1e6);
    cpuPerGiB.push_back((after - before) / (static_cast<double>(bytes) / (1ull << 30)));
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 2;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t bytes = mib << 20;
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
  // The HTTP server's threads in a process of their own, so their CPU is not the engine's.
  int ready[2];
  if (::pipe(ready) != 0) return 1;
  Child http([&] {
    FarServers servers(lab);
    const char ok = servers.ok() ? 1 : 0;
    [[maybe_unused]] auto w = ::write(ready[1], &ok, 1);
    ::pause();
  });
  char ok = 0;
  if (::read(ready[0], &ok, 1) != 1 || !ok) {
    std::fprintf(stderr, "the far servers did not start\n");
    return 1;
  }
  Child ssServer([&] {
    execIn(lab.farName(), {"ss-server", "-s", kSsServer, "-p", kSsPort, "-k", "bench-pass", "-m", "aes-128-gcm"});
  });
  Child ssLocal([&] {
    execIn("", {"ss-local", "-s", kSsServer, "-p", kSsPort, "-b", "127.0.0.1", "-l", kSocksPort, "-k", "bench-pass",
                "-m", "aes-128-gcm"});
  });
  auto self = [] { return bench::cpuSecondsOf(::getpid()); };
  auto peer = [&] { return bench::cpuSecondsOf(ssLocal.pid); };
  // Both Shadowsocks clients reach the server outside the tunnel: the engine
  // through its marked sockets, ss-local through a bypass rule, as a user's
  // excluded network would.
  const std::string bypass = std::string(kSsServer) + "/32";
  std::string out;
  if (run({"ip", "rule", "add", "to", bypass, "table", "main", "priority", "8899"}, "", &out) != 0) {
    std::fprintf(stderr, "bypass rule: %s\n", out.c_str());
    return 1;
  }
  const std::vector<std::string> socks = {"--socks5", std::string("127.0.0.1:") + kSocksPort};
  Path direct{"direct", {"--noproxy", "*"}, self, {}, {}}, freedom{"tun -> freedom", {"--noproxy", "*"}, self, {}, {}};
  Path peerPath{"ss-local socks", socks, peer, {}, {}}, ours{"tun -> shadowsocks", {"--noproxy", "*"}, self, {}, {}};
  // ss-local answers once it listens; a first round through it waits for that.
  for (int i = 0; i < 200 && !peerPath.round(1 << 20); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  peerPath.speed.clear();
  peerPath.cpuPerGiB.clear();
  for (int i = 0; i < rounds; ++i) {
    if (!direct.round(bytes)) {
      std::fprintf(stderr, "the direct download failed\n");
      return 1;
    }
  }

  bool routed = false;
  auto withEngine = [&](const std::string& outbound, auto&& body) -> bool {
    auto inst = ke::Instance::create(
        R"({"inbounds":[{"tag":"tun-in","protocol":"tun","settings":{"name":"korvid0","MTU":1500}}],"outbounds":[)" +
        outbound + "]}");
    if (!inst || !(*inst)->start()) {
      std::fprintf(stderr, "engine failed to start\n");
      return false;
    }
    // The rules and the firewall table once, the device's addresses and route for each engine.
    if (auto err = routed ? lab.address() : lab.route(); !err.empty()) {
      std::fprintf(stderr, "routing: %s\n", err.c_str());
      return false;
    }
    routed = true;
    const bool ok = body();
    (void)(*inst)->close();
    return ok;
  };
  bool fine = withEngine(R"({"protocol":"freedom","tag":"direct"})", [&] {
    for (int i = 0; i < rounds; ++i)
      if (!freedom.round(bytes)) return false;
    return true;
  });
  fine =
      fine && withEngine(std::string(R"({"protocol":"shadowsocks","settings":{"servers":[{"address":")") + kSsServer +
                             R"(","port":)" + kSsPort + R"(,"method":"aes-128-gcm","password":"bench-pass"}]}})",
                         [&] {
                           for (int i = 0; i < rounds; ++i) {
                             // Alternating which goes first keeps a neighbour's burst from favouring one side.
                             Path& first = i % 2 ? peerPath : ours;
                             Path& second = i % 2 ? ours : peerPath;
                             if (!first.round(bytes) || !second.round(bytes)) return false;
                           }
                           return true;
                         });
  if (!fine) {
    std::fprintf(stderr, "a download failed\n");
    return 1;
  }
  std::printf("download of %llu MiB, one stream, MTU 1500, median of %d rounds; CPU of the client in s per GiB\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("%-22s %10s %10s\n", "path", "MB/s", "CPU");
  std::printf("%-22s %10.1f %10s\n", direct.name, median(direct.speed), "-");
  for (const Path* p : {&freedom, &peerPath, &ours})
    std::printf("%-22s %10.1f %10.3f\n", p->name, median(p->speed), median(p->cpuPerGiB));
  const double ps = median(peerPath.speed), pc = median(peerPath.cpuPerGiB);
  std::printf("tun -> shadowsocks against ss-local: throughput %.2f, CPU %.2f\n", ps > 0 ? median(ours.speed) / ps : 0,
              pc > 0 ? median(ours.cpuPerGiB) / pc : 0);
  return 0;
}
