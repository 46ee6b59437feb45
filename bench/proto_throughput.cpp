// Each proxy protocol with our engine as the client beside the peer's own
// client (ss-local, trojan in client mode, v2ray), both to the same server
// (ss-server, trojan, v2ray) in the same run: the same download from a local
// HTTP server through each, rounds alternating. Prints the throughput and
// the CPU seconds per GiB of each client (ours: this process, where the
// engine runs; the peer's: its process's /proc/PID/stat), the median of the
// rounds, and the ratios. The HTTP server, the proxy servers and curl are
// child processes, so neither side counts them. Last, the floor: what
// AES-128-GCM alone costs per GiB (openssl speed, at both ends of the run),
// and every case over TLS as a multiple of it. "fp=chrome" rows are links
// with a fingerprint (our own TLS client), the other TLS rows the library's.
//
// "srv rook" and "srv peer" are the server's CPU seconds per GiB while it
// serves each client. With v2ray's server they differ for a reason of the
// server's: it writes a record per 2 KiB, and each write leaves as a segment
// of its own while the receiver's window is open. Ours drains each batch at
// once with a window the kernel autotuned to megabytes, so the server pays
// per 2 KiB (2-4 KB a segment); v2ray's client in most runs lets its
// window of about 100 KiB fill, the server waits on it, and its writes leave
// 50-60 KB at a time. On loopback the server is then the limit of our rows.
// A fixed small receive buffer would cap every link with a longer round trip
// (one window per round trip) and did not reliably help here either, so the
// window stays the kernel's.
//
// The "veth" rows are the v2ray cases again with the servers in a namespace
// of their own behind a veth pair (root: `ip netns`), received by a thread
// of the kernel's as from a real interface rather than in the sender's
// context. There both clients' flows leave in the link's segments (about
// 1 KB on average: each 2 KiB record a full one and a short one) and the
// server costs nearly the same for either (ours about a tenth more).
//
//   korvid_bench_proto [MiB per download, default 256] [rounds, default 5] [only the
//   protocols whose name contains this]
#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_download.h"

namespace {

using namespace interop;
using nlohmann::json;

constexpr const char* kUuid = "6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90";

// Where the proxy server listens and the clients dial: loopback, or the far
// end of the veth link for the rows that cross one.
std::string serverAddress = "127.0.0.1";

// A namespace for the servers (the proxy server and the download server)
// behind a veth pair, this process and the peer's client outside it. On
// loopback a receiver's TCP work runs in whichever process sent the segment,
// so how the client reads shifts CPU onto the server; across the veth the
// receiving end is a device of its own whose packets are taken in by a
// kernel thread (GRO, threaded NAPI), as on a real interface, with an MTU
// of 1500. Needs root; `up` says whether it was made.
struct VethLink {
  std::string ns, host, far;
  bool up = false;
  static constexpr const char* kHostAddress = "10.234.77.1";
  static constexpr const char* kFarAddress = "10.234.77.2";
  VethLink() {
    const std::string id = std::to_string(::getpid());
    ns = "korvid-bench-" + id;
    host = "kbh" + id;
    far = "kbf" + id;
    up = sh("ip netns add " + ns) && sh("ip link add " + host + " type veth peer name " + far + " netns " + ns) &&
         sh("ip addr add " + std::string(kHostAddress) + "/30 dev " + host) && sh("ip link set " + host + " up") &&
         sh("ip -n " + ns + " addr add " + kFarAddress + "/30 dev " + far) &&
         sh("ip -n " + ns + " link set " + far + " up") && sh("ip -n " + ns + " link set lo up");
    // The download arrives at our end: received by NAPI in a thread of its own.
    if (up) up = receiveInThread(host);
  }
  ~VethLink() {
    sh("ip link del " + host + " 2>/dev/null");
    sh("ip netns del " + ns + " 2>/dev/null");
  }
  static bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  static bool receiveInThread(const std::string& dev) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    ethtool_value gro{ETHTOOL_SGRO, 1};
    ifr.ifr_data = reinterpret_cast<char*>(&gro);
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCETHTOOL, &ifr) == 0;
    if (fd >= 0) ::close(fd);
    FILE* t = std::fopen(("/sys/class/net/" + dev + "/threaded").c_str(), "w");
    const bool threaded = t && std::fputs("1", t) >= 0;
    if (t) std::fclose(t);
    return ok && threaded;
  }
};

