// Roaming: the client namespace has two uplinks to the far namespace, where the proxy servers
// and the web server live; the default route moves from the first to the second and the first
// goes down while the tunnel is up.
//
//   ns client: korvidd, curl   up1 10.99.0.1 <-> 10.99.0.2   ns far: 11.99.2.1 (lo) proxy servers
//                              up2 10.98.0.1 <-> 10.98.0.2           11.99.1.2 (lo) web server
//
// New connections through the tunnel must work again after the switch (waited for, never
// timed), and a counter on the far side sees nothing from the client's uplink addresses
// except to the proxy server's ports.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace korvid::e2e;

namespace {

struct Proto {
  const char* name;
  const char* tcpPorts;  // the proxy server's ports, as nft writes a set
  const char* udpPorts;
};

// Names the case in test listings instead of the bytes of the struct.
void PrintTo(const Proto& p, std::ostream* os) {
  *os << p.name;
}

const Proto kProtos[] = {
    {"ss", "8388", "8388"},
    {"vless-tls", "8443", "0"},
    {"hy2", "0", "4433"},
};

struct RoamFixture : ::testing::Test, NamespacePair {
  RoamFixture() : NamespacePair("kr", "korvid-roam-") {}
  // Set before SetUp: a private system bus for the daemon (the stand-in logind's).
  bool withBus = false;
  std::string korvidd, korvidctl, geo, binDir;

  Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {korvidctl, "--socket", (scratch / "run" / "ctl.sock").string()});
    return runProgram(args, scratch, homeEnv((scratch / "home").string()));
  }
  Result inServer(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", server});
    return sh(argv);
  }
  bool fetch(const char* maxTime = "3") {
    auto r = inClient({"curl", "-s", "--max-time", maxTime, "http://11.99.1.2:8080/hello.txt"});
    return r.code == 0 && r.out == "through the tunnel\n";
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const char* bin = std::getenv("KORVID_BIN_DIR");
    binDir = bin && *bin ? bin : KORVID_BIN_DIR_DEFAULT;
    korvidd = binDir + "/korvidd";
    korvidctl = binDir + "/korvidctl";
    geo = (fs::path(binDir).parent_path() / "geo").string();
    if (!fs::exists(korvidd) || !fs::exists(korvidctl)) GTEST_SKIP() << "korvidd or korvidctl not built here";
    if (!fs::exists(fs::path(geo) / "geoip.dat")) GTEST_SKIP() << "no geo data: " << geo;
    for (const char* p : {"ss-server", "v2ray", "curl", "python3", "ip", "nft", "openssl"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch / "run");
    fs::create_directories(scratch / "www");
    std::ofstream(scratch / "www" / "hello.txt") << "through the tunnel\n";

    const std::string u1c = "kr1c" + id, u1s = "kr1s" + id, u2c = "kr2c" + id, u2s = "kr2s" + id;
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "netns", "add", client},
        {"ip", "netns", "add", server},
        {"ip", "link", "add", u1c, "netns", client, "type", "veth", "peer", "name", u1s, "netns", server},
        {"ip", "link", "add", u2c, "netns", client, "type", "veth", "peer", "name", u2s, "netns", server},
        {"ip", "-n", client, "addr", "add", "10.99.0.1/24", "dev", u1c},
        {"ip", "-n", client, "addr", "add", "10.98.0.1/24", "dev", u2c},
        {"ip", "-n", server, "addr", "add", "10.99.0.2/24", "dev", u1s},
        {"ip", "-n", server, "addr", "add", "10.98.0.2/24", "dev", u2s},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", server, "link", "set", "lo", "up"},
        {"ip", "-n", client, "link", "set", u1c, "up"},
        {"ip", "-n", client, "link", "set", u2c, "up"},
        {"ip", "-n", server, "link", "set", u1s, "up"},
        {"ip", "-n", server, "link", "set", u2s, "up"},
        {"ip", "-n", client, "route", "add", "default", "via", "10.99.0.2", "dev", u1c},
        // The daemon's resolver address, local to the client: nothing asks it here.
        {"ip", "-n", client, "addr", "add", "1.1.1.1/32", "dev", "lo"},
        {"ip", "-n", server, "addr", "add", "11.99.1.2/32", "dev", "lo"},
        {"ip", "-n", server, "addr", "add", "11.99.2.1/32", "dev", "lo"},
    };
    for (const auto& cmd : setup) {
      auto r = sh(cmd);
      ASSERT_EQ(r.code, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << r.err;
    }
    uplink1 = u1c;
    uplink2 = u2c;
    std::vector<std::string> daemonEnv{"RUNTIME_DIRECTORY=" + (scratch / "run").string()};
    if (withBus) {
      if (!onPath("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
      std::ofstream(scratch / "bus.conf")
          << "<busconfig><type>system</type><listen>unix:path=" << (scratch / "bus").string()
          << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
          << "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
      procs.push_back(
          std::make_unique<Background>(std::vector<std::string>{"dbus-daemon", "--nofork", "--nopidfile",
                                                                "--config-file=" + (scratch / "bus.conf").string()},
                                       scratch / "bus.log"));
      ASSERT_TRUE(eventually([&] { return fs::exists(scratch / "bus"); })) << slurp(scratch / "bus.log");
      busAddress = "unix:path=" + (scratch / "bus").string();
      daemonEnv.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + busAddress);
    }
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-m", "http.server", "8080", "--bind",
                                 "11.99.1.2", "--directory", (scratch / "www").string()},
        scratch / "web.log"));
    procs.push_back(
        std::make_unique<Background>(std::vector<std::string>{"ip", "netns", "exec", client, korvidd, "-sock",
                                                              (scratch / "run" / "ctl.sock").string(), "-geo", geo,
                                                              "-state", (scratch / "state").string()},
                                     scratch / "korvidd.log", daemonEnv));
    ASSERT_TRUE(eventually([&] { return fs::exists(scratch / "run" / "ctl.sock"); })) << slurp(scratch / "korvidd.log");
    ASSERT_TRUE(listeningIn(server, "-ltn", 8080, scratch)) << slurp(scratch / "web.log");
  }
  void TearDown() override { tearDown(); }

  // The share link of a server of `p` started in the far namespace.
  std::string startServer(const Proto& p) {
    const std::string cert = (scratch / "cert.pem").string(), key = (scratch / "key.pem").string();
    auto made =
        sh({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days",
            "2", "-keyout", key, "-out", cert, "-subj", "/CN=test.local", "-addext", "subjectAltName=DNS:test.local"});
    EXPECT_EQ(made.code, 0) << made.err;
    auto pin = sh({"sh", "-c", "openssl x509 -in '" + cert + "' -outform der | sha256sum | cut -c1-64"});
    const std::string pcs = pin.out.substr(0, 64);
    const std::string name = p.name;
    if (name == "ss") {
      procs.push_back(std::make_unique<Background>(
          std::vector<std::string>{"ip", "netns", "exec", server, "ss-server", "-u", "-s", "11.99.2.1", "-p", "8388",
                                   "-k", "roam-pass", "-m", "aes-256-gcm"},
          scratch / "server.log"));
      EXPECT_TRUE(listeningIn(server, "-ltn", 8388, scratch)) << slurp(scratch / "server.log");
      return "ss://YWVzLTI1Ni1nY206cm9hbS1wYXNz@11.99.2.1:8388#R";
    }
    const std::string uuid = "3f0c8a6e-5b1d-4c2e-9a7f-6d8e1b2c3a4f";
    if (name == "vless-tls") {
      std::ofstream(scratch / "v2ray.json")
          << R"({"log":{"loglevel":"warning"},"inbounds":[)"
          << R"({"listen":"11.99.2.1","port":8443,"protocol":"vless","settings":{"clients":[{"id":")" << uuid
          << R"("}],"decryption":"none"},"streamSettings":{"security":"tls","tlsSettings":{"certificates":[)"
          << R"({"certificateFile":")" << cert << R"(","keyFile":")" << key << R"("}]}}}],)"
          << R"("outbounds":[{"protocol":"freedom"}]})";
      procs.push_back(
          std::make_unique<Background>(std::vector<std::string>{"ip", "netns", "exec", server, "v2ray", "-config",
                                                                (scratch / "v2ray.json").string()},
                                       scratch / "server.log"));
      EXPECT_TRUE(listeningIn(server, "-ltn", 8443, scratch)) << slurp(scratch / "server.log");
      return "vless://" + uuid + "@11.99.2.1:8443?security=tls&sni=test.local&type=tcp&pcs=" + pcs + "#R";
    }
    const std::string hyServer = (fs::path(binDir).parent_path() / "tests" / "korvid_hysteria_server").string();
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, hyServer, "11.99.2.1", "4433", "roam pass", cert, key},
        scratch / "server.log"));
    EXPECT_TRUE(listeningIn(server, "-lun", 4433, scratch)) << slurp(scratch / "server.log");
    return "hy2://roam%20pass@11.99.2.1:4433/?sni=test.local&pinSHA256=" + pcs + "#R";
  }

  // Counts, on the far side, every packet from the client's uplink addresses that is not for
  // the proxy server: what would have left outside the tunnel.
  void countLeaks(const Proto& p) {
    std::ofstream(scratch / "leak.nft")
        << "table inet roamwatch {\n  counter leaked {}\n"
        // What leaked, for the failure message.
        << "  set seen { typeof ip protocol . ip daddr; flags dynamic; }\n"
        // The client's UDP paths to the proxy server: a QUIC connection moving shows as a new one.
        << "  set paths { typeof ip saddr . udp sport; flags dynamic; }\n  chain in {\n"
        << "    type filter hook prerouting priority -300; policy accept;\n"
        << "    ip saddr != { 10.99.0.1, 10.98.0.1 } accept\n"
        << "    ip daddr 11.99.2.1 tcp dport { " << p.tcpPorts << " } accept\n"
        << "    ip daddr 11.99.2.1 udp dport { " << p.udpPorts
        << " } add @paths { ip saddr . udp sport } accept\n"
        // A link coming up reports its multicast groups (IGMP): the kernel's, never a flow.
        << "    ip daddr 224.0.0.0/4 accept\n"
        << "    add @seen { ip protocol . ip daddr } counter name leaked\n  }\n}\n";
    auto r = inServer({"nft", "-f", (scratch / "leak.nft").string()});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string leaked() {
    auto r = inServer({"nft", "list", "counter", "inet", "roamwatch", "leaked"});
    auto at = r.out.find("packets ");
    if (at == std::string::npos) return "?" + r.out + r.err;
    return r.out.substr(at + 8, r.out.find(' ', at + 8) - at - 8);
  }

  std::string uplink1, uplink2, busAddress;
};

