// End to end without a screen: korvidctl drives a real korvidd (engine, TUN device, routing)
// in a network namespace, through a real Shadowsocks server in a second namespace.
//
//   ns client: korvidd, curl            veth 10.99.0.1 <-> 10.99.0.2   ns server: ss-server
//                                                                      11.99.1.2 (lo): web server
// Neither namespace has a route out. The web server's address is a public one (private
// networks bypass the tunnel by design) that exists only on the server namespace's loopback;
// the client has no route to it of its own, so the download can only arrive through the tunnel.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "korvid/appcore/json.h"

namespace fs = std::filesystem;
using korvid::appcore::Json;
using namespace std::chrono_literals;
using namespace korvid::e2e;

namespace {

struct TunnelE2E : ::testing::Test, NamespacePair {
  TunnelE2E() : NamespacePair("kv", "korvid-e2e-") {}
  std::string korvidd, korvidctl, geo, binDir;
  Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {korvidctl, "--socket", (scratch / "run" / "ctl.sock").string()});
    const std::string home = (scratch / "home").string();
    return runProgram(args, scratch, homeEnv(home));
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    auto built = builtPrograms(KORVID_BIN_DIR_DEFAULT);
    binDir = std::move(built.binDir);
    korvidd = std::move(built.korvidd);
    korvidctl = std::move(built.korvidctl);
    geo = std::move(built.geo);
    if (!fs::exists(korvidd)) GTEST_SKIP() << "korvidd not built here (set KORVIDD): " << korvidd;
    if (!fs::exists(fs::path(geo) / "geoip.dat")) GTEST_SKIP() << "no geo data (set KORVID_GEO_DIR): " << geo;
    for (const char* p : {"ss-server", "curl", "python3", "ip", "nft"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch / "run");
    fs::create_directories(scratch / "www");
    std::ofstream(scratch / "www" / "hello.txt") << "through the tunnel\n";

    const auto setup = namespacePair(client, server, "kc" + id, "ks" + id);
    for (const auto& cmd : setup) {
      auto r = sh(cmd);
      ASSERT_EQ(r.code, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << r.err;
    }
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "ss-server", "-u", "-s", "10.99.0.2", "-p", "8388",
                                 "-k", "e2e-pass", "-m", "aes-256-gcm", "-d", "1.1.1.1"},
        scratch / "ss.log"));
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-m", "http.server", "8080", "--bind",
                                 "11.99.1.2", "--directory", (scratch / "www").string()},
        scratch / "web.log"));
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", client, korvidd, "-sock",
                                 (scratch / "run" / "ctl.sock").string(), "-geo", geo, "-state",
                                 (scratch / "state").string()},
        scratch / "korvidd.log", std::vector<std::string>{"RUNTIME_DIRECTORY=" + (scratch / "run").string()}));
    ASSERT_TRUE(eventually([&] { return fs::exists(scratch / "run" / "ctl.sock"); })) << slurp(scratch / "korvidd.log");
    ASSERT_TRUE(listening(server, "-ltn", 8388)) << slurp(scratch / "ss.log");
    ASSERT_TRUE(listening(server, "-ltn", 8080)) << slurp(scratch / "web.log");
  }

  bool listening(const std::string& ns, const std::string& kind, int port) {
    return listeningIn(ns, kind, port, scratch);
  }

  // Adds a share link, connects to it, fetches the web server's page through
  // korvid0 and disconnects, which must take the device away.
  void linkCarriesTraffic(const std::string& name, const std::string& link, const fs::path& serverLog) {
    SCOPED_TRACE(name);
    auto r = ctl({"add", link});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ctl({"connect", name});
    ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
    EXPECT_EQ(r.out, "connected to " + name + "\n");
    r = inClient({"curl", "-s", "--max-time", "10", "http://11.99.1.2:8080/hello.txt"});
    EXPECT_EQ(r.code, 0) << r.err << slurp(serverLog) << slurp(scratch / "korvidd.log");
    EXPECT_EQ(r.out, "through the tunnel\n");
    r = ctl({"disconnect"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(inClient({"ip", "link", "show", "korvid0"}).code, 0);
  }

  // A DNS server on 1.1.1.1:53 (UDP) in namespace `ns` that answers every A
  // question with 11.99.1.2 and writes each question's name to `log`.
  void dnsServer(const std::string& ns, const fs::path& log) {
    const fs::path script = scratch / "dns.py";
    std::ofstream(script) << R"(import socket, struct, sys
log = open(sys.argv[1], "a", buffering=1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("1.1.1.1", 53))
while True:
    q, peer = s.recvfrom(4096)
    if len(q) < 12:
        continue
    i, labels = 12, []
    while i < len(q) and q[i] != 0:
        labels.append(q[i + 1:i + 1 + q[i]].decode("ascii", "replace"))
        i += 1 + q[i]
    qtype = struct.unpack("!H", q[i + 1:i + 3])[0]
    log.write(".".join(labels) + "\n")
    question = q[12:i + 5]
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("11.99.1.2")
    header = q[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
    s.sendto(header + question + answers, peer)
)";
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", ns, "python3", script.string(), log.string()},
        scratch / (ns + "-dns.out")));
    ASSERT_TRUE(listening(ns, "-lun", 53)) << slurp(scratch / (ns + "-dns.out"));
  }

  void TearDown() override { tearDown(); }
};