bool waitTcpAt(const std::string& address, std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double viaSocks(std::uint16_t socksPort, const bench::ChildDownload& http) {
  return bench::curlMBps("--socks5 127.0.0.1:" + std::to_string(socksPort) + " " + http.url());
}

// One client's figures over the rounds.
struct Side {
  std::vector<double> speed, cpu, serverCpu;
  // One download through `socksPort`, the client's CPU read by `used` and the
  // server's by `served`, before and after.
  bool round(std::uint16_t socksPort, const bench::ChildDownload& http, double gib, auto&& used, auto&& served) {
    const double before = used(), serverBefore = served();
    const double s = viaSocks(socksPort, http);
    const double after = used(), serverAfter = served();
    if (s <= 0 || before < 0 || after < 0) return false;
    speed.push_back(s);
    cpu.push_back((after - before) / gib);
    serverCpu.push_back(serverBefore < 0 || serverAfter < 0 ? -1 : (serverAfter - serverBefore) / gib);
    return true;
  }
};

struct Case {
  std::string name;
  std::string peer;
  // Starts the server; returns its argv.
  std::function<std::vector<std::string>(const Scratch&, std::uint16_t serverPort)> server;
  // The peer client's argv, with a socks port of its own.
  std::function<std::vector<std::string>(const Scratch&, std::uint16_t serverPort, std::uint16_t socksPort)> client;
  // Our outbound to the same server.
  std::function<json(const Scratch&, std::uint16_t serverPort)> outbound;
  // The servers behind the veth link rather than on loopback.
  bool veth = false;
};

// `fingerprint` (ours only): a browser's hello through our own TLS client;
// none keeps the library's.
json v2rayStream(const Scratch& s, bool tls, bool server, const std::string& fingerprint = "") {
  json ss = {{"network", "tcp"}};
  if (!tls) return ss;
  ss["security"] = "tls";
  if (server) {
    ss["tlsSettings"] = {
        {"certificates", json::array({{{"certificateFile", s.dir + "/cert.pem"}, {"keyFile", s.dir + "/key.pem"}}})}};
  } else {
    ss["tlsSettings"] = {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({s.pin})}};
    if (!fingerprint.empty()) ss["tlsSettings"]["fingerprint"] = fingerprint;
  }
  return ss;
}

std::vector<std::string> v2rayRun(const Scratch& s, const std::string& name, const json& cfg) {
  return {"v2ray", "-config", s.write(name, cfg.dump())};
}

