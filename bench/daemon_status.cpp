// Status round trips against a real korvidd, with 1 and 16 concurrent
// clients, each request on its own connection as the app sends them (and,
// for comparison, many requests on one kept connection); then korvidd's
// resident memory while idle. Runs korvidd in a private network namespace,
// so it needs root.
//
//   korvid_bench_daemon [path/to/korvidd] [seconds per run]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control_socket.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to posix_spawn below, so korvidd starts with the environment of this program.
extern char** environ;

namespace {

// One request and its reply line on `fd`.
bool roundTrip(int fd) {
  // sizeof also counts the terminating NUL, so one is taken off: 18 - 1 = 17 bytes go out, the
  // last of them the newline that ends the request.
  static const char req[] = "{\"cmd\":\"status\"}\n";
  if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != sizeof req - 1) return false;
  char buf[256];
  // A reply may arrive in pieces. Each piece overwrites the one before, as only the newline
  // matters: it ends the round trip, while a closed connection or an error before it counts as a
  // failure.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) return true;
  }
}

struct Figures {
  double perSecond;
  double p50us, p99us;
};

// A client whose dial or round trip fails leaves its loop early; the samples it took until then
// still count.
Figures measure(const std::string& sock, int clients, double seconds, bool keepConnection) {
  // One vector per client, sized before the threads start: each thread appends only to its own
  // without a lock, and they are merged after the joins.
  std::vector<std::vector<double>> samples(clients);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // `c` is copied because the loop goes on changing it; what is captured by reference outlives
    // the threads, which are joined below.
    threads.emplace_back([&, c] {
      int kept = keepConnection ? bench::dialControl(sock) : -1;
      while (!stop.load(std::memory_order_relaxed)) {
        // Taken before the dial and read again after the close, so a sample with a connection per
        // request includes both. A kept connection is dialled outside the timed part.
        auto s = Clock::now();
        int fd = keepConnection ? kept : bench::dialControl(sock);
        bool ok = fd >= 0 && roundTrip(fd);
        if (!keepConnection && fd >= 0) ::close(fd);
        if (!ok) break;
        samples[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
      }
      if (kept >= 0) ::close(kept);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  // Read after the joins, so requests that were still under way when `stop` was set are in both
  // the count and the time.
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  if (all.empty()) return {0, 0, 0};
  // Indexes into the sorted samples: with 1000 of them, p50 is all[500] and p99 is all[990].
  return {all.size() / elapsed, all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]};
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the colon and stops at the unit.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : (fs::read_symlink("/proc/self/exe").parent_path() / "korvidd").string();
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  // Unshared before the spawn, so that korvidd inherits the new namespace.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root: korvidd runs in a private network namespace\n");
    return 1;
  }
  // mkdtemp fills in the X's in place, so `dir` later names the directory to remove.
  char dir[] = "/tmp/korvid-bench-XXXXXX";
  std::string sock = std::string(::mkdtemp(dir)) + "/ctl.sock";
  std::string sockFlag = "-sock=" + sock;
  char* args[] = {bin.data(), sockFlag.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", bin.c_str());
    return 1;
  }
  // Polls for the socket file for about 5 s at most (500 x 10 ms).
  for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long idleBefore = rssKiB(pid);
  std::printf("korvidd idle RSS at start-up: %.1f MB (goal < 15 MB)\n", idleBefore / 1024.0);
  for (bool keep : {false, true}) {
    for (int clients : {1, 16}) {
      auto f = measure(sock, clients, seconds, keep);
      std::printf("status, %2d client%s, %s: %8.0f round trips/s  p50 %6.1f us  p99 %6.1f us (goal p99 < 1000 us)\n",
                  clients, clients == 1 ? " " : "s", keep ? "kept connection   " : "connection per req",
                  f.perSecond, f.p50us, f.p99us);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::printf("korvidd idle RSS after the runs:  %.1f MB\n", rssKiB(pid) / 1024.0);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir);
  return 0;
}
