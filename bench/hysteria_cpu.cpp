// What a Hysteria 2 connection costs the engine beside VLESS over TLS: the
// same plain HTTP download through our engine's socks inbound, once to
// Debian's v2ray (VLESS over TLS over TCP) and once to the tests' own
// Hysteria 2 server (QUIC). Prints the engine's CPU seconds per GiB of each,
// the median of several rounds, and the ratio. The servers and the download
// server are child processes, so the CPU counted here is the engine's.
//
//   korvid_bench_hysteria [MiB per download, default 256] [rounds, default 5]
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_download.h"
#include "interop_fixture.h"
#include "socks_engine.h"

namespace {

using namespace interop;
using nlohmann::json;

constexpr const char* kUuid = "6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90";

// True once something listens on UDP `port` of 127.0.0.1.
bool waitUdp(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(fd);
    if (taken) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::size_t bytes = mib << 20;
  Scratch scratch;
  if (!scratch.makeCert()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  bench::ChildDownload http(bytes);
  if (!http.port) return 1;

  const std::uint16_t tlsPort = freePort(), hyPort = freePort(SOCK_DGRAM);
  auto v2ray = bench::v2rayVlessTls(scratch, tlsPort, kUuid);
  Process hysteria({KORVID_HYSTERIA_SERVER, "127.0.0.1", std::to_string(hyPort), "bench", scratch.dir + "/cert.pem",
                    scratch.dir + "/key.pem"},
                   scratch.dir + "/hysteria.log");
  if (!waitTcp(tlsPort) || !waitUdp(hyPort)) {
    std::fprintf(stderr, "v2ray or the Hysteria server did not start\n");
    return 1;
  }

  const json tls = {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}};
  struct Path {
    std::string name;
    json outbound;
    double cpu = -1, speed = 0;
  };
  std::vector<Path> paths = {
      {"vless tls (v2ray server)", bench::vlessTlsOutbound(scratch, tlsPort, kUuid)},
      {"hysteria2 (our server)",
       {{"protocol", "hysteria"},
        {"settings", {{"version", 2}, {"address", "127.0.0.1"}, {"port", hyPort}}},
        {"streamSettings",
         {{"network", "hysteria"},
          {"security", "tls"},
          {"tlsSettings", tls},
          {"hysteriaSettings", {{"version", 2}, {"auth", "bench"}}}}}}},
  };
  for (auto& p : paths) {
    bench::SocksEngine engine(p.outbound);
    if (!engine.instance) return 1;
    p.cpu = bench::cpuPerGiB(engine.port, http, bytes, rounds, p.speed);
  }
  std::printf("HTTP download of %zu MiB through the engine, median of %d rounds\n", mib, rounds);
  std::printf("%-28s %14s %10s %8s\n", "path", "CPU s per GiB", "MB/s", "ratio");
  for (const auto& p : paths)
    std::printf("%-28s %14.3f %10.1f %8.2f\n", p.name.c_str(), p.cpu, p.speed,
                paths[0].cpu > 0 ? p.cpu / paths[0].cpu : 0.0);
  return 0;
}