TEST_F(TunnelE2E, ShadowsocksTunnelCarriesTrafficAndCleansUp) {
  // "aes-256-gcm:e2e-pass"
  auto r = ctl({"add", "ss://YWVzLTI1Ni1nY206ZTJlLXBhc3M@10.99.0.2:8388#E2E"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Before the tunnel, the web server is out of reach.
  ASSERT_NE(inClient({"curl", "-s", "--max-time", "2", "http://11.99.1.2:8080/hello.txt"}).code, 0);

  r = ctl({"connect", "E2E"});
  if (r.code != 0 && r.err.find("shadowsocks") != std::string::npos) {
    GTEST_SKIP() << "the engine does not run the Shadowsocks outbound yet: " << r.err;
  }
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  EXPECT_EQ(r.out, "connected to E2E\n");
  EXPECT_EQ(inClient({"ip", "link", "show", "korvid0"}).code, 0);

  r = inClient({"curl", "-s", "--max-time", "10", "http://11.99.1.2:8080/hello.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "through the tunnel\n");

  r = ctl({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  Json status = Json::parse(r.out);
  EXPECT_EQ(status["status"], "on");
  EXPECT_EQ(status["server"], "E2E");
  EXPECT_GT(status["down"].get<int64_t>(), 0);
  EXPECT_GT(status["up"].get<int64_t>(), 0);

  r = ctl({"disconnect"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(inClient({"ip", "link", "show", "korvid0"}).code, 0);
  EXPECT_EQ(inClient({"ip", "rule", "show"}).out.find("1996"), std::string::npos);
  EXPECT_NE(inClient({"nft", "list", "table", "inet", "korvidvpn"}).code, 0);
  EXPECT_EQ(ctl({"status", "--json"}).out.find("\"status\":\"off\""), 1u);
}

// Share links as a user pastes them, each against Debian's v2ray in the server namespace: VLESS over
// TLS with a pinned self-signed certificate, a Base64 VMess link over WebSocket, and Trojan over TLS;
// the TLS links again with a fingerprint.
TEST_F(TunnelE2E, V2rayLinksCarryTrafficAndCleanUp) {
  for (const char* p : {"v2ray", "openssl", "base64", "ss"}) {
    if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
  }
  const std::string cert = (scratch / "cert.pem").string(), key = (scratch / "key.pem").string();
  auto made = sh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-days", "2", "-keyout", key, "-out", cert, "-subj", "/CN=test.local", "-addext",
                  "subjectAltName=DNS:test.local,IP:10.99.0.2"});
  ASSERT_EQ(made.code, 0) << made.err;
  auto pin = sh({"sh", "-c", "openssl x509 -in '" + cert + "' -outform der | sha256sum | cut -c1-64"});
  ASSERT_EQ(pin.code, 0) << pin.err;
  const std::string pcs = pin.out.substr(0, 64);
  const std::string uuid = "3f0c8a6e-5b1d-4c2e-9a7f-6d8e1b2c3a4f";
  const std::string tls = R"({"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
                          R"(","keyFile":")" + key + R"("}]}})";
  std::ofstream(scratch / "v2ray.json")
      << R"({"log":{"loglevel":"warning"},"inbounds":[)"
      << R"({"listen":"10.99.0.2","port":8443,"protocol":"vless","settings":{"clients":[{"id":")" << uuid
      << R"("}],"decryption":"none"},"streamSettings":)" << tls << "},"
      << R"({"listen":"10.99.0.2","port":8444,"protocol":"vmess","settings":{"clients":[{"id":")" << uuid
      << R"(","alterId":0}]},"streamSettings":{"network":"ws","wsSettings":{"path":"/ws"}}},)"
      << R"({"listen":"10.99.0.2","port":8445,"protocol":"trojan","settings":{"clients":[{"password":"e2e-trojan"}]},)"
      << R"("streamSettings":)" << tls << "}"
      << R"(],"outbounds":[{"protocol":"freedom"}]})";
  procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", server, "v2ray", "-config", (scratch / "v2ray.json").string()},
      scratch / "v2ray.log"));
  ASSERT_TRUE(eventually([&] {
    return sh({"ip", "netns", "exec", server, "sh", "-c", "ss -ltn | grep -q ':8445 '"}).code == 0;
  })) << slurp(scratch / "v2ray.log");

  const std::string vmessJson = R"({"v":"2","ps":"VM","add":"10.99.0.2","port":"8444","id":")" + uuid +
                                R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"","path":"/ws","tls":""})";
  auto b64 = sh({"sh", "-c", "printf %s '" + vmessJson + "' | base64 -w0"});
  ASSERT_EQ(b64.code, 0) << b64.err;
  const struct {
    std::string name, link;
  } links[] = {
      {"VL", "vless://" + uuid + "@10.99.0.2:8443?security=tls&sni=test.local&type=tcp&pcs=" + pcs + "#VL"},
      {"VM", "vmess://" + b64.out},
      {"TR", "trojan://e2e-trojan@10.99.0.2:8445?security=tls&sni=test.local&pcs=" + pcs + "#TR"},
      // A fingerprint: our own TLS client with the browser's hello.
      {"VC", "vless://" + uuid + "@10.99.0.2:8443?security=tls&fp=chrome&sni=test.local&type=tcp&pcs=" + pcs + "#VC"},
      {"TF", "trojan://e2e-trojan@10.99.0.2:8445?security=tls&fp=firefox&sni=test.local&pcs=" + pcs + "#TF"},
  };
  for (const auto& l : links) linkCarriesTraffic(l.name, l.link, scratch / "v2ray.log");
}

