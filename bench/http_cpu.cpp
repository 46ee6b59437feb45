// What the gRPC and XHTTP transports cost the engine beside VLESS over TLS:
// the same plain HTTP download through our engine's socks inbound, to
// Debian's v2ray over TLS, and to the same VLESS server behind a gRPC server
// (Debian's grpcio) and behind the tests' own XHTTP server, both over TLS.
// Prints the engine's CPU seconds per GiB of each (the median of several
// rounds) and the ratio to VLESS over TLS. Every server is a child process,
// so the CPU counted here is the engine's.
//
//   korvid_bench_http [MiB per download, default 256] [rounds, default 5]
#include <cstdio>
#include <cstdlib>
#include <fstream>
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

json vlessOver(std::uint16_t port, json stream) {
  return {{"protocol", "vless"},
          {"settings",
           {{"vnext", json::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", json::array({{{"id", kUuid}, {"encryption", "none"}}})}}})}}},
          {"streamSettings", stream}};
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

  const std::uint16_t tlsPort = freePort(), plainPort = freePort(), grpcPort = freePort(), xhttpPort = freePort();
  auto overTls = bench::v2rayVless(scratch, tlsPort, kUuid, true);
  auto plain = bench::v2rayVless(scratch, plainPort, kUuid, false);
  const std::string cert = scratch.dir + "/cert.pem", key = scratch.dir + "/key.pem";
  const std::string backend = "127.0.0.1:" + std::to_string(plainPort);
  Process grpc(
      {"/usr/bin/python3", KORVID_ENGINE_TESTS_DIR "/grpc_peer.py", "--listen", "127.0.0.1:" + std::to_string(grpcPort),
       "--service", "bench", "--backend", backend, "--cert", cert, "--key", key},
      scratch.dir + "/grpc.log");
  Process xhttp({KORVID_XHTTP_SERVER, "127.0.0.1", std::to_string(xhttpPort), "--backend", backend, "--tls", cert, key,
                 "--path", "/bench"},
                scratch.dir + "/xhttp.log");
  if (!waitTcp(tlsPort) || !waitTcp(plainPort) || !waitTcp(grpcPort) || !waitTcp(xhttpPort)) {
    std::fprintf(stderr, "a server did not start\n");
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
      {"vless grpc tls (grpcio)", vlessOver(grpcPort, {{"network", "grpc"},
                                                       {"security", "tls"},
                                                       {"tlsSettings", tls},
                                                       {"grpcSettings", {{"serviceName", "bench"}}}})},
      {"vless xhttp tls stream-one",
       vlessOver(xhttpPort, {{"network", "xhttp"},
                             {"security", "tls"},
                             {"tlsSettings", tls},
                             {"xhttpSettings", {{"path", "/bench"}, {"mode", "stream-one"}}}})},
      {"vless xhttp tls packet-up",
       vlessOver(xhttpPort, {{"network", "xhttp"},
                             {"security", "tls"},
                             {"tlsSettings", tls},
                             {"xhttpSettings", {{"path", "/bench"}, {"mode", "packet-up"}}}})},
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
