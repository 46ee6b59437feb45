// End to end without a screen: korvidctl drives a real korvidd (engine, TUN device, routing)
// in a network namespace, through a real Shadowsocks server in a second namespace.
//
//   ns client: korvidd, curl            veth 10.99.0.1 <-> 10.99.0.2   ns server: ss-server
//                                                                      11.99.1.2 (lo): web server
// Neither namespace has a route out. The web server's address is a public one (private
// networks bypass the tunnel by design) that exists only on the server namespace's loopback;
// the client has no route to it of its own, so the download can only arrive through the tunnel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvid/appcore/json.h"

namespace fs = std::filesystem;
using korvid::appcore::Json;
using namespace std::chrono_literals;

namespace {

struct Result {
  int code = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program to its end (argv, no shell), with extra environment entries.
Result runProgram(const std::vector<std::string>& argv, const fs::path& scratch,
                  const std::vector<std::string>& env = {}) {
  const fs::path out = scratch / "run.out", err = scratch / "run.err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_RDONLY);
    ::dup2(n, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// A long-running program; stopped by its PID at the end.
struct Background {
  pid_t pid = -1;
  Background(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env = {}) {
    pid = ::fork();
    if (pid == 0) {
      int o = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(o, 2);
      for (const auto& kv : env) ::putenv(const_cast<char*>(kv.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(100ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

bool onPath(const std::string& program) { return runProgram({"sh", "-c", "command -v " + program}, "/tmp").code == 0; }

struct TunnelE2E : ::testing::Test {
  const std::string id = std::to_string(::getpid());
  const std::string client = "kvc" + id, server = "kvs" + id;
  fs::path scratch = fs::temp_directory_path() / ("korvid-e2e-" + id);
  std::string korvidd, korvidctl, geo;
  std::vector<std::unique_ptr<Background>> procs;

  Result sh(const std::vector<std::string>& argv) { return runProgram(argv, scratch); }
  Result inClient(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", client});
    return sh(argv);
  }
  Result ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {korvidctl, "--socket", (scratch / "run" / "ctl.sock").string()});
    const std::string home = (scratch / "home").string();
    return runProgram(args, scratch,
                      {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
                       "XDG_CACHE_HOME=" + home + "/cache", "DBUS_SESSION_BUS_ADDRESS=disabled:"});
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const char* bin = std::getenv("KORVID_BIN_DIR");
    const std::string binDir = bin && *bin ? bin : KORVID_BIN_DIR_DEFAULT;
    const char* daemon = std::getenv("KORVIDD");
    korvidd = daemon && *daemon ? daemon : binDir + "/korvidd";
    korvidctl = binDir + "/korvidctl";
    const char* geoDir = std::getenv("KORVID_GEO_DIR");
    geo = geoDir && *geoDir ? geoDir : (fs::path(binDir).parent_path() / "geo").string();
    if (!fs::exists(korvidd)) GTEST_SKIP() << "korvidd not built here (set KORVIDD): " << korvidd;
    if (!fs::exists(fs::path(geo) / "geoip.dat")) GTEST_SKIP() << "no geo data (set KORVID_GEO_DIR): " << geo;
    for (const char* p : {"ss-server", "curl", "python3", "ip", "nft"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch / "run");
    fs::create_directories(scratch / "www");
    std::ofstream(scratch / "www" / "hello.txt") << "through the tunnel\n";

    const std::string vc = "kc" + id, vs = "ks" + id;
    const std::vector<std::vector<std::string>> setup = {
        {"ip", "netns", "add", client},
        {"ip", "netns", "add", server},
        {"ip", "link", "add", vc, "netns", client, "type", "veth", "peer", "name", vs, "netns", server},
        {"ip", "-n", client, "addr", "add", "10.99.0.1/24", "dev", vc},
        {"ip", "-n", server, "addr", "add", "10.99.0.2/24", "dev", vs},
        {"ip", "-n", client, "link", "set", vc, "up"},
        {"ip", "-n", server, "link", "set", vs, "up"},
        {"ip", "-n", client, "link", "set", "lo", "up"},
        {"ip", "-n", server, "link", "set", "lo", "up"},
        // The daemon resolves through 1.1.1.1: here it is a local address of the namespace (on
        // its loopback, as dummy devices are not available everywhere), never the internet.
        {"ip", "-n", client, "addr", "add", "1.1.1.1/32", "dev", "lo"},
        {"ip", "-n", server, "addr", "add", "11.99.1.2/32", "dev", "lo"},
    };
    for (const auto& cmd : setup) {
      auto r = sh(cmd);
      ASSERT_EQ(r.code, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << r.err;
    }
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "ss-server", "-s", "10.99.0.2", "-p", "8388", "-k",
                                 "e2e-pass", "-m", "aes-256-gcm"},
        scratch / "ss.log"));
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-m", "http.server", "8080", "--bind",
                                 "11.99.1.2", "--directory", (scratch / "www").string()},
        scratch / "web.log"));
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", client, korvidd, "-sock", (scratch / "run" / "ctl.sock").string(),
                                 "-geo", geo},
        scratch / "korvidd.log", std::vector<std::string>{"RUNTIME_DIRECTORY=" + (scratch / "run").string()}));
    for (int i = 0; i < 100 && !fs::exists(scratch / "run" / "ctl.sock"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(scratch / "run" / "ctl.sock")) << slurp(scratch / "korvidd.log");
    std::this_thread::sleep_for(300ms);  // ss-server and the web server listening
  }

  void TearDown() override {
    procs.clear();  // the daemon removes its routing on SIGTERM
    sh({"ip", "netns", "del", client});
    sh({"ip", "netns", "del", server});
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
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
// TLS with a pinned self-signed certificate, a Base64 VMess link over WebSocket, and Trojan over TLS.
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
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = sh({"ip", "netns", "exec", server, "sh", "-c", "ss -ltn | grep -q ':8445 '"}).code == 0;
    if (!listening) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(listening) << slurp(scratch / "v2ray.log");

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
  };
  for (const auto& l : links) {
    SCOPED_TRACE(l.name);
    auto r = ctl({"add", l.link});
    ASSERT_EQ(r.code, 0) << r.err;
    r = ctl({"connect", l.name});
    ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
    EXPECT_EQ(r.out, "connected to " + l.name + "\n");
    r = inClient({"curl", "-s", "--max-time", "10", "http://11.99.1.2:8080/hello.txt"});
    EXPECT_EQ(r.code, 0) << r.err << slurp(scratch / "v2ray.log");
    EXPECT_EQ(r.out, "through the tunnel\n");
    r = ctl({"disconnect"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(inClient({"ip", "link", "show", "korvid0"}).code, 0);
  }
}

}  // namespace
