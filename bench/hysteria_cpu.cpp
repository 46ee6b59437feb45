// What a Hysteria 2 connection costs the engine beside VLESS over TLS: the
// same plain HTTP download through our engine's socks inbound, once to
// Debian's v2ray (VLESS over TLS over TCP) and once to the tests' own
// Hysteria 2 server (QUIC). Prints the engine's CPU seconds per GiB of each,
// the median of several rounds, and the ratio. The servers and the download
// server are child processes, so the CPU counted here is the engine's.
// The Hysteria 2 server is measured twice: sending runs of packets with
// UDP segmentation offload, as QUIC servers on Linux do, and a packet per
// system call.
// The peer's client, Debian's v2ray, speaks only the VLESS over TLS path
// of these: every path is held against its CPU per GiB there as well.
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
  const auto a = bench::args(argc, argv, 256, 5);
  Scratch scratch;
  if (!scratch.makeCert()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  bench::ChildDownload http(a.bytes());
  if (!http.port) return 1;

  const std::uint16_t tlsPort = freePort(), hyPort = freePort(SOCK_DGRAM), plainPort = freePort(SOCK_DGRAM);
  auto v2ray = bench::v2rayVlessTls(scratch, tlsPort, kUuid);
  Process hysteria({KORVID_HYSTERIA_SERVER, "127.0.0.1", std::to_string(hyPort), "bench", scratch.dir + "/cert.pem",
                    scratch.dir + "/key.pem"},
                   scratch.dir + "/hysteria.log");
  // The same server sending a packet per system call, as one without
  // segmentation offload does.
  Process perPacket({KORVID_HYSTERIA_SERVER, "127.0.0.1", std::to_string(plainPort), "bench", scratch.dir + "/cert.pem",
                     scratch.dir + "/key.pem", "--no-gso"},
                    scratch.dir + "/hysteria-no-gso.log");
  if (!waitTcp(tlsPort) || !waitUdp(hyPort) || !waitUdp(plainPort)) {
    std::fprintf(stderr, "v2ray or the Hysteria server did not start\n");
    return 1;
  }

  const json tls = {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}};
  auto hysteriaTo = [&](std::uint16_t port) {
    return json{{"protocol", "hysteria"},
                {"settings", {{"version", 2}, {"address", "127.0.0.1"}, {"port", port}}},
                {"streamSettings",
                 {{"network", "hysteria"},
                  {"security", "tls"},
                  {"tlsSettings", tls},
                  {"hysteriaSettings", {{"version", 2}, {"auth", "bench"}}}}}};
  };
  std::vector<bench::Path> paths = {
      {"vless tls (v2ray server)", bench::vlessTlsOutbound(scratch, tlsPort, kUuid)},
      {"hysteria2 (our server)", hysteriaTo(hyPort)},
      {"hysteria2 (server w/o GSO)", hysteriaTo(plainPort)},
  };
  auto peer = bench::startPeerVlessTls(scratch, tlsPort, kUuid);
  if (!peer) {
    std::fprintf(stderr, "the peer's client did not start\n");
    return 1;
  }
  if (!bench::measurePaths(paths, http, a, "HTTP", peer.get())) return 1;
  return 0;
}
