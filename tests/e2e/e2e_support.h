// Process helpers shared by the end-to-end tests: programs run by argv (never through a
// shell of ours), long-running peers stopped by their own PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace korvid::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// In a forked child: standard input from /dev/null, standard output to `out` and errors to
// `err` (one file when they are the same), `env` added to the environment; then argv.
[[noreturn]] inline void execChild(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
                                   const std::vector<std::string>& env) {
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = err == out ? o : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

// Runs a program to its end (argv, no shell), with extra environment entries.
inline Result runProgram(const std::vector<std::string>& argv, const fs::path& scratch,
                         const std::vector<std::string>& env = {}) {
  const fs::path out = scratch / "run.out", err = scratch / "run.err";
  pid_t pid = ::fork();
  if (pid == 0) execChild(argv, out, err, env);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

// A long-running program; stopped by its PID at the end.
struct Background {
  pid_t pid = -1;
  Background(const std::vector<std::string>& argv, const fs::path& log, const std::vector<std::string>& env = {}) {
    pid = ::fork();
    if (pid == 0) execChild(argv, log, log, env);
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

// Where the built programs are: KORVID_BIN_DIR (else `defaultDir`), KORVIDD for korvidd alone,
// and KORVID_GEO_DIR for the geo data (else geo/ beside the bin directory).
struct BuiltPrograms {
  std::string binDir, korvidd, korvidctl, geo;
};
inline BuiltPrograms builtPrograms(const std::string& defaultDir) {
  BuiltPrograms b;
  const char* bin = std::getenv("KORVID_BIN_DIR");
  b.binDir = bin && *bin ? bin : defaultDir;
  const char* daemon = std::getenv("KORVIDD");
  b.korvidd = daemon && *daemon ? daemon : b.binDir + "/korvidd";
  b.korvidctl = b.binDir + "/korvidctl";
  const char* geoDir = std::getenv("KORVID_GEO_DIR");
  b.geo = geoDir && *geoDir ? geoDir : (fs::path(b.binDir).parent_path() / "geo").string();
  return b;
}

inline bool onPath(const std::string& program) {
  return runProgram({"sh", "-c", "command -v " + program}, "/tmp").code == 0;
}

// Two namespaces joined by a veth pair, neither with a route out:
//   client 10.99.0.1 <-> 10.99.0.2 server, and on the server's loopback 11.99.1.2 (a public
//   address, as private networks bypass the tunnel by design) for a web server that the
//   client can reach only through the tunnel.
inline std::vector<std::vector<std::string>> namespacePair(const std::string& client, const std::string& server,
                                                           const std::string& vc, const std::string& vs) {
  return {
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
}

// The environment a korvidctl run gets: a home and XDG directories of its own under `home`,
// and no session bus.
inline std::vector<std::string> homeEnv(const std::string& home) {
  return {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "XDG_DATA_HOME=" + home + "/data",
          "XDG_CACHE_HOME=" + home + "/cache", "DBUS_SESSION_BUS_ADDRESS=disabled:"};
}

// A test's two network namespaces (the client's, where the daemon runs, and the server's, where
// the peers run), its scratch directory and its background programs; tearDown removes them.
struct NamespacePair {
  const std::string id = std::to_string(::getpid());
  const std::string client, server;
  const fs::path scratch;
  std::vector<std::unique_ptr<Background>> procs;

  // Namespaces PREFIX "c" and PREFIX "s", and the scratch directory SCRATCH, each with the PID.
  NamespacePair(const std::string& prefix, const std::string& scratchName)
      : client(prefix + "c" + id), server(prefix + "s" + id), scratch(fs::temp_directory_path() / (scratchName + id)) {}

  Result sh(const std::vector<std::string>& argv) { return runProgram(argv, scratch); }
  Result inClient(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", client});
    return sh(argv);
  }
  void tearDown() {
    procs.clear();  // the daemon removes its routing on SIGTERM
    sh({"ip", "netns", "del", client});
    sh({"ip", "netns", "del", server});
    std::error_code ec;
    fs::remove_all(scratch, ec);
  }
};

// Polls `done` until it holds or `limit` has passed; whether it held.
template <typename Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// Waits until something in namespace `ns` listens on `port` ("-ltn" TCP, "-lun" UDP).
inline bool listeningIn(const std::string& ns, const std::string& kind, int port, const fs::path& scratch) {
  const std::string probe = "ss -H " + kind + " | grep -q ':" + std::to_string(port) + " '";
  return eventually([&] { return runProgram({"ip", "netns", "exec", ns, "sh", "-c", probe}, scratch).code == 0; });
}

// Answers every A question with 11.99.1.2, on 1.1.1.1:53 of namespace `ns`: every name then leads
// to the far side's own services. Whether it listens.
inline bool startNameServer(NamespacePair& lab, const std::string& ns) {
  const fs::path script = lab.scratch / "dns.py";
  std::ofstream(script) << R"(import socket, struct
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("1.1.1.1", 53))
while True:
    q, peer = s.recvfrom(4096)
    if len(q) < 12:
        continue
    i = 12
    while i < len(q) and q[i] != 0:
        i += 1 + q[i]
    qtype = struct.unpack("!H", q[i + 1:i + 3])[0]
    answers = b""
    if qtype == 1:
        answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton("11.99.1.2")
    header = q[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if answers else 0, 0, 0)
    s.sendto(header + q[12:i + 5] + answers, peer)
)";
  lab.procs.push_back(
      std::make_unique<Background>(std::vector<std::string>{"ip", "netns", "exec", ns, "python3", script.string()},
                                   lab.scratch / (ns + "-dns.log")));
  return listeningIn(ns, "-lun", 53, lab.scratch);
}

// The speed-test service's host and port, from an origin such as "https://speed.example.com".
inline std::pair<std::string, int> originHost(std::string origin) {
  if (auto p = origin.find("://"); p != std::string::npos) origin = origin.substr(p + 3);
  origin = origin.substr(0, origin.find('/'));
  int port = 443;
  if (auto c = origin.rfind(':'); c != std::string::npos) {
    port = std::stoi(origin.substr(c + 1));
    origin = origin.substr(0, c);
  }
  return {origin, port};
}

// A CA of the lab's own (scratch/ca.pem, for SSL_CERT_FILE) and a certificate for `host` signed by
// it (scratch/speed.pem, speed.key). An empty string when all went well, else what failed.
inline std::string makeSpeedCertificates(NamespacePair& lab, const std::string& host) {
  const std::string d = lab.scratch.string();
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-subj", "/CN=korvid lab CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       d + "/speed.key", "-out", d + "/speed.csr", "-subj", "/CN=" + host},
      {"sh", "-c", "printf 'subjectAltName=DNS:%s\\n' \"$1\" > \"$2\"", "sh", host, d + "/speed.ext"},
      {"openssl", "x509", "-req", "-in", d + "/speed.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", d + "/speed.ext", "-out", d + "/speed.pem"},
  };
  for (const auto& s : steps) {
    if (auto r = lab.sh(s); r.code != 0) return s[0] + ": " + r.err;
  }
  return {};
}

// The speed-test service in namespace `ns`: "/__down?bytes=N" sends N bytes, over HTTPS on
// 11.99.1.2:`port` with the certificate makeSpeedCertificates made. Whether it listens.
inline bool startSpeedService(NamespacePair& lab, const std::string& ns, int port) {
  const fs::path script = lab.scratch / "speed.py";
  std::ofstream(script) << R"(import http.server, ssl, sys, urllib.parse
class Down(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        n = int(query.get("bytes", ["0"])[0])
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        self.wfile.write(b"\0" * n)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("11.99.1.2", int(sys.argv[1])), Down)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";
  lab.procs.push_back(std::make_unique<Background>(
      std::vector<std::string>{"ip", "netns", "exec", ns, "python3", script.string(), std::to_string(port),
                               (lab.scratch / "speed.pem").string(), (lab.scratch / "speed.key").string()},
      lab.scratch / "speed.log"));
  return listeningIn(ns, "-ltn", port, lab.scratch);
}

}  // namespace korvid::e2e
