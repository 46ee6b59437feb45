// What a Reality connection costs the engine beside plain VLESS over TLS:
// the same download through our engine's socks inbound, once to Debian's
// v2ray (VLESS over TLS) and once to the tests' own Reality server (VLESS
// over Reality, with the Vision flow when asked). Prints the engine's CPU
// seconds per GiB of each, the median of several rounds, and the ratio.
// The download server runs in a child process and curl is a child too, so
// the CPU counted here is the engine's.
//
// The download is HTTPS, as most traffic is: the inner TLS 1.3 is what lets
// Vision copy directly once it is through.
//
//   korvid_bench_reality [MiB per download, default 512] [rounds, default 3]
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "crypto/crypto.h"
#include "crypto/curve25519.h"
#include "download.h"
#include "interop_fixture.h"
#include "socks_engine.h"

namespace {

using namespace interop;
using nlohmann::json;

constexpr const char* kUuid = "6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90";

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Answers every HTTPS request with `bytes` of body, over TLS 1.3: the inner
// TLS that lets Vision leave the outer one.
void serveHttps(int listener, std::size_t bytes, const std::string& cert, const std::string& key) {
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
  ChildDownload(std::size_t bytes, const std::string& cert = {}, const std::string& key = {}) : https(!cert.empty()) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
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
  const std::size_t bytes = mib << 20;
  Scratch scratch;
  if (!scratch.makeCert()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  ChildDownload http(bytes, scratch.dir + "/cert.pem", scratch.dir + "/key.pem");
  if (!http.port) return 1;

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

  auto vnext = [&](std::uint16_t port, const std::string& flow) {
    json user = {{"id", kUuid}, {"encryption", "none"}};
    if (!flow.empty()) user["flow"] = flow;
    return json{{"vnext", json::array({{{"address", "127.0.0.1"}, {"port", port}, {"users", json::array({user})}}})}};
  };
  auto overReality = [&](const std::string& flow) {
    return json{{"protocol", "vless"},
                {"settings", vnext(realityPort, flow)},
                {"streamSettings",
                 {{"network", "tcp"},
                  {"security", "reality"},
                  {"realitySettings",
                   {{"serverName", "test.local"},
                    {"fingerprint", "chrome"},
                    {"publicKey", korvid::engine::crypto::base64(key.publicKey, true, false)},
                    {"shortId", "01"}}}}}};
  };
  struct Path {
    std::string name;
    json outbound;
    double cpu = -1, speed = 0;
  };
  std::vector<Path> paths = {
      {"vless tls (v2ray server)",
       {{"protocol", "vless"},
        {"settings", vnext(tlsPort, "")},
        {"streamSettings",
         {{"network", "tcp"},
          {"security", "tls"},
          {"tlsSettings", {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}}}}}}},
      {"vless reality", overReality("")},
      {"vless reality vision", overReality("xtls-rprx-vision")},
  };
  for (auto& p : paths) {
    bench::SocksEngine engine(p.outbound);
    if (!engine.instance) return 1;
    p.cpu = cpuPerGiB(engine.port, http, bytes, rounds, p.speed);
  }
  std::printf("HTTPS download of %zu MiB through the engine, median of %d rounds\n", mib, rounds);
  std::printf("%-28s %14s %10s %8s\n", "path", "CPU s per GiB", "MB/s", "ratio");
  for (const auto& p : paths)
    std::printf("%-28s %14.3f %10.1f %8.2f\n", p.name.c_str(), p.cpu, p.speed,
                paths[0].cpu > 0 ? p.cpu / paths[0].cpu : 0.0);
  std::printf("goal: vless reality vision / vless tls <= 1.10\n");
  return 0;
}
