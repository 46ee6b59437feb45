// The per-user service's privilege model, end to end: korvidd runs as an ordinary user with
// CAP_NET_ADMIN as its one (ambient) capability, exactly as korvidd@.service starts it, and
// still brings up the TUN device, routing, nftables and marked sockets, while its socket keeps
// every other user out.
//
// The daemon's user is `nobody` (it exists on every Debian system, so nothing is created or
// left behind); the other user is uid/gid 64999, which needs no account for setpriv. The
// daemon, korvidctl and the geo data are copied into the test's scratch directory because
// the build tree may sit where that user cannot reach (under /root in CI).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace fs = std::filesystem;
using namespace korvid::e2e;

namespace {

constexpr int kUser = 65534;  // nobody
constexpr int kOther = 64999;
constexpr int kCapNetAdmin = 12;

std::vector<std::string> as(int uid, std::vector<std::string> argv) {
  const std::string id = std::to_string(uid);
  argv.insert(argv.begin(), {"setpriv", "--reuid", id, "--regid", id, "--clear-groups"});
  return argv;
}

// The capability masks of a running process, from /proc (hex fields of its status file).
unsigned long long capMask(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return ~0ull;
}

struct PrivilegeModel : ::testing::Test, NamespacePair {
  PrivilegeModel() : NamespacePair("kp", "korvid-priv-") {}
  const fs::path run = scratch / "run", sock = run / "ctl.sock";
  pid_t daemon = -1;
  Result ctlAs(int uid, std::vector<std::string> args) {
    args.insert(args.begin(), {(scratch / "bin" / "korvidctl").string(), "--socket", sock.string()});
    const std::string home = (scratch / ("home-" + std::to_string(uid))).string();
    return runProgram(as(uid, args), scratch, homeEnv(home));
  }
  void giveTo(const fs::path& p, int uid, mode_t mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and setpriv";
    const char* bin = std::getenv("KORVID_BIN_DIR");
    const fs::path binDir = bin && *bin ? bin : KORVID_BIN_DIR_DEFAULT;
    const fs::path geo = binDir.parent_path() / "geo";
    if (!fs::exists(binDir / "korvidd") || !fs::exists(binDir / "korvidctl")) GTEST_SKIP() << "not built here";
    if (!fs::exists(geo / "geoip.dat")) GTEST_SKIP() << "no geo data in " << geo;
    for (const char* p : {"ss-server", "curl", "python3", "ip", "nft", "setpriv"}) {
      if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
    }
    fs::remove_all(scratch);
    fs::create_directories(scratch / "bin");
    fs::create_directories(scratch / "geo");
    fs::create_directories(scratch / "www");
    ::chmod(scratch.c_str(), 0755);
    for (const char* b : {"korvidd", "korvidctl"}) fs::copy_file(binDir / b, scratch / "bin" / b);
    for (const char* g : {"geoip.dat", "geosite.dat"}) fs::copy_file(geo / g, scratch / "geo" / g);
    std::ofstream(scratch / "www" / "hello.txt") << "through the tunnel\n";
    // The runtime directory systemd would make for the unit: the user's alone.
    giveTo(run, kUser, 0700);
    // And the state directory (StateDirectory=korvidvpn/%i).
    giveTo(scratch / "state", kUser, 0700);
    giveTo(scratch / ("home-" + std::to_string(kUser)), kUser, 0700);
    giveTo(scratch / ("home-" + std::to_string(kOther)), kOther, 0700);

    for (const auto& cmd : namespacePair(client, server, "kpc" + id, "kps" + id)) {
      auto r = sh(cmd);
      ASSERT_EQ(r.code, 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << r.err;
    }
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "ss-server", "-u", "-s", "10.99.0.2", "-p", "8388",
                                 "-k", "priv-pass", "-m", "aes-256-gcm"},
        scratch / "ss.log"));
    procs.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", server, "python3", "-m", "http.server", "8080", "--bind",
                                 "11.99.1.2", "--directory", (scratch / "www").string()},
        scratch / "web.log"));
    // A desktop's /dev/net/tun is open to everyone (udev gives it 0666; opening it grants
    // nothing without CAP_NET_ADMIN), while a container's may be root's alone. The daemon gets
    // a desktop's node, made on a tmpfs of its own mount namespace (where /tmp may be nodev)
    // and bound over the real one there; the host's mounts never see either.
    const fs::path dev = scratch / "dev";
    fs::create_directories(dev);
    // As korvidd@.service starts it: the user's ids, no supplementary groups, and CAP_NET_ADMIN
    // inheritable and ambient so that the ip and nft it runs keep it too.
    std::vector<std::string> start = {
        "ip",
        "netns",
        "exec",
        client,
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount -t tmpfs -o mode=755 korvid-dev \"$0\" && mknod -m 666 \"$0/tun\" c 10 200 && "
        "mount --bind \"$0/tun\" /dev/net/tun && exec \"$@\"",
        dev.string()};
    for (const auto& a : as(kUser, {"--inh-caps", "-all,+net_admin", "--ambient-caps", "+net_admin",
                                    (scratch / "bin" / "korvidd").string(), "-geo", (scratch / "geo").string()}))
      start.push_back(a);
    procs.push_back(
        std::make_unique<Background>(start, scratch / "korvidd.log",
                                     std::vector<std::string>{"RUNTIME_DIRECTORY=" + run.string(),
                                                              "STATE_DIRECTORY=" + (scratch / "state").string()}));
    daemon = procs.back()->pid;
    // The directory is the user's alone, so root watches for the socket.
    ASSERT_TRUE(eventually([&] { return fs::exists(sock); })) << slurp(scratch / "korvidd.log");
    ASSERT_TRUE(listeningIn(server, "-ltn", 8388, scratch)) << slurp(scratch / "ss.log");
    ASSERT_TRUE(listeningIn(server, "-ltn", 8080, scratch)) << slurp(scratch / "web.log");
  }

  void TearDown() override { tearDown(); }
};