struct RoamE2E : RoamFixture, ::testing::WithParamInterface<Proto> {};

TEST_P(RoamE2E, NewConnectionsWorkAgainAfterTheUplinkChanges) {
  const Proto& p = GetParam();
  if (std::string(p.name) == "hy2" &&
      !fs::exists(fs::path(binDir).parent_path() / "tests" / "korvid_hysteria_server")) {
    GTEST_SKIP() << "the Hysteria test server is not built here";
  }
  const std::string link = startServer(p);
  countLeaks(p);
  auto r = ctl({"add", link});
  ASSERT_EQ(r.code, 0) << r.err;
  r = ctl({"connect", "R"});
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  ASSERT_TRUE(fetch("10")) << slurp(scratch / "server.log") << slurp(scratch / "korvidd.log");
  // A download running across the switch: Hysteria's QUIC connection follows the client to
  // its new address, so the download goes on; a TCP relay bound to the address that went ends
  // at once, so the application can reconnect, rather than hanging until a timeout.
  const bool follows = std::string(p.name) == "hy2";
  Result download;
  std::thread downloading;
  struct Joined {
    std::thread& t;
    ~Joined() {
      if (t.joinable()) t.join();
    }
  } joined{downloading};
  {
    // A download that outlasts the switch whatever the machine's speed: the server drips it.
    const fs::path drip = scratch / "drip.py";
    std::ofstream(drip) << R"(import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("11.99.1.2", 8081))
s.listen(4)
while True:
    c, _ = s.accept()
    c.recv(4096)
    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 4000000\r\n\r\n")
    for _ in range(100):
        c.sendall(b"x" * 40000)
        time.sleep(0.04)
    c.close()
)";
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", drip.string()}, scratch / "drip.log"));
    ASSERT_TRUE(listeningIn(server, "-ltn", 8081, scratch)) << slurp(scratch / "drip.log");
    downloading = std::thread([&] {
      download = inClient(
          {"curl", "-sS", "--max-time", "60", "-o", (scratch / "big.out").string(), "http://11.99.1.2:8081/big"});
    });
    ASSERT_TRUE(eventually([&] { return fs::exists(scratch / "big.out") && fs::file_size(scratch / "big.out") > 0; }));
  }
  // A UDP flow across the switch, as a game's or an HTTP/3 connection keeps one: the same
  // socket all along, each datagram saying whether it left before or after the switch, and
  // what the far side echoed written down. Its session through the proxy must not stay on
  // the old path, whichever carries it (a connected UDP socket, a TCP stream, QUIC).
  {
    const fs::path echo = scratch / "echo.py", talker = scratch / "talk.py";
    std::ofstream(echo) << R"(import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("11.99.1.2", 8082))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)
)";
    std::ofstream(talker) << R"(import os, socket, sys, time
