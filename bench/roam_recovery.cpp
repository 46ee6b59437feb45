// Seconds from a switch of the default route to the first fetch through the tunnel that
// succeeds again, per protocol (Shadowsocks, VLESS over TLS, Hysteria 2; goal: at most 3 s).
// The client namespace has two uplinks to a far namespace with the servers; each round brings
// the other uplink up, moves the default route to it and takes the old one down. Fetches are
// tried back to back with a 1 s limit each, so a figure is good to about that much when a
// fetch hangs on the old path.
// A second table stops korvidd (SIGSTOP) under the same fetch loop, as a frozen process or a
// sleep without logind does, and times the first good fetch after SIGCONT, for Shadowsocks and
// Hysteria 2 (goal: at most 3 s). Every pause is longer than the daemon's own stall gap, so it
// knows it was paused; 8 s leaves the servers' state alone, while 40 s outlasts the Hysteria test
// server's 30 s idle timeout, so the QUIC connection the client kept is gone on the far side.
// With the default 5 rounds the whole run takes about ten minutes. Needs root; runs korvidd,
// korvidctl and the servers by PID.
//
//   korvid_bench_roam [rounds] [pause seconds, comma-separated; 8,40 unless given]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/e2e/e2e_support.h"

using namespace korvid::e2e;
using Clock = std::chrono::steady_clock;