Case v2rayCase(const std::string& name, const std::string& protocol, bool tls, const std::string& vmessSecurity,
               const std::string& fingerprint = "") {
  // Trojan names its server by a password, the others by a user id.
  auto servers = [=](std::uint16_t port, json users) {
    if (protocol == "trojan")
      return json{{"servers", json::array({{{"address", serverAddress}, {"port", port}, {"password", "bench-pass"}}})}};
    return json{{"vnext", json::array({{{"address", serverAddress}, {"port", port}, {"users", users}}})}};
  };
  auto users = [=] {
    json u = {{"id", kUuid}};
    if (protocol == "vmess")
      u.update({{"alterId", 0}, {"security", vmessSecurity}});
    else
      u["encryption"] = "none";
    return json::array({u});
  };
  Case c;
  c.name = name;
  c.peer = "v2ray";
  c.server = [=](const Scratch& s, std::uint16_t port) {
    json settings = {{"clients", json::array({{{"id", kUuid}, {"alterId", 0}}})}};
    if (protocol == "vless") settings = {{"clients", json::array({{{"id", kUuid}}})}, {"decryption", "none"}};
    if (protocol == "trojan") settings = {{"clients", json::array({{{"password", "bench-pass"}}})}};
    json cfg = {{"log", {{"loglevel", "none"}}},
                {"inbounds", json::array({{{"listen", serverAddress},
                                           {"port", port},
                                           {"protocol", protocol},
                                           {"settings", settings},
                                           {"streamSettings", v2rayStream(s, tls, true)}}})},
                {"outbounds", json::array({{{"protocol", "freedom"}}})}};
    return v2rayRun(s, "server.json", cfg);
  };
  c.client = [=](const Scratch& s, std::uint16_t port, std::uint16_t socks) {
    json stream = {{"network", "tcp"}};
    if (tls) {
      stream["security"] = "tls";
      stream["tlsSettings"] = {
          {"serverName", "test.local"},
          {"certificates", json::array({{{"usage", "verify"}, {"certificateFile", s.dir + "/cert.pem"}}})}};
    }
    json cfg = {
        {"log", {{"loglevel", "none"}}},
        {"inbounds", json::array({{{"listen", "127.0.0.1"}, {"port", socks}, {"protocol", "socks"}}})},
        {"outbounds",
         json::array({{{"protocol", protocol}, {"settings", servers(port, users())}, {"streamSettings", stream}}})}};
    return v2rayRun(s, "client.json", cfg);
  };
  c.outbound = [=](const Scratch& s, std::uint16_t port) {
    return json{{"protocol", protocol},
                {"settings", servers(port, users())},
                {"streamSettings", v2rayStream(s, tls, false, fingerprint)}};
  };
  return c;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  Case ss;
  ss.name = "shadowsocks aes-128-gcm";
  ss.peer = "ss-local";
  ss.server = [](const Scratch&, std::uint16_t port) {
    return std::vector<std::string>{"ss-server", "-s",         "127.0.0.1", "-p",         std::to_string(port),
                                    "-k",        "bench-pass", "-m",        "aes-128-gcm"};
  };
  ss.client = [](const Scratch&, std::uint16_t port, std::uint16_t socks) {
    return std::vector<std::string>{"ss-local",   "-s", "127.0.0.1",           "-p", std::to_string(port), "-b",
                                    "127.0.0.1",  "-l", std::to_string(socks), "-k", "bench-pass",         "-m",
                                    "aes-128-gcm"};
  };
  ss.outbound = [](const Scratch&, std::uint16_t port) {
    return json{
        {"protocol", "shadowsocks"},
        {"settings",
         {{"servers",
           json::array(
               {{{"address", "127.0.0.1"}, {"port", port}, {"method", "aes-128-gcm"}, {"password", "bench-pass"}}})}}}};
  };
  out.push_back(ss);

  Case tr;
  tr.name = "trojan tls";
  tr.peer = "trojan client";
  tr.server = [](const Scratch& s, std::uint16_t port) {
    json cfg = {{"run_type", "server"},
                {"local_addr", "127.0.0.1"},
                {"local_port", port},
                {"remote_addr", "127.0.0.1"},
                {"remote_port", freePort()},
                {"password", json::array({"bench-pass"})},
                {"log_level", 3},
                {"ssl", {{"cert", s.dir + "/cert.pem"}, {"key", s.dir + "/key.pem"}}}};
    return std::vector<std::string>{"trojan", "-c", s.write("server.json", cfg.dump())};
  };
  tr.client = [](const Scratch& s, std::uint16_t port, std::uint16_t socks) {
    json cfg = {
        {"run_type", "client"}, {"local_addr", "127.0.0.1"},
        {"local_port", socks},  {"remote_addr", "127.0.0.1"},
        {"remote_port", port},  {"password", json::array({"bench-pass"})},
        {"log_level", 3},       {"ssl", {{"verify", true}, {"cert", s.dir + "/cert.pem"}, {"sni", "test.local"}}}};
    return std::vector<std::string>{"trojan", "-c", s.write("client.json", cfg.dump())};
  };
  tr.outbound = [](const Scratch& s, std::uint16_t port) {
    return json{{"protocol", "trojan"},
                {"settings",
                 {{"servers", json::array({{{"address", "127.0.0.1"}, {"port", port}, {"password", "bench-pass"}}})}}},
                {"streamSettings", v2rayStream(s, true, false)}};
  };
  out.push_back(tr);

  out.push_back(v2rayCase("vmess aes-128-gcm tcp", "vmess", false, "aes-128-gcm"));
  out.push_back(v2rayCase("vless tcp", "vless", false, ""));
  out.push_back(v2rayCase("vless tls", "vless", true, ""));
  // Our own TLS 1.3 client (a link with a fingerprint) beside v2ray's.
  out.push_back(v2rayCase("vless tls fp=chrome", "vless", true, "", "chrome"));
  out.push_back(v2rayCase("trojan tls fp=chrome", "trojan", true, "", "chrome"));
  // The same across a veth link (VethLink), the library's TLS for comparison.
  for (Case c :
       {v2rayCase("vless tls", "vless", true, ""), v2rayCase("vless tls fp=chrome", "vless", true, "", "chrome"),
        v2rayCase("trojan tls fp=chrome", "trojan", true, "", "chrome")}) {
    c.name += " veth";
    c.veth = true;
    out.push_back(c);
  }
  return out;
}

