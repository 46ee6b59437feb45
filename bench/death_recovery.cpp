// Seconds from a server's death to traffic through the tunnel again (goal: at most 10 s).
//
// Two Shadowsocks servers in the far namespace, A and B; `korvidctl watch auto` keeps the tunnel
// (started and ended by PID), and a fetch loop runs through it. Each round kills the active
// server and times the first fetch that succeeds through the other one. Which server carried a
// fetch is read from nft counters on the far side: each server makes its outbound connections
// from an address of its own (ss-server -b), and only the bench's fetches go to port 8080.
// A second table kills the server of `korvidctl watch NAME` (a fixed server) and times the
// `stalled NAME` line.
//
// watch talks to korvidd through a relay of the bench's that notes, with the time, every
// `stats` reply whose dial_errors moved, every health-check probe and every start; with watch's
// own lines that gives where the seconds went: the first failed dial the app saw, the two
// failed checks, the failover's new engine and the first good fetch, each in seconds after the
// kill. The kill falls at a random point of watch's 1 s stats polls, as a real death does.
// Fetches are tried back to back with a 0.5 s limit each (a good one takes milliseconds here): a
// fetch opened while the daemon swaps engines can hang until its limit, so a figure is good to
// about that much; such a fetch is noted. Needs root; every program runs by PID.
//
//   korvid_bench_death [rounds] [--timeline]   (--timeline: every noted event of each round)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/e2e/e2e_support.h"
#include "korvid/appcore/json.h"

using namespace korvid::e2e;
using korvid::appcore::Json;
using Clock = std::chrono::steady_clock;

namespace {

// What happened when, in seconds on the bench's clock.
struct Events {
  struct Event {
    double at;
    std::string what;
  };
  const Clock::time_point origin = Clock::now();
  std::mutex mu;
  std::vector<Event> list;

  double now() const { return std::chrono::duration<double>(Clock::now() - origin).count(); }
  void add(std::string what) {
    std::lock_guard lock(mu);
    list.push_back({now(), std::move(what)});
  }
  // Every event from `from` to `to`, each in seconds after `from`.
  void print(double from, double to) {
    std::lock_guard lock(mu);
    for (const auto& e : list) {
      if (e.at >= from && e.at <= to) std::printf("        %7.2f  %s\n", e.at - from, e.what.c_str());
    }
  }
  // The time of the n-th (from 0) event at or after `from` that starts with `prefix`.
  std::optional<double> find(const std::string& prefix, double from, int n = 0) {
    std::lock_guard lock(mu);
    for (const auto& e : list) {
      if (e.at >= from && e.what.starts_with(prefix) && n-- == 0) return e.at;
    }
    return std::nullopt;
  }
};

// A Unix socket in front of korvidd's: every line goes through unchanged; replies are noted,
// requests only by their command (a probe's request holds the server's configuration).
class Relay {
 public:
  Relay(std::string listenPath, std::string daemonPath, Events& events)
      : path_(std::move(listenPath)), daemon_(std::move(daemonPath)), events_(events) {}
  ~Relay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : conns_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool start() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(path_);
    ::unlink(path_.c_str());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return false;
    acceptor_ = std::thread([this] { acceptLoop(); });
    return true;
  }