switched, log = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect(("11.99.1.2", 8082))
s.settimeout(0.2)
with open(log, "a", buffering=1) as out:
    while True:
        try:
            s.send(b"after" if os.path.exists(switched) else b"before")
            out.write(s.recv(64).decode() + "\n")
        except OSError:
            pass
        time.sleep(0.05)
)";
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", echo.string()}, scratch / "echo.log"));
    ASSERT_TRUE(listeningIn(server, "-lun", 8082, scratch)) << slurp(scratch / "echo.log");
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", client, "python3", talker.string(),
                                 (scratch / "switched").string(), (scratch / "udp.log").string()},
        scratch / "talk.err"));
    ASSERT_TRUE(eventually([&] { return slurp(scratch / "udp.log").find("before") != std::string::npos; }))
        << slurp(scratch / "talk.err") << slurp(scratch / "korvidd.log");
  }

  // The laptop moves to another network: the new default route first, then the old link goes.
  r = inClient({"ip", "route", "replace", "default", "via", "10.98.0.2", "dev", uplink2});
  ASSERT_EQ(r.code, 0) << r.err;
  r = inClient({"ip", "link", "set", uplink1, "down"});
  ASSERT_EQ(r.code, 0) << r.err;
  // As a network manager does with a link that went: its address goes too.
  r = inClient({"ip", "addr", "flush", "dev", uplink1});
  ASSERT_EQ(r.code, 0) << r.err;
  std::ofstream(scratch / "switched") << "\n";

  EXPECT_TRUE(eventually([&] { return fetch(); }, 60s))
      << slurp(scratch / "server.log") << slurp(scratch / "korvidd.log");
  // And again: not one lucky connection.
  EXPECT_TRUE(fetch("10"));
  EXPECT_TRUE(eventually([&] { return slurp(scratch / "udp.log").find("after") != std::string::npos; }, 30s))
      << "the UDP flow stayed dark after the switch\n"
      << slurp(scratch / "talk.err") << slurp(scratch / "korvidd.log");
  downloading.join();
  if (follows) {
    EXPECT_EQ(download.code, 0) << download.err << slurp(scratch / "korvidd.log");
    EXPECT_EQ(fs::file_size(scratch / "big.out"), 4000000u);
  } else {
    EXPECT_NE(download.code, 0);
    EXPECT_NE(download.code, 28) << "the download waited out its limit on the dead path";
  }
  EXPECT_EQ(leaked(), "0") << inServer({"nft", "list", "table", "inet", "roamwatch"}).out;
  // The change was noticed as one, not as the daemon's own device or routes.
  EXPECT_TRUE(eventually([&] {
    return slurp(scratch / "korvidd.log").find("network: the uplink changed") != std::string::npos;
  })) << slurp(scratch / "korvidd.log");
  r = ctl({"disconnect"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// How many UDP paths the far side has seen from the client to the proxy server.
int pathsSeen(RoamFixture& f) {
  auto r = f.inServer({"nft", "list", "set", "inet", "roamwatch", "paths"});
  auto at = r.out.find("elements = {");
  if (at == std::string::npos) return 0;
  const std::string list = r.out.substr(at, r.out.find('}', at) - at);
  return static_cast<int>(std::count(list.begin(), list.end(), ',')) + 1;
}

// A stand-in logind: owns org.freedesktop.login1 on the test's private system bus and says
// the machine woke up.
struct StandInLogind {
  sd_bus* bus = nullptr;
  explicit StandInLogind(const std::string& address) {
    if (sd_bus_new(&bus) < 0) return;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
      bus = sd_bus_flush_close_unref(bus);
    }
  }
  ~StandInLogind() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  bool resumed() {
    return sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                              0) >= 0 &&
           sd_bus_flush(bus) >= 0;
  }
};