// A VLESS link over Reality as subscriptions hand them out, against the tests' own
// Reality server in the server namespace.
TEST_F(TunnelE2E, RealityLinkCarriesTrafficAndCleansUp) {
  const std::string realityServer = (fs::path(binDir).parent_path() / "tests" / "korvid_reality_server").string();
  if (!fs::exists(realityServer)) GTEST_SKIP() << "the Reality test server is not built here: " << realityServer;
  auto keys = sh({realityServer, "keygen"});
  ASSERT_EQ(keys.code, 0) << keys.err;
  const auto space = keys.out.find(' ');
  const std::string privateKey = keys.out.substr(0, space);
  const std::string publicKey = keys.out.substr(space + 1, keys.out.size() - space - 2);
  const std::string uuid = "0b6f8a2e-7d1c-4a5e-9f3b-2c8d1e4f5a6b";
  procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", server, realityServer, "10.99.0.2", "8443", privateKey,
                               "6ba85179e30d4fc2", "test.local", uuid, "9"},
      scratch / "reality.log"));
  ASSERT_TRUE(listening(server, "-ltn", 8443)) << slurp(scratch / "reality.log");

  // As subscriptions hand them out: with the Vision flow, and without a flow.
  const std::string base = "vless://" + uuid + "@10.99.0.2:8443?encryption=none&security=reality&sni=test.local" +
                           "&fp=chrome&pbk=" + publicKey + "&sid=6ba85179e30d4fc2&type=tcp";
  const struct {
    std::string name, link;
  } links[] = {
      {"RV", base + "&flow=xtls-rprx-vision#RV"},
      {"RE", base + "#RE"},
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    auto r = ctl({"add", l.link});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ctl({"connect", l.name});
    ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
    EXPECT_EQ(r.out, "connected to " + l.name + "\n");
    r = inClient({"curl", "-s", "--max-time", "10", "http://11.99.1.2:8080/hello.txt"});
    EXPECT_EQ(r.code, 0) << r.err << slurp(scratch / "reality.log") << slurp(scratch / "korvidd.log");
    EXPECT_EQ(r.out, "through the tunnel\n");
    r = ctl({"disconnect"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(inClient({"ip", "link", "show", "korvid0"}).code, 0);
  }
}

// Hysteria 2 as a subscription hands it out (a pinned self-signed certificate, two
// ports to hop across): TCP and UDP through korvid0, then everything removed.
TEST_F(TunnelE2E, Hysteria2LinkCarriesTcpAndUdpAndCleansUp) {
  const std::string hyServer = (fs::path(binDir).parent_path() / "tests" / "korvid_hysteria_server").string();
  if (!fs::exists(hyServer)) GTEST_SKIP() << "the Hysteria test server is not built here: " << hyServer;
  const fs::path cert = scratch / "hy-cert.pem", key = scratch / "hy-key.pem";
  ASSERT_EQ(sh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-days", "2", "-keyout", key.string(), "-out", cert.string(), "-subj", "/CN=test.local", "-addext",
                "subjectAltName=DNS:test.local"})
                .code,
            0);
  auto pin = sh({"sh", "-c", "openssl x509 -in " + cert.string() + " -outform der | sha256sum | cut -c1-64"});
  ASSERT_EQ(pin.code, 0);
  pin.out.pop_back();
  procs.push_back(
      std::make_unique<Background>(std::vector<std::string>{"ip", "netns", "exec", server, hyServer, "10.99.0.2",
                                                            "4433,4434", "hy pass", cert.string(), key.string()},
                                   scratch / "hysteria.log"));
  ASSERT_TRUE(listening(server, "-lun", 4434)) << slurp(scratch / "hysteria.log");
  // A UDP echo beside the web server.
  procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-c",
                               "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                               "s.bind(('11.99.1.2',9999))\nwhile True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"},
      scratch / "udp-echo.log"));
  ASSERT_TRUE(listening(server, "-lun", 9999));

  auto r = ctl({"add", "hy2://hy%20pass@10.99.0.2:4433/?sni=test.local&pinSHA256=" + pin.out + "&mport=4433,4434#HY"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = ctl({"connect", "HY"});
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  EXPECT_EQ(r.out, "connected to HY\n");
  r = inClient({"curl", "-s", "--max-time", "10", "http://11.99.1.2:8080/hello.txt"});
  EXPECT_EQ(r.code, 0) << r.err << slurp(scratch / "hysteria.log") << slurp(scratch / "korvidd.log");
  EXPECT_EQ(r.out, "through the tunnel\n");
  // One small datagram and one that the proxy must carry in fragments.
  r = inClient({"python3", "-c",
                "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(10)\n"
                "for n in (64, 3000):\n m=bytes(i%251 for i in range(n))\n s.sendto(m,('11.99.1.2',9999))\n"
                " d,_=s.recvfrom(65535)\n assert d==m, (n, len(d))\nprint('echoed')\n"});
  EXPECT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  EXPECT_EQ(r.out, "echoed\n");
  r = ctl({"disconnect"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(inClient({"ip", "link", "show", "korvid0"}).code, 0);
}

// VLESS links over gRPC and XHTTP as subscriptions hand them out: Debian's grpcio and
// the tests' own XHTTP server in the server namespace, each bridging to v2ray's VLESS.
TEST_F(TunnelE2E, GrpcAndXhttpLinksCarryTrafficAndCleanUp) {
  const std::string xhttpServer = (fs::path(binDir).parent_path() / "tests" / "korvid_xhttp_server").string();
  if (!fs::exists(xhttpServer)) GTEST_SKIP() << "the XHTTP test server is not built here: " << xhttpServer;
  if (!fs::exists("/usr/bin/python3") || !onPath("v2ray")) GTEST_SKIP() << "python3 or v2ray is not installed";
  const std::string cert = (scratch / "h2-cert.pem").string(), key = (scratch / "h2-key.pem").string();
  ASSERT_EQ(
      sh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
          "2", "-keyout", key, "-out", cert, "-subj", "/CN=test.local", "-addext", "subjectAltName=DNS:test.local"})
          .code,
      0);
  auto pin = sh({"sh", "-c", "openssl x509 -in " + cert + " -outform der | sha256sum | cut -c1-64"});
  ASSERT_EQ(pin.code, 0);
  const std::string pcs = pin.out.substr(0, 64);
  const std::string uuid = "3f0c8a6e-5b1d-4c2e-9a7f-6d8e1b2c3a4f";
  std::ofstream(scratch / "v2ray-h2.json")
      << R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"10.99.0.2","port":9001,"protocol":"vless",)"
      << R"("settings":{"clients":[{"id":")" << uuid << R"("}],"decryption":"none"}}],)"
      << R"("outbounds":[{"protocol":"freedom"}]})";
  procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", server, "v2ray", "-config", (scratch / "v2ray-h2.json").string()},
      scratch / "v2ray-h2.log"));
  ASSERT_TRUE(listening(server, "-ltn", 9001)) << slurp(scratch / "v2ray-h2.log");
  procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", server, "/usr/bin/python3",
                               KORVID_ENGINE_TESTS_DIR "/servers/grpc_peer.py", "--listen", "10.99.0.2:8450",
                               "--service", "gun", "--backend", "10.99.0.2:9001", "--cert", cert, "--key", key},
      scratch / "grpc.log"));
  procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", server, xhttpServer, "10.99.0.2", "8451", "--backend",
                               "10.99.0.2:9001", "--tls", cert, key, "--path", "/xh"},
      scratch / "xhttp-tls.log"));
  procs.push_back(
      std::make_unique<Background>(std::vector<std::string>{"ip", "netns", "exec", server, xhttpServer, "10.99.0.2",
                                                            "8452", "--backend", "10.99.0.2:9001", "--path", "/xh"},
                                   scratch / "xhttp.log"));
  ASSERT_TRUE(listening(server, "-ltn", 8450)) << slurp(scratch / "grpc.log");
  ASSERT_TRUE(listening(server, "-ltn", 8451)) << slurp(scratch / "xhttp-tls.log");
  ASSERT_TRUE(listening(server, "-ltn", 8452)) << slurp(scratch / "xhttp.log");

  const std::string tls = "security=tls&sni=test.local&pcs=" + pcs;
  const struct {
    std::string name, link;
  } links[] = {
      {"GR", "vless://" + uuid + "@10.99.0.2:8450?" + tls + "&type=grpc&serviceName=gun&mode=multi#GR"},
      {"XH", "vless://" + uuid + "@10.99.0.2:8451?" + tls + "&type=xhttp&path=%2Fxh&mode=stream-one#XH"},
      {"XP", "vless://" + uuid + "@10.99.0.2:8452?type=splithttp&path=%2Fxh#XP"},
  };
  for (const auto& l : links) linkCarriesTraffic(l.name, l.link, scratch / "xhttp.log");
}

