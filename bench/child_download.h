#pragma once

// What the CPU-per-GiB benchmarks share: the download server in a child
// process (plain HTTP, or HTTPS over TLS 1.3), so that the CPU this process
// counts is the engine's alone, and the median of several curl downloads
// through the engine's socks inbound.

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download.h"
#include "interop_fixture.h"
#include "process_cpu.h"
#include "socks_engine.h"

namespace bench {

inline double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Answers every HTTPS request with `bytes` of body, over TLS 1.3: the inner
// TLS that lets Vision leave the outer one.
inline void serveHttps(int listener, std::size_t bytes, const std::string& cert, const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return;
  std::vector<char> chunk(16384, 'x');
  for (;;) {
    const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    char req[4096];
    if (SSL_accept(ssl) == 1 && SSL_read(ssl, req, sizeof req) > 0) {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      std::size_t left = bytes;
      while (left > 0) {
        const int n = SSL_write(ssl, chunk.data(), static_cast<int>(std::min(left, chunk.size())));
        if (n <= 0) break;
        left -= static_cast<std::size_t>(n);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
}

// The download server in a child process, so that its CPU is not ours.
struct ChildDownload {
  pid_t pid = -1;
  std::uint16_t port = 0;
  bool https = false;
  // `netns`: a named network namespace (`ip netns add`) to serve from
  // instead of this process's, its loopback reached by servers inside it.
  ChildDownload(std::size_t bytes, const std::string& cert = {}, const std::string& key = {},
                const std::string& netns = {})
      : https(!cert.empty()) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (!netns.empty()) {
        const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(1);
      }
      if (https) {
        std::uint16_t p = 0;
        const int listener = bench::listenLoopback(p);
        [[maybe_unused]] auto w = ::write(fds[1], &p, sizeof p);
        serveHttps(listener, bytes, cert, key);
        ::_exit(0);
      }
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
  std::string url() const {
    return (https ? "-k https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) + "/";
  }
};

// Debian's v2ray as the VLESS server (over TLS with the scratch directory's
// certificate, or plain TCP behind another layer's server) beside which the
// other paths are measured; ended with the object.
inline std::unique_ptr<interop::Process> v2rayVless(const interop::Scratch& scratch, std::uint16_t port,
                                                    const std::string& uuid, bool tls) {
  using nlohmann::json;
  json stream = {{"network", "tcp"}};
  if (tls) {
    stream["security"] = "tls";
    stream["tlsSettings"] = {{"certificates", json::array({{{"certificateFile", scratch.dir + "/cert.pem"},
                                                            {"keyFile", scratch.dir + "/key.pem"}}})}};
  }
  json server = {
      {"log", {{"loglevel", "none"}}},
      {"inbounds", json::array({{{"listen", "127.0.0.1"},
                                 {"port", port},
                                 {"protocol", "vless"},
                                 {"settings", {{"clients", json::array({{{"id", uuid}}})}, {"decryption", "none"}}},
                                 {"streamSettings", stream}}})},
      {"outbounds", json::array({{{"protocol", "freedom"}}})}};
  const std::string name = "server-" + std::to_string(port);
  return std::make_unique<interop::Process>(
      std::vector<std::string>{"v2ray", "-config", scratch.write(name + ".json", server.dump())},
      scratch.dir + "/" + name + ".log");
}

inline std::unique_ptr<interop::Process> v2rayVlessTls(const interop::Scratch& scratch, std::uint16_t port,
                                                       const std::string& uuid) {
  return v2rayVless(scratch, port, uuid, true);
}

// The engine's outbound to that server.
inline nlohmann::json vlessTlsOutbound(const interop::Scratch& scratch, std::uint16_t port, const std::string& uuid) {
  using nlohmann::json;
  return {{"protocol", "vless"},
          {"settings",
           {{"vnext", json::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", json::array({{{"id", uuid}, {"encryption", "none"}}})}}})}}},
          {"streamSettings",
           {{"network", "tcp"},
            {"security", "tls"},
            {"tlsSettings", {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}}}}}};
}

/// The size of each download and how many rounds, from the command line
/// (`[MiB] [rounds]`) or the benchmark's own defaults.
struct Args {
  std::size_t mib;
  int rounds;
  std::size_t bytes() const { return mib << 20; }
};
inline Args args(int argc, char** argv, std::size_t mib, int rounds) {
  return {argc > 1 ? std::strtoul(argv[1], nullptr, 10) : mib, argc > 2 ? std::atoi(argv[2]) : rounds};
}

/// One way to the download: the engine's outbound to a server.
struct Path {
  std::string name;
  nlohmann::json outbound;
  double cpu = -1, speed = 0;
};

/// A peer's own client, listening as a socks proxy: measured like a path,
/// its CPU from its process's /proc/PID/stat.
struct PeerClient {
  std::string name;
  std::uint16_t socks = 0;
  std::unique_ptr<interop::Process> process;
};

/// The peer's own client for the first path: Debian's v2ray with a socks
/// inbound, VLESS over TLS to the v2ray server on `port`. The paths it has no
/// client for (Reality, Hysteria 2, gRPC, XHTTP) are held against it too.
/// Null when it did not start.
inline std::unique_ptr<PeerClient> startPeerVlessTls(const interop::Scratch& scratch, std::uint16_t port,
                                                     const std::string& uuid) {
  using nlohmann::json;
  auto peer = std::make_unique<PeerClient>();
  peer->name = "peer: v2ray client, vless tls";
  peer->socks = interop::freePort();
  // Our outbound's settings, with v2ray's way of trusting the certificate.
  json outbound = vlessTlsOutbound(scratch, port, uuid);
  outbound["streamSettings"]["tlsSettings"] = {
      {"serverName", "test.local"},
      {"certificates", json::array({{{"usage", "verify"}, {"certificateFile", scratch.dir + "/cert.pem"}}})}};
  json client = {{"log", {{"loglevel", "none"}}},
                 {"inbounds", json::array({{{"listen", "127.0.0.1"}, {"port", peer->socks}, {"protocol", "socks"}}})},
                 {"outbounds", json::array({outbound})}};
  peer->process = std::make_unique<interop::Process>(
      std::vector<std::string>{"v2ray", "-config", scratch.write("peer-client.json", client.dump())},
      scratch.dir + "/peer-client.log");
  if (!interop::waitTcp(peer->socks)) return nullptr;
  return peer;
}

/// Measures every path through an engine of its own (and the peer's client,
/// when given) and prints the table, each path's ratio taken to the first
/// and to the peer's. The rounds go round the paths, each round starting one
/// further on, so that a machine that slows down or speeds up during the run
/// weighs on every path alike. False when an engine did not start or a
/// download failed.
inline bool measurePaths(std::vector<Path>& paths, const ChildDownload& http, const Args& a, const char* what,
                         const PeerClient* peer = nullptr) {
  struct Way {
    std::uint16_t socks;
    std::function<double()> used;
    std::vector<double> cpu, speed;
  };
  std::vector<std::unique_ptr<SocksEngine>> engines;
  std::vector<Way> ways;
  for (auto& p : paths) {
    engines.push_back(std::make_unique<SocksEngine>(p.outbound));
    if (!engines.back()->instance) return false;
    ways.push_back({engines.back()->port, [] { return cpuSeconds(); }, {}, {}});
  }
  if (peer) ways.push_back({peer->socks, [peer] { return cpuSecondsOf(peer->process->pid()); }, {}, {}});
  const double gib = static_cast<double>(a.bytes()) / (1ull << 30);
  for (int r = 0; r < a.rounds; ++r) {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      Way& w = ways[(static_cast<std::size_t>(r) + k) % ways.size()];
      const double before = w.used();
      const double s = bench::curlMBps("--socks5 127.0.0.1:" + std::to_string(w.socks) + " " + http.url());
      const double after = w.used();
      if (s <= 0 || before < 0 || after < 0) return false;
      w.cpu.push_back((after - before) / gib);
      w.speed.push_back(s);
    }
  }
  Path peerRow;
  for (std::size_t i = 0; i < ways.size(); ++i) {
    Path& p = i < paths.size() ? paths[i] : peerRow;
    p.cpu = bench::median(ways[i].cpu);
    p.speed = bench::median(ways[i].speed);
  }
  if (peer) peerRow.name = peer->name;
  std::printf("%s download of %zu MiB through the engine, median of %d rounds\n", what, a.mib, a.rounds);
  std::printf("%-30s %14s %10s %8s %8s\n", "path", "CPU s per GiB", "MB/s", "ratio", "to peer");
  auto row = [&](const Path& p) {
    std::printf("%-30s %14.3f %10.1f %8.2f %8.2f\n", p.name.c_str(), p.cpu, p.speed,
                paths[0].cpu > 0 ? p.cpu / paths[0].cpu : 0.0, peer && peerRow.cpu > 0 ? p.cpu / peerRow.cpu : 0.0);
  };
  for (const auto& p : paths) row(p);
  if (peer) row(peerRow);
  return true;
}

}  // namespace bench
