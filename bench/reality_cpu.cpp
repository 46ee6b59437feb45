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
// The peer's client, Debian's v2ray, speaks only the VLESS over TLS path
// of these: every path is held against its CPU per GiB there as well.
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

#include "child_download.h"
#include "crypto/crypto.h"
#include "crypto/curve25519.h"
#include "download.h"
#include "interop_fixture.h"
#include "socks_engine.h"

namespace {

using namespace interop;
using nlohmann::json;

constexpr const char* kUuid = "6b1f0a52-3c1e-4a7d-9d55-1f2e8c4b7a90";

}  // namespace

int main(int argc, char** argv) {
  const auto a = bench::args(argc, argv, 512, 3);
  Scratch scratch;
  if (!scratch.makeCert()) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }
  bench::ChildDownload http(a.bytes(), scratch.dir + "/cert.pem", scratch.dir + "/key.pem");
  if (!http.port) return 1;

  const std::uint16_t tlsPort = freePort(), realityPort = freePort();
  auto v2ray = bench::v2rayVlessTls(scratch, tlsPort, kUuid);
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
  std::vector<bench::Path> paths = {
      {"vless tls (v2ray server)", bench::vlessTlsOutbound(scratch, tlsPort, kUuid)},
      {"vless reality", overReality("")},
      {"vless reality vision", overReality("xtls-rprx-vision")},
  };
  auto peer = bench::startPeerVlessTls(scratch, tlsPort, kUuid);
  if (!peer) {
    std::fprintf(stderr, "the peer's client did not start\n");
    return 1;
  }
  if (!bench::measurePaths(paths, http, a, "HTTPS", peer.get())) return 1;
  std::printf("goal: vless reality vision / vless tls <= 1.10\n");
  return 0;
}