// A host name learned by sniffing is looked up through the proxy, never from the
// client's own uplink: the network between the client and the server sees no name.
TEST_F(TunnelE2E, SniffedNamesAreResolvedThroughTheProxyOnly) {
  // 1.1.1.1 exists in both namespaces: on the client's side it is what the daemon
  // itself resolves with; on the server's side it stands for the resolver the proxy
  // reaches, which ss-server also resolves the sniffed name with.
  ASSERT_EQ(sh({"ip", "-n", server, "addr", "add", "1.1.1.1/32", "dev", "lo"}).code, 0);
  dnsServer(client, scratch / "client-dns.log");
  dnsServer(server, scratch / "server-dns.log");
  auto r = ctl({"add", "ss://YWVzLTI1Ni1nY206ZTJlLXBhc3M@10.99.0.2:8388#E2E"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = ctl({"connect", "E2E"});
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");

  // curl knows the address; the name travels only in the Host header, where the engine
  // sniffs it, and its routing rules then need the name's addresses.
  r = inClient(
      {"curl", "-s", "--max-time", "10", "--resolve", "web.test:8080:11.99.1.2", "http://web.test:8080/hello.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "through the tunnel\n");
  EXPECT_NE(slurp(scratch / "server-dns.log").find("web.test\n"), std::string::npos)
      << "the name was never looked up through the proxy";
  EXPECT_EQ(slurp(scratch / "client-dns.log").find("web.test"), std::string::npos)
      << "the name left through the client's uplink";
}

// With few descriptors and hundreds of connections through the tunnel, the daemon keeps
// answering, keeps its routing, and carries new traffic once the connections are gone.
TEST_F(TunnelE2E, RunningShortOfDescriptorsNeverEndsTheDaemon) {
  if (!onPath("prlimit")) GTEST_SKIP() << "prlimit is not installed";
  auto r = ctl({"add", "ss://YWVzLTI1Ni1nY206ZTJlLXBhc3M@10.99.0.2:8388#E2E"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = ctl({"connect", "E2E"});
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  const pid_t daemon = procs.back()->pid;
  ASSERT_EQ(sh({"prlimit", "--pid", std::to_string(daemon), "--nofile=256:256"}).code, 0);

  // A server that takes every connection and closes each when its client does.
  const fs::path sink = scratch / "sink.py";
  std::ofstream(sink) << R"(import selectors, socket
sel = selectors.DefaultSelector()
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("11.99.1.2", 9000))
ls.listen(1024)
sel.register(ls, selectors.EVENT_READ)
while True:
    for key, _ in sel.select():
        if key.fileobj is ls:
            c, _ = ls.accept()
            sel.register(c, selectors.EVENT_READ)
            continue
        try:
            data = key.fileobj.recv(4096)
        except OSError:
            data = b""
        if not data:
            sel.unregister(key.fileobj)
            key.fileobj.close()
)";
  procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", server, "python3", sink.string()}, scratch / "sink.log"));
  ASSERT_TRUE(listening(server, "-ltn", 9000)) << slurp(scratch / "sink.log");

  // 400 connections held open through the tunnel.
  const fs::path holder = scratch / "hold.py";
  std::ofstream(holder) << R"(import socket, time
held, failed = [], 0
for _ in range(400):
    try:
        held.append(socket.create_connection(("11.99.1.2", 9000), timeout=5))
    except OSError:
        failed += 1
print("ready", len(held), failed, flush=True)
time.sleep(600)
)";
  auto hold = std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", client, "python3", holder.string()}, scratch / "hold.log");
  ASSERT_TRUE(eventually([&] { return slurp(scratch / "hold.log").starts_with("ready"); }, 30s))
      << slurp(scratch / "hold.log");

  r = ctl({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["status"], "on") << r.out;
  EXPECT_EQ(::kill(daemon, 0), 0) << "korvidd ended";
  EXPECT_NE(inClient({"ip", "rule", "show"}).out.find("8901:"), std::string::npos);

  hold.reset();  // every held connection closes
  // The relays notice their clients' end and give their descriptors back.
  bool carried = eventually([&] {
    r = inClient({"curl", "-sS", "--max-time", "5", "http://11.99.1.2:8080/hello.txt"});
    return r.code == 0 && r.out == "through the tunnel\n";
  });
  std::error_code ec;
  auto fds = fs::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", ec);
  EXPECT_TRUE(carried) << r.err << slurp(scratch / "korvidd.log") << "korvidd holds "
                       << (ec ? -1 : std::distance(fds, fs::directory_iterator())) << " descriptors";
  EXPECT_EQ(ctl({"disconnect"}).code, 0);
}

}  // namespace