 private:
  static sockaddr_un address(const std::string& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    p.copy(a.sun_path, sizeof a.sun_path - 1);
    return a;
  }
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int client) {
    int d = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = address(daemon_);
    if (d < 0 || ::connect(d, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (d >= 0) ::close(d);
      ::close(client);
      return;
    }
    std::deque<std::string> asked;
    std::string fromClient, fromDaemon;
    bool clientOpen = true;
    char buf[65536];
    while (!stop_) {
      pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {d, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (clientOpen && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) {
          // The client may close its side after its request and still wait for the answer.
          clientOpen = false;
          ::shutdown(d, SHUT_WR);
        } else {
          (void)::send(d, buf, size_t(n), MSG_NOSIGNAL);
          fromClient.append(buf, size_t(n));
          for (auto nl = fromClient.find('\n'); nl != std::string::npos; nl = fromClient.find('\n')) {
            const Json req = Json::parse(fromClient.substr(0, nl), nullptr, false);
            asked.push_back(req.is_object() ? req.value("cmd", std::string("?")) : std::string("?"));
            if (asked.back() == "probe" || asked.back() == "start" || asked.back() == "ping_tcp") {
              events_.add("asked " + asked.back());
            }
            fromClient.erase(0, nl + 1);
          }
        }
      }
      if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(d, buf, sizeof buf);
        if (n <= 0) break;
        (void)::send(client, buf, size_t(n), MSG_NOSIGNAL);
        fromDaemon.append(buf, size_t(n));
        for (auto nl = fromDaemon.find('\n'); nl != std::string::npos; nl = fromDaemon.find('\n')) {
          std::string cmd = asked.empty() ? std::string("?") : asked.front();
          if (!asked.empty()) asked.pop_front();
          note(cmd, Json::parse(fromDaemon.substr(0, nl), nullptr, false));
          fromDaemon.erase(0, nl + 1);
        }
      }
    }
    ::close(d);
    ::close(client);
  }
  void note(const std::string& cmd, const Json& reply) {
    if (!reply.is_object()) return;
    if (cmd == "stats") {
      const int64_t n = reply.value("dial_errors", int64_t(0));
      if (n != dialErrors_.exchange(n)) events_.add("dial_errors " + std::to_string(n));
    } else if (cmd == "probe" && reply.contains("probe")) {
      const Json& p = reply["probe"];
      events_.add(p.value("OK", false) ? "probe ok" : "probe failed " + p.value("Error", std::string()));
    } else if (cmd == "ping_tcp" && reply.contains("probe")) {
      events_.add(reply["probe"].value("OK", false) ? "ping ok" : "ping failed");
    } else if (cmd == "start") {
      events_.add(reply.value("ok", false) ? "start ok" : "start failed");
    }
  }

  const std::string path_, daemon_;
  Events& events_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> dialErrors_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor alone until it has ended
};

// Notes each new line of a growing file, as watch writes its log.
class Tail {
 public:
  Tail(fs::path file, Events& events) : file_(std::move(file)), events_(events), thread_([this] { loop(); }) {}
  ~Tail() {
    stop_ = true;
    thread_.join();
  }