namespace {

struct Lab : NamespacePair {
  Lab() : NamespacePair("kb", "korvid-bench-roam-") {}
  std::string bin = KORVID_BENCH_BIN_DIR, up[2];

  Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {bin + "/korvidctl", "--socket", (scratch / "run" / "ctl.sock").string()});
    return runProgram(args, scratch, homeEnv((scratch / "home").string()));
  }
  bool fetch(const char* limit) {
    auto r = inClient({"curl", "-s", "--max-time", limit, "http://11.99.1.2:8080/hello.txt"});
    return r.code == 0 && r.out == "ok\n";
  }
  bool setUp() {
    fs::remove_all(scratch);
    fs::create_directories(scratch / "www");
    fs::create_directories(scratch / "run");
    std::ofstream(scratch / "www" / "hello.txt") << "ok\n";
    up[0] = "kb1c" + id;
    up[1] = "kb2c" + id;
    const std::vector<std::vector<std::string>> cmds = {
        {"ip", "netns", "add", client},
        {"ip", "netns", "add", server},
        {"ip", "link", "add", up[0], "netns", client, "type", "veth", "peer", "name", "kb1s" + id, "netns", server},
        {"ip", "link", "add", up[1], "netns", client, "type", "veth", "peer", "name", "kb2s" + id, "netns", server},
        {"ip", "-n", client, "addr", "add", "10.99.0.1/24", "dev", up[0]},
        {"ip", "-n", client, "addr", "add", "10.98.0.1/24", "dev", up[1]},
        {"ip", "-n", server, "addr", "add", "10.99.0.2/24", "dev", "kb1s" + id},
        {"ip", "-n", server, "addr", "add", "10.98.0.2/24", "dev", "kb2s" + id},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", server, "link", "set", "lo", "up"},
        {"ip", "-n", client, "link", "set", up[0], "up"},
        {"ip", "-n", client, "link", "set", up[1], "up"},
        {"ip", "-n", server, "link", "set", "kb1s" + id, "up"},
        {"ip", "-n", server, "link", "set", "kb2s" + id, "up"},
        {"ip", "-n", client, "route", "add", "default", "via", "10.99.0.2", "dev", up[0]},
        {"ip", "-n", client, "addr", "add", "1.1.1.1/32", "dev", "lo"},
        {"ip", "-n", server, "addr", "add", "11.99.1.2/32", "dev", "lo"},
        {"ip", "-n", server, "addr", "add", "11.99.2.1/32", "dev", "lo"},
    };
    for (const auto& c : cmds) {
      if (sh(c).code != 0) return false;
    }
    const std::string cert = (scratch / "cert.pem").string(), key = (scratch / "key.pem").string();
    sh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
        "-keyout", key, "-out", cert, "-subj", "/CN=test.local", "-addext", "subjectAltName=DNS:test.local"});
    pin = sh({"sh", "-c", "openssl x509 -in '" + cert + "' -outform der | sha256sum | cut -c1-64"}).out.substr(0, 64);
    std::ofstream(scratch / "v2ray.json")
        << R"({"inbounds":[{"listen":"11.99.2.1","port":8443,"protocol":"vless","settings":{"clients":[{"id":")"
        << kUuid << R"("}],"decryption":"none"},"streamSettings":{"security":"tls","tlsSettings":{"certificates":[)"
        << R"({"certificateFile":")" << cert << R"(","keyFile":")" << key
        << R"("}]}}}],"outbounds":[{"protocol":"freedom"}]})";
    auto far = [&](std::vector<std::string> argv, const char* log) {
      argv.insert(argv.begin(), {"ip", "netns", "exec", server});
      procs.push_back(std::make_unique<Background>(argv, scratch / log));
    };
    far({"python3", "-m", "http.server", "8080", "--bind", "11.99.1.2", "--directory", (scratch / "www").string()},
        "web.log");
    far({"ss-server", "-u", "-s", "11.99.2.1", "-p", "8388", "-k", "bench-pass", "-m", "aes-256-gcm"}, "ss.log");
    far({"v2ray", "-config", (scratch / "v2ray.json").string()}, "v2ray.log");
    far({fs::path(bin).parent_path() / "tests" / "korvid_hysteria_server", "11.99.2.1", "4433", "bench pass", cert,
         key},
        "hy.log");
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{
            "ip", "netns", "exec", client, bin + "/korvidd", "-sock", (scratch / "run" / "ctl.sock").string(), "-geo",
            (fs::path(bin).parent_path() / "geo").string(), "-state", (scratch / "state").string()},
        scratch / "korvidd.log", std::vector<std::string>{"RUNTIME_DIRECTORY=" + (scratch / "run").string()}));
    daemon = procs.back().get();
    return eventually([&] { return fs::exists(scratch / "run" / "ctl.sock"); }) &&
           listeningIn(server, "-ltn", 8080, scratch) && listeningIn(server, "-ltn", 8388, scratch) &&
           listeningIn(server, "-ltn", 8443, scratch) && listeningIn(server, "-lun", 4433, scratch);
  }

  // The default route to uplink `to`, the other one down; seconds until a fetch succeeds.
  double switchTo(int to) {
    const std::string via = to == 0 ? "10.99.0.2" : "10.98.0.2";
    inClient({"ip", "link", "set", up[to], "up"});
    // Let the link settle before the clock starts: the figure is the tunnel's, not the veth's.
    eventually([&] { return inClient({"ip", "route", "replace", "default", "via", via, "dev", up[to]}).code == 0; });
    const auto t0 = Clock::now();
    inClient({"ip", "link", "set", up[1 - to], "down"});
    if (!eventually([&] { return fetch("1"); }, std::chrono::seconds(60))) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // korvidd stopped for `pause` under the fetch loop; seconds from SIGCONT to a good fetch.
  double pauseFor(std::chrono::milliseconds pause) {
    ::kill(daemon->pid, SIGSTOP);
    const auto until = Clock::now() + pause;
    while (Clock::now() < until) (void)fetch("1");
    ::kill(daemon->pid, SIGCONT);
    const auto t0 = Clock::now();
    if (!eventually([&] { return fetch("1"); }, std::chrono::seconds(90))) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

  Background* daemon = nullptr;
  static constexpr const char* kUuid = "3f0c8a6e-5b1d-4c2e-9a7f-6d8e1b2c3a4f";
  std::string pin;
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root (network namespaces)\n");
    return 2;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<std::chrono::seconds> pauses;
  for (std::string list = argc > 2 ? argv[2] : "8,40"; !list.empty();) {
    const auto comma = list.find(',');
    pauses.emplace_back(std::max(1, std::atoi(list.substr(0, comma).c_str())));
    list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
  }
  Lab lab;
  if (!lab.setUp()) {
    std::fprintf(stderr, "set-up failed:\n%s", slurp(lab.scratch / "korvidd.log").c_str());
    lab.tearDown();
    return 1;
  }
  const struct {
    const char* name;
    std::string link;
  } protos[] = {
      {"shadowsocks", "ss://YWVzLTI1Ni1nY206YmVuY2gtcGFzcw@11.99.2.1:8388#ss"},
      {"vless+tls", "vless://" + std::string(Lab::kUuid) +
                        "@11.99.2.1:8443?security=tls&sni=test.local&type=tcp&pcs=" + lab.pin + "#vl"},
      {"hysteria2", "hy2://bench%20pass@11.99.2.1:4433/?sni=test.local&pinSHA256=" + lab.pin + "#hy"},
  };
  std::printf("%-12s %8s %8s %8s   (seconds from the route switch to the first good fetch; goal <= 3)\n", "protocol",
              "median", "max", "rounds");
  int at = 0;  // the uplink the default route uses now
  for (const auto& p : protos) {
    lab.ctl({"add", p.link});
    auto name = p.link.substr(p.link.rfind('#') + 1);
    if (lab.ctl({"connect", name}).code != 0 || !eventually([&] { return lab.fetch("2"); })) {
      std::printf("%-12s   connect failed\n", p.name);
      continue;
    }
    std::vector<double> took;
    for (int i = 0; i < rounds; ++i) {
      at = 1 - at;
      took.push_back(lab.switchTo(at));
    }
    lab.ctl({"disconnect"});
    std::sort(took.begin(), took.end());
    if (took.front() < 0) {
      std::printf("%-12s   a round never recovered within 60 s\n", p.name);
      continue;
    }
    std::printf("%-12s %8.2f %8.2f %8d\n", p.name, took[took.size() / 2], took.back(), rounds);
  }
  std::printf("\n%-12s %6s %8s %8s %8s   (seconds from SIGCONT to the first good fetch; goal <= 3)\n", "protocol",
              "pause", "median", "max", "rounds");
  for (const auto& p : protos) {
    // Shadowsocks is the comparison; VLESS over TLS dials per connection as it does.
    if (std::string_view(p.name) == "vless+tls") continue;
    auto name = p.link.substr(p.link.rfind('#') + 1);
    for (const auto pause : pauses) {
      if (lab.ctl({"connect", name}).code != 0 || !eventually([&] { return lab.fetch("2"); })) {
        std::printf("%-12s   connect failed\n", p.name);
        continue;
      }
      std::vector<double> took;
      for (int i = 0; i < rounds; ++i) took.push_back(lab.pauseFor(pause));
      lab.ctl({"disconnect"});
      std::sort(took.begin(), took.end());
      if (took.front() < 0) {
        std::printf("%-12s %5ds   a round never recovered within 90 s\n", p.name, int(pause.count()));
      } else {
        std::printf("%-12s %5ds %8.2f %8.2f %8d\n", p.name, int(pause.count()), took[took.size() / 2], took.back(),
                    rounds);
      }
      std::fflush(stdout);
    }
  }
  lab.tearDown();
  return 0;
}