struct SleepE2E : RoamFixture {
  SleepE2E() { withBus = true; }
};

// After a resume the kept QUIC connection is suspect: the engine probes it on a new path (and
// would dial again if the server did not answer there), which the far side sees as a new path,
// and the tunnel carries new connections.
TEST_F(SleepE2E, ResumeFromLogindProbesTheKeptQuicConnection) {
  if (!fs::exists(fs::path(binDir).parent_path() / "tests" / "korvid_hysteria_server")) {
    GTEST_SKIP() << "the Hysteria test server is not built here";
  }
  const Proto& hy = kProtos[2];
  const std::string link = startServer(hy);
  countLeaks(hy);
  auto r = ctl({"add", link});
  ASSERT_EQ(r.code, 0) << r.err;
  r = ctl({"connect", "R"});
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  ASSERT_TRUE(fetch("10")) << slurp(scratch / "server.log") << slurp(scratch / "korvidd.log");
  ASSERT_EQ(pathsSeen(*this), 1) << inServer({"nft", "list", "table", "inet", "roamwatch"}).out;

  StandInLogind logind(busAddress);
  ASSERT_NE(logind.bus, nullptr) << slurp(scratch / "bus.log");
  // Said again until heard: the daemon's subscription may not have reached the bus yet.
  EXPECT_TRUE(eventually([&] {
    logind.resumed();
    return slurp(scratch / "korvidd.log").find("network: awake after a pause") != std::string::npos;
  })) << slurp(scratch / "korvidd.log");
  EXPECT_TRUE(eventually([&] { return pathsSeen(*this) >= 2 && fetch(); })) << slurp(scratch / "korvidd.log");
  EXPECT_EQ(leaked(), "0") << inServer({"nft", "list", "table", "inet", "roamwatch"}).out;
}

INSTANTIATE_TEST_SUITE_P(Protocols, RoamE2E, ::testing::ValuesIn(kProtos), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& c : n) c = c == '-' ? '_' : c;
  return n;
});

}  // namespace