 private:
  void loop() {
    size_t seen = 0;
    while (!stop_) {
      std::string text = slurp(file_);
      for (auto nl = text.find('\n', seen); nl != std::string::npos; nl = text.find('\n', seen)) {
        events_.add("watch " + text.substr(seen, nl - seen));
        seen = nl + 1;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  const fs::path file_;
  Events& events_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Lab : NamespacePair {
  Lab() : NamespacePair("kd", "korvid-bench-death-") {}
  std::string bin = KORVID_BENCH_BIN_DIR;
  Events events;
  std::mt19937 random{std::random_device{}()};
  std::unique_ptr<Background> ss[2];
  std::unique_ptr<Relay> relay;
  static constexpr const char* kName[2] = {"A", "B"};

  std::string sock(const char* name) const { return (scratch / "run" / name).string(); }
  Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {bin + "/korvidctl", "--socket", sock("ctl.sock")});
    return runProgram(args, scratch, homeEnv((scratch / "home").string()));
  }
  bool fetch() {
    auto r = inClient({"curl", "-s", "--max-time", "0.5", "http://11.99.1.2:8080/hello.txt"});
    if (r.code == 28) events.add("fetch timed out");  // the others fail in milliseconds
    return r.code == 0 && r.out == "ok\n";
  }
  // Packets of fetches that server i carried to the web server.
  long carried(int i) {
    auto r =
        sh({"ip", "netns", "exec", server, "nft", "list", "counter", "inet", "bench", std::string("via") + kName[i]});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("packets ([0-9]+)")) ? std::stol(m[1]) : -1;
  }
  void startServer(int i) {
    const std::string port = std::to_string(8388 + i), from = "11.99.3." + std::to_string(i + 1);
    ss[i] = std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "ss-server", "-u", "-s", "10.99.0.2", "-p", port, "-k",
                                 "bench-pass", "-m", "aes-256-gcm", "-d", "1.1.1.1", "-b", from},
        scratch / ("ss-" + port + ".log"));
    listeningIn(server, "-ltn", 8388 + i, scratch);
  }
  void killServer(int i) {
    ::kill(ss[i]->pid, SIGKILL);
    ::waitpid(ss[i]->pid, nullptr, 0);
    ss[i]->pid = -1;
    ss[i].reset();
  }

  bool setUp() {
    fs::remove_all(scratch);
    fs::create_directories(scratch / "www");
    fs::create_directories(scratch / "run");
    std::ofstream(scratch / "www" / "hello.txt") << "ok\n";
    auto cmds = namespacePair(client, server, "kdc" + id, "kds" + id);
    cmds.push_back({"ip", "-n", server, "addr", "add", "1.1.1.1/32", "dev", "lo"});
    cmds.push_back({"ip", "-n", server, "addr", "add", "11.99.3.1/32", "dev", "lo"});
    cmds.push_back({"ip", "-n", server, "addr", "add", "11.99.3.2/32", "dev", "lo"});
    cmds.push_back({"ip", "netns", "exec", server, "nft",
                    "add table inet bench; add counter inet bench viaA; add counter inet bench viaB; "
                    "add chain inet bench out { type filter hook output priority 0; }; "
                    "add rule inet bench out ip saddr 11.99.3.1 tcp dport 8080 counter name viaA; "
                    "add rule inet bench out ip saddr 11.99.3.2 tcp dport 8080 counter name viaB"});
    for (const auto& c : cmds) {
      if (auto r = sh(c); r.code != 0) {
        std::fprintf(stderr, "%s %s: %s", c[0].c_str(), c[1].c_str(), r.err.c_str());
        return false;
      }
    }
    const auto [host, port] = originHost(KORVID_SPEEDTEST_ORIGIN);
    if (auto bad = makeSpeedCertificates(*this, host); !bad.empty()) {
      std::fprintf(stderr, "%s", bad.c_str());
      return false;
    }
    if (!startNameServer(*this, server) || !startNameServer(*this, client) || !startSpeedService(*this, server, port))
      return false;
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-m", "http.server", "8080", "--bind",
                                 "11.99.1.2", "--directory", (scratch / "www").string()},
        scratch / "web.log"));
    startServer(0);
    startServer(1);
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", client, bin + "/korvidd", "-sock", sock("ctl.sock"), "-geo",
                                 (fs::path(bin).parent_path() / "geo").string(), "-state",
                                 (scratch / "state").string()},
        scratch / "korvidd.log",
        std::vector<std::string>{"RUNTIME_DIRECTORY=" + (scratch / "run").string(),
                                 "SSL_CERT_FILE=" + (scratch / "ca.pem").string()}));
    if (!eventually([&] { return fs::exists(sock("ctl.sock")); }) || !listeningIn(server, "-ltn", 8080, scratch))
      return false;
    relay = std::make_unique<Relay>(sock("watch.sock"), sock("ctl.sock"), events);
    // "aes-256-gcm:bench-pass"
    const std::string key = "ss://YWVzLTI1Ni1nY206YmVuY2gtcGFzcw@10.99.0.2:";
    return relay->start() && ctl({"add", key + "8388#A", key + "8389#B"}).code == 0;
  }
  void finish() {
    relay.reset();
    for (auto& s : ss) s.reset();
    tearDown();
  }

  // `korvidctl watch TARGET` through the relay, its lines noted while it runs.
  struct Watch {
    std::unique_ptr<Background> proc;
    std::unique_ptr<Tail> tail;
    fs::path log;
  };
  Watch startWatch(const std::string& target, int round) {
    Watch w;
    w.log = scratch / ("watch-" + target + "-" + std::to_string(round) + ".log");
    w.proc = std::make_unique<Background>(
        std::vector<std::string>{bin + "/korvidctl", "--socket", sock("watch.sock"), "watch", target}, w.log,
        homeEnv((scratch / "home").string()));
    w.tail = std::make_unique<Tail>(w.log, events);
    return w;
  }
  // SIGTERM to watch's PID; it leaves the tunnel as it is.
  void stopWatch(Watch& w) {
    ::kill(w.proc->pid, SIGTERM);
    ::waitpid(w.proc->pid, nullptr, 0);
    w.proc->pid = -1;
    w.tail.reset();
  }

  // The server `watch` connected to since `from`, a fetch carried by it and the first health
  // check after the connect answered: the state a server dies in after a while of use.
  int settled(double from) {
    std::optional<double> at;
    int which = -1;
    eventually(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if ((at = events.find(std::string("watch connected ") + kName[i], from))) which = i;
          }
          return which >= 0;
        },
        60s);
    if (which < 0) return -1;
    const long before = carried(which);
    if (!eventually([&] { return fetch() && carried(which) > before; }, 30s)) return -1;
    if (!eventually([&] { return events.find("probe ok", *at).has_value(); }, 30s)) return -1;
    // That check ran on the 1 s grid of watch's stats polls: a death falls anywhere on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1999)(random)));
    return which;
  }
};

struct Row {
  double total = -1;
  std::string carrier;
  std::optional<double> dial, check1, check2, failover;
};

std::string cell(std::optional<double> t) {
  char b[16];
  if (!t) return "-";
  std::snprintf(b, sizeof b, "%.2f", *t);
  return b;
}

// Seconds after `t0` of the n-th event starting with `prefix`.
std::optional<double> after(Events& ev, const std::string& prefix, double t0, int n = 0) {
  auto t = ev.find(prefix, t0, n);
  if (!t) return std::nullopt;
  return *t - t0;
}