// CPU seconds one GiB of AES-128-GCM costs this machine now, by `openssl
// speed` on blocks of `bytes` (by default a full TLS record's 16 KiB), each
// sealed whole as a record is (-aead: its own nonce and tag); -1 without
// openssl.
double aesGcmFloor(int bytes = 16384) {
  const std::string cmd =
      "openssl speed -seconds 1 -bytes " + std::to_string(bytes) + " -aead -evp aes-128-gcm 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[256];
  double kPerSecond = -1;
  while (std::fgets(line, sizeof line, p)) {
    double k = 0;
    if (std::sscanf(line, "AES-128-GCM %lfk", &k) == 1) kPerSecond = k;
  }
  ::pclose(p);
  return kPerSecond > 0 ? static_cast<double>(1ull << 30) / (kPerSecond * 1000) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto a = bench::args(argc, argv, 256, 5);
  std::string only = argc > 3 ? argv[3] : "";
  bench::ChildDownload http(a.bytes());
  if (!http.port) return 1;
  const double gib = static_cast<double>(a.bytes()) / (1ull << 30);
  // The machine's speed drifts during a run: the floor is taken at both ends.
  const double floorBefore = aesGcmFloor();
  // Every TLS case's CPU per GiB, ours and the peer's, set against the floor at the end.
  std::vector<std::pair<std::string, std::pair<double, double>>> overTls;
  std::printf("download of %zu MiB, median of %d rounds; CPU in seconds per GiB\n", a.mib, a.rounds);
  std::printf("%-24s %9s %9s %7s  %9s %9s %7s  %9s %9s  %s\n", "protocol", "rook MB/s", "peer MB/s", "ratio",
              "rook CPU", "peer CPU", "ratio", "srv rook", "srv peer", "peer");
  std::unique_ptr<VethLink> link;
  std::unique_ptr<bench::ChildDownload> farHttp;
  for (const Case& c : cases()) {
    if (c.name.find(only) == std::string::npos) continue;
    if (c.veth && !link) {
      link = std::make_unique<VethLink>();
      if (link->up) farHttp = std::make_unique<bench::ChildDownload>(a.bytes(), "", "", link->ns);
    }
    if (c.veth && (!link->up || !farHttp->port)) {
      std::printf("%-24s no veth link (needs root, ip and a kernel with veth)\n", c.name.c_str());
      continue;
    }
    // Across the link the download server is the one in the servers' namespace.
    const bench::ChildDownload& download = c.veth ? *farHttp : http;
    serverAddress = c.veth ? VethLink::kFarAddress : "127.0.0.1";
    Scratch scratch;
    if (!scratch.makeCert()) {
      std::fprintf(stderr, "openssl failed\n");
      return 1;
    }
    std::uint16_t serverPort = freePort(), peerPort = freePort();
    auto serverArgv = c.server(scratch, serverPort);
    if (c.veth) serverArgv.insert(serverArgv.begin(), {"ip", "netns", "exec", link->ns});
    Process server(serverArgv, scratch.dir + "/server.log");
    Process peer(c.client(scratch, serverPort, peerPort), scratch.dir + "/client.log");
    if (!waitTcpAt(serverAddress, serverPort) || !waitTcp(peerPort)) {
      std::printf("%-24s the server or the peer client did not start\n", c.name.c_str());
      continue;
    }
    bench::SocksEngine engine(c.outbound(scratch, serverPort));
    if (!engine.instance) return 1;
    Side ours, theirs;
    auto self = [] { return bench::cpuSecondsOf(::getpid()); };
    auto other = [&] { return bench::cpuSecondsOf(peer.pid()); };
    auto serving = [&] { return bench::cpuSecondsOf(server.pid()); };
    bool ok = true;
    for (int i = 0; i < a.rounds && ok; ++i) {
      // Alternating which goes first keeps a warm-up or a neighbour's burst from favouring one side.
      if (i % 2 == 0) {
        ok = ours.round(engine.port, download, gib, self, serving) &&
             theirs.round(peerPort, download, gib, other, serving);
      } else {
        ok = theirs.round(peerPort, download, gib, other, serving) &&
             ours.round(engine.port, download, gib, self, serving);
      }
    }
    if (!ok) {
      std::printf("%-24s a download failed\n", c.name.c_str());
      continue;
    }
    const double os = bench::median(ours.speed), ts = bench::median(theirs.speed);
    const double oc = bench::median(ours.cpu), tc = bench::median(theirs.cpu);
    std::printf("%-24s %9.1f %9.1f %7.2f  %9.3f %9.3f %7.2f  %9.3f %9.3f  %s\n", c.name.c_str(), os, ts,
                ts > 0 ? os / ts : 0.0, oc, tc, tc > 0 ? oc / tc : 0.0, bench::median(ours.serverCpu),
                bench::median(theirs.serverCpu), c.peer.c_str());
    std::fflush(stdout);
    if (c.name.find("tls") != std::string::npos) overTls.push_back({c.name, {oc, tc}});
  }
  const double floorAfter = aesGcmFloor();
  if (floorBefore > 0 && floorAfter > 0) {
    const double floor = (floorBefore + floorAfter) / 2;
    std::printf("AES-128-GCM floor (openssl speed, start and end of the run): %.3f and %.3f s per GiB\n", floorBefore,
                floorAfter);
    for (const auto& [name, cpu] : overTls)
      std::printf("%-24s rook %.1f times the floor, peer %.1f times\n", name.c_str(), cpu.first / floor,
                  cpu.second / floor);
    // v2ray's server seals a record per 2 KiB: the AEAD alone costs more
    // per byte at that size, a part of every v2ray row no client avoids.
    const double small = aesGcmFloor(2048);
    if (small > 0) std::printf("AES-128-GCM on 2 KiB records (v2ray's server's): %.3f s per GiB\n", small);
  }
  return 0;
}
