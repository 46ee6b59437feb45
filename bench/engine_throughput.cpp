// Download throughput on loopback: curl straight from a local HTTP server,
// curl through an engine instance (socks inbound → freedom outbound), and
// curl through Debian's v2ray doing the same socks → freedom, when installed.
// Prints MB/s of each, the median of several rounds, and the ratios.
//
//   korvid_bench_engine [MiB per download, default 1024] [rounds, default 5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download.h"
#include "korvid/engine/engine.h"

namespace {

using bench::curlMBps;
using bench::listenLoopback;
using bench::median;

// Debian's v2ray with one socks inbound and a freedom outbound; ended by PID.
struct V2ray {
  pid_t pid = -1;
  // Chosen by binding a loopback listener to port 0, which makes the kernel pick a free port; that
  // listener is closed at once so v2ray can bind the same number.
  std::uint16_t port = 0;
  std::string configPath;
  V2ray() {
    if (::access("/usr/bin/v2ray", X_OK) != 0) return;
    ::close(listenLoopback(port));
    char dir[] = "/tmp/korvid-bench-XXXXXX";
    if (!::mkdtemp(dir)) return;
    configPath = std::string(dir) + "/v2ray.json";
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the fork.
    std::ofstream(configPath) << R"({"log":{"loglevel":"none"},"inbounds":[{"listen":"127.0.0.1","port":)"
                              << port << R"(,"protocol":"socks","settings":{"udp":false}}],)"
                              << R"("outbounds":[{"protocol":"freedom"}]})";
    pid = ::fork();
    // The download server's thread already runs in the parent, and only the forking thread exists
    // in the child, so the child does no more than redirect its output and exec. _exit ends it
    // without running the parent's destructors or exit handlers if the exec fails.
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/bin/v2ray", "v2ray", "-config", configPath.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until it listens.
    for (int i = 0; i < 100; ++i) {
      // A new socket for each try, since one whose connect has failed cannot portably be used
      // again. The tries are 50 ms apart, about 5 s in all.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sa.sin_port = htons(port);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ::close(fd);
      if (up) return;
      ::usleep(50000);
    }
  }
  ~V2ray() {
    // The guard matters: kill with a pid of -1 would signal every process this one may signal.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    // The file goes first, as rmdir removes only an empty directory; its path is what comes before
    // the last slash of configPath.
    if (!configPath.empty()) {
      ::unlink(configPath.c_str());
      ::rmdir(configPath.substr(0, configPath.rfind('/')).c_str());
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // MiB to bytes: 1024 << 20 is 1073741824. The server listens once constructed, so its port is
  // known from here on.
  bench::DownloadServer server(mib << 20);
  std::uint16_t socksPort;
  ::close(listenLoopback(socksPort));
  auto inst = korvid::engine::Instance::create(
      R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":)" + std::to_string(socksPort) +
      R"(,"protocol":"socks","sniffing":{"enabled":true,"destOverride":["http","tls"]}}],
         "outbounds":[{"tag":"direct","protocol":"freedom"}]})");
  // error() is read only when create failed; a failed start has a fixed text instead.
  if (!inst || !(*inst)->start()) {
    std::fprintf(stderr, "engine: %s\n", inst ? "start failed" : inst.error().message.c_str());
    return 1;
  }
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  V2ray v2ray;
  std::vector<double> direct, viaEngine, viaV2ray;
  for (int i = 0; i < rounds; ++i) {
    // The paths take turns within a round, so a drift in the machine's speed reaches all of them
    // rather than one.
    direct.push_back(curlMBps(url));
    viaEngine.push_back(curlMBps("--socks5-hostname 127.0.0.1:" + std::to_string(socksPort) + " " + url));
    if (v2ray.pid > 0)
      viaV2ray.push_back(curlMBps("--socks5-hostname 127.0.0.1:" + std::to_string(v2ray.port) + " " + url));
  }
  // The middle of the sorted rounds: the third of 5, and also the third of 4, as an even count
  // takes the upper one.
  double d = median(direct), e = median(viaEngine);
  std::printf("download of %zu MiB, median of %d rounds\n", mib, rounds);
  std::printf("direct             %10.1f MB/s\n", d);
  std::printf("rook socks→freedom %10.1f MB/s\n", e);
  // With 600 MB/s through the engine and 1200 direct this prints 0.50; the guard avoids dividing
  // by zero when no download gave a speed.
  std::printf("ratio rook/direct  %10.2f\n", d > 0 ? e / d : 0.0);
  if (!viaV2ray.empty()) {
    double v = median(viaV2ray);
    std::printf("v2ray socks→freedom %9.1f MB/s\n", v);
    std::printf("ratio rook/v2ray   %10.2f\n", v > 0 ? e / v : 0.0);
  } else {
    std::printf("v2ray not installed: no peer figure\n");
  }
  (void)(*inst)->close();
  return 0;
}