TEST_F(PrivilegeModel, UnprivilegedDaemonTunnelsWithOnlyNetAdmin) {
  // The daemon really runs as the user with CAP_NET_ADMIN and nothing else.
  EXPECT_EQ(capMask(daemon, "CapEff"), 1ull << kCapNetAdmin);
  EXPECT_EQ(capMask(daemon, "CapAmb"), 1ull << kCapNetAdmin);
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(daemon)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUser));

  // Its socket: the user's, mode 0600.
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kUser));

  // "aes-256-gcm:priv-pass"
  auto r = ctlAs(kUser, {"add", "ss://YWVzLTI1Ni1nY206cHJpdi1wYXNz@10.99.0.2:8388#Priv"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_NE(inClient({"curl", "-s", "--max-time", "2", "http://11.99.1.2:8080/hello.txt"}).code, 0);

  r = ctlAs(kUser, {"connect", "Priv"});
  ASSERT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  EXPECT_EQ(r.out, "connected to Priv\n");
  EXPECT_EQ(inClient({"ip", "link", "show", "korvid0"}).code, 0);
  EXPECT_EQ(inClient({"nft", "list", "table", "inet", "korvidvpn"}).code, 0);
  EXPECT_NE(inClient({"ip", "rule", "show"}).out.find("lookup 1996"), std::string::npos);

  // The user's own download reaches the far side only through korvid0; the proxy's own
  // connection leaves marked, outside the tunnel, or it would loop into it.
  r = inClient(as(kUser, {"curl", "-s", "--max-time", "10", "http://11.99.1.2:8080/hello.txt"}));
  EXPECT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  EXPECT_EQ(r.out, "through the tunnel\n");
  r = inClient({"cat", "/sys/class/net/korvid0/statistics/rx_bytes"});
  EXPECT_GT(std::stoll(r.out.empty() ? "0" : r.out), 0);

  r = ctlAs(kUser, {"disconnect"});
  EXPECT_EQ(r.code, 0) << r.err << slurp(scratch / "korvidd.log");
  EXPECT_NE(inClient({"ip", "link", "show", "korvid0"}).code, 0);
  EXPECT_NE(inClient({"nft", "list", "table", "inet", "korvidvpn"}).code, 0);
  for (const char* family : {"-4", "-6"}) {
    SCOPED_TRACE(family);
    const auto rules = inClient({"ip", family, "rule", "show"}).out;
    for (const char* priority : {"8899:", "8900:", "8901:"})
      EXPECT_EQ(rules.find(priority), std::string::npos) << rules;
    EXPECT_EQ(inClient({"ip", family, "route", "show", "table", "1996"}).out, "");
  }
  r = ctlAs(kUser, {"status", "--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"status\":\"off\""), std::string::npos) << r.out;
}

TEST_F(PrivilegeModel, AnotherUserIsRefusedBySocketMode) {
  EXPECT_EQ(ctlAs(kUser, {"status", "--json"}).code, 0);
  // Open the directory to everyone, so only the socket's own mode stands in the way.
  ASSERT_EQ(::chmod(run.c_str(), 0755), 0);
  auto refused = ctlAs(kOther, {"status", "--json"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE(refused.err.find("permission denied: " + sock.string() + " belongs to another user"), std::string::npos)
      << refused.err;
  // Debian's own interpreter: a PATH entry may lead into root's home, closed to this user.
  auto r = sh(as(kOther, {"/usr/bin/python3", "-c",
                          "import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
                          "try:\n s.connect(sys.argv[1])\nexcept PermissionError:\n print('refused')\n",
                          sock.string()}));
  EXPECT_EQ(r.out, "refused\n") << r.err;
  // And a refused user leaves the daemon serving its own.
  EXPECT_EQ(ctlAs(kUser, {"status", "--json"}).code, 0);
}

}  // namespace
