// How long korvidd takes to bring the tunnel up and down: `start` until its
// reply says running, and `stop` until its reply, over 20 rounds, once with
// routing and the firewall done in-process (the default) and once through the
// ip and nft programs (-net-commands), in the same run. Runs korvidd in a
// private network namespace, so it needs root.
//
//   korvid_bench_connect [path/to/korvidd] [rounds]
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "control_socket.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// A tun inbound and a direct outbound: enough for the engine to start and
// for the daemon to install everything it installs for a real server.
const char* kStart = R"({"cmd":"start","config":"{\"inbounds\":[{\"tag\":\"tun-in\",\"protocol\":\"tun\",)"
                     R"(\"settings\":{\"name\":\"korvid0\",\"MTU\":1500}}],\"outbounds\":[{\"protocol\":\"freedom\",)"
                     R"(\"tag\":\"direct\"}]}","bypass":["10.0.0.0/8","192.168.0.0/16","2001:db8::/32"]})"
                     "\n";
const char* kStop = "{\"cmd\":\"stop\"}\n";

// One request on its own connection, as the app sends it; the reply line.
std::string ask(const std::string& sock, const char* line) {
  int fd = bench::dialControl(sock);
  if (fd < 0) return "";
  std::string reply;
  if (::send(fd, line, std::strlen(line), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(line))) {
    char buf[512];
    while (reply.find('\n') == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

struct Spread {
  double median, min, max;
};

Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {0, 0, 0};
  std::size_t n = ms.size();
  double median = n % 2 ? ms[n / 2] : (ms[n / 2 - 1] + ms[n / 2]) / 2;
  return {median, ms.front(), ms.back()};
}

struct Figures {
  Spread start, stop;
  bool ok = false;
};

Figures measure(const std::string& bin, const std::string& dir, bool netCommands, int rounds) {
  std::string sock = dir + (netCommands ? "/commands.sock" : "/netlink.sock");
  std::vector<std::string> args = {bin, "-sock=" + sock, "-geo=" + dir};
  if (netCommands) args.push_back("-net-commands");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  Figures f;
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return f;
  }
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    int fd = bench::dialControl(sock);
    up = fd >= 0;
    if (up) ::close(fd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<double> starts, stops;
  // Round 0 warms up (first engine start, first netlink and nftables use) and is not counted.
  for (int round = 0; up && round <= rounds; ++round) {
    auto t0 = Clock::now();
    std::string started = ask(sock, kStart);
    auto t1 = Clock::now();
    std::string stopped = ask(sock, kStop);
    auto t2 = Clock::now();
    if (started.find("\"running\":true") == std::string::npos ||
        stopped.find("\"ok\":true,\"running\":false") == std::string::npos) {
      std::fprintf(stderr, "round %d failed:\n  start: %s  stop: %s", round, started.c_str(), stopped.c_str());
      up = false;
      break;
    }
    if (round == 0) continue;
    starts.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    stops.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  f.ok = up;
  f.start = spread(starts);
  f.stop = spread(stops);
  return f;
}

bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "korvidd").string();
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root: korvidd runs in a private network namespace\n");
    return 1;
  }
  // Loopback up, as on any host: nothing else is needed, nothing is carried.
  if (!loopbackUp()) {
    std::fprintf(stderr, "cannot bring lo up\n");
    return 1;
  }
  char dir[] = "/tmp/korvid-bench-XXXXXX";
  std::string base = ::mkdtemp(dir);
  std::printf("korvidd start -> running and stop, %d rounds each (ms; goals: start < 100, stop < 50)\n", rounds);
  std::printf("%-22s %26s %26s\n", "", "start median (min-max)", "stop median (min-max)");
  int status = 0;
  for (bool netCommands : {false, true}) {
    auto f = measure(bin, base, netCommands, rounds);
    if (!f.ok) status = 1;
    std::printf("%-22s %10.1f (%5.1f-%6.1f)   %10.1f (%5.1f-%6.1f)\n",
                netCommands ? "ip and nft programs" : "in-process (default)", f.start.median, f.start.min, f.start.max,
                f.stop.median, f.stop.min, f.stop.max);
  }
  fs::remove_all(base);
  return status;
}