void summary(std::vector<double> took, int rounds) {
  std::sort(took.begin(), took.end());
  if (took.empty() || took.front() < 0) {
    std::printf("  a round did not recover (see above)\n");
    return;
  }
  std::printf("  median %.2f s, max %.2f s over %d rounds (goal <= 10 s: %s)\n", took[took.size() / 2], took.back(),
              rounds, took.back() <= 10 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 2;
  }
  int rounds = 5;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--timeline") {
      timeline = true;
    } else {
      rounds = std::max(1, std::atoi(argv[i]));
    }
  }
  Lab lab;
  if (!lab.setUp()) {
    std::fprintf(stderr, "set-up failed:\n%s", slurp(lab.scratch / "korvidd.log").c_str());
    lab.finish();
    return 1;
  }
  Events& ev = lab.events;

  std::printf("Automatic choice (korvidctl watch auto): the active server is killed.\n");
  std::printf("%5s %5s %7s %7s   %s\n", "round", "died", "carrier", "total",
              "dial_errors grew / check failed / again / new engine / good fetch (s after the kill)");
  std::vector<double> took;
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      if (!lab.ss[i]) lab.startServer(i);
    }
    const double from = ev.now();
    auto watch = lab.startWatch("auto", round);
    const int dead = lab.settled(from);
    if (dead < 0) {
      std::printf("%5d   no settled connection: %s\n", round, slurp(watch.log).c_str());
      lab.stopWatch(watch);
      took.push_back(-1);
      continue;
    }
    const int other = 1 - dead;
    const long before = lab.carried(other);
    const double t0 = ev.now();
    lab.killServer(dead);
    Row row;
    if (eventually([&] { return lab.fetch() && lab.carried(other) > before; }, 90s)) row.total = ev.now() - t0;
    row.carrier = row.total < 0 ? "none" : Lab::kName[other];
    row.dial = after(ev, "dial_errors", t0);
    row.check1 = after(ev, "probe failed", t0);
    row.check2 = after(ev, "probe failed", t0, 1);
    // The tunnel moved when the daemon started the new engine; watch says so just after.
    row.failover = after(ev, "start ok", t0);
    lab.stopWatch(watch);
    const std::string told = std::string("failover ") + Lab::kName[dead] + " -> " + Lab::kName[other];
    if (slurp(watch.log).find(told) == std::string::npos) row.carrier += " (watch printed no failover)";
    took.push_back(row.total);
    std::printf("%5d %5s %7s %7s   %s / %s / %s / %s / %s\n", round, Lab::kName[dead], row.carrier.c_str(),
                cell(row.total < 0 ? std::nullopt : std::optional(row.total)).c_str(), cell(row.dial).c_str(),
                cell(row.check1).c_str(), cell(row.check2).c_str(), cell(row.failover).c_str(),
                cell(row.total < 0 ? std::nullopt : std::optional(row.total)).c_str());
    if (timeline) ev.print(t0, ev.now());
    std::fflush(stdout);
  }
  summary(took, rounds);

  std::printf("\nFixed server (korvidctl watch NAME): its server is killed.\n");
  std::printf("%5s %5s %7s   %s\n", "round", "died", "stalled",
              "dial_errors grew / check failed / again (s after the kill)");
  took.clear();
  for (int round = 1; round <= rounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      if (!lab.ss[i]) lab.startServer(i);
    }
    const int dead = (round - 1) % 2;
    const double from = ev.now();
    auto watch = lab.startWatch(Lab::kName[dead], round);
    if (lab.settled(from) != dead) {
      std::printf("%5d   no settled connection: %s\n", round, slurp(watch.log).c_str());
      lab.stopWatch(watch);
      took.push_back(-1);
      continue;
    }
    const double t0 = ev.now();
    lab.killServer(dead);
    const std::string line = std::string("watch stalled ") + Lab::kName[dead];
    // The fetch loop goes on, as applications keep trying.
    std::optional<double> stalled;
    eventually([&] { return (stalled = after(ev, line, t0)) || (lab.fetch(), false); }, 90s);
    lab.stopWatch(watch);
    took.push_back(stalled.value_or(-1));
    std::printf("%5d %5s %7s   %s / %s / %s\n", round, Lab::kName[dead], cell(stalled).c_str(),
                cell(after(ev, "dial_errors", t0)).c_str(), cell(after(ev, "probe failed", t0)).c_str(),
                cell(after(ev, "probe failed", t0, 1)).c_str());
    if (timeline) ev.print(t0, ev.now());
    std::fflush(stdout);
  }
  summary(took, rounds);
  lab.finish();
  return 0;
}
