// What the gRPC and XHTTP transports cost the engine beside VLESS over TLS:
// the same plain HTTP download through our engine's socks inbound, to
// Debian's v2ray over TLS, and to the same VLESS server behind a gRPC server
// (Debian's grpcio) and behind the tests' own XHTTP server, both over TLS.
// Prints the engine's CPU seconds per GiB of each (the median of several
// rounds) and the ratio to VLESS over TLS. Every server is a child process,
// so the CPU counted here is the engine's.
// The peer's client, Debian's v2ray, speaks only the VLESS over TLS path
// of these: every path is held against its CPU per GiB there as well.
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
  const auto a = bench::args(argc, argv, 256, 5);
  Scratch scratch;
  if (!scratch.makeCert()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  bench::ChildDownload http(a.bytes());
  if (!http.port) return 1;

  const std::uint16_t tlsPort = freePort(), plainPort = freePort(), grpcPort = freePort(), xhttpPort = freePort();
  auto overTls = bench::v2rayVless(scratch, tlsPort, kUuid, true);
  auto plain = bench::v2rayVless(scratch, plainPort, kUuid, false);
  const std::string cert = scratch.dir + "/cert.pem", key = scratch.dir + "/key.pem";
  const std::string backend = "127.0.0.1:" + std::to_string(plainPort);
  Process grpc({"/usr/bin/python3", KORVID_ENGINE_TESTS_DIR "/servers/grpc_peer.py", "--listen",
                "127.0.0.1:" + std::to_string(grpcPort), "--service", "bench", "--backend", backend, "--cert", cert,
                "--key", key},
               scratch.dir + "/grpc.log");
  Process xhttp({KORVID_XHTTP_SERVER, "127.0.0.1", std::to_string(xhttpPort), "--backend", backend, "--tls", cert, key,
                 "--path", "/bench"},
                scratch.dir + "/xhttp.log");
  if (!waitTcp(tlsPort) || !waitTcp(plainPort) || !waitTcp(grpcPort) || !waitTcp(xhttpPort)) {
    std::fprintf(stderr, "a server did not start\n");
    return 1;
  }

  const json tls = {{"serverName", "test.local"}, {"pinnedPeerCertSha256", json::array({scratch.pin})}};
  std::vector<bench::Path> paths = {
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
  auto peer = bench::startPeerVlessTls(scratch, tlsPort, kUuid);
  if (!peer) {
    std::fprintf(stderr, "the peer's client did not start\n");
    return 1;
  }
  if (!bench::measurePaths(paths, http, a, "HTTP", peer.get())) return 1;
  return 0;
}
