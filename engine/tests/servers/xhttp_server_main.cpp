// The XHTTP test server (xhttp_peer.h) as a program, for end-to-end runs in
// network namespaces and for the self-test's curl runs.
//
//   korvid_xhttp_server LISTEN_IP PORT (--echo | --backend HOST:PORT)
//       [--tls CERT_PEM KEY_PEM] [--path P] [--host H]
//       [--mode packet-up|stream-up|stream-one] [--max-post N]
//       [--session-timeout-ms N] [--keepalive-ms MIN,MAX] [--chunk N]
//
// PORT 0 lets the kernel pick. It prints "listening PORT" once it accepts
// and runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server_main.h"
#include "xhttp_peer.h"

namespace {

bool number(const char* text, unsigned long long& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s LISTEN_IP PORT (--echo | --backend HOST:PORT) [--tls CERT_PEM KEY_PEM] [--path P]\n"
               "       [--host H] [--mode packet-up|stream-up|stream-one] [--max-post N]\n"
               "       [--session-timeout-ms N] [--keepalive-ms MIN,MAX] [--chunk N]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage(argv[0]);
  xhttp_peer::Options options;
  options.listen = argv[1];
  unsigned long long value = 0;
  if (!number(argv[2], value) || value > 65535) return usage(argv[0]);
  options.port = static_cast<std::uint16_t>(value);
  bool modeChosen = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--echo") {
      modeChosen = true;
    } else if (arg == "--backend" && hasValue) {
      options.backend = argv[++i];
      modeChosen = true;
    } else if (arg == "--tls" && i + 2 < argc) {
      if (!test_server::readFile(argv[i + 1], options.certPem) || !test_server::readFile(argv[i + 2], options.keyPem)) {
        std::fprintf(stderr, "cannot read the certificate or key\n");
        return 2;
      }
      i += 2;
    } else if (arg == "--path" && hasValue) {
      options.path = argv[++i];
    } else if (arg == "--host" && hasValue) {
      options.host = argv[++i];
    } else if (arg == "--mode" && hasValue) {
      const std::string mode = argv[++i];
      if (mode == "packet-up") {
        options.pinnedMode = xhttp_peer::Mode::packetUp;
      } else if (mode == "stream-up") {
        options.pinnedMode = xhttp_peer::Mode::streamUp;
      } else if (mode == "stream-one") {
        options.pinnedMode = xhttp_peer::Mode::streamOne;
      } else if (mode != "auto") {
        return usage(argv[0]);
      }
    } else if (arg == "--max-post" && hasValue && number(argv[i + 1], value)) {
      options.maxPostBytes = value;
      ++i;
    } else if (arg == "--session-timeout-ms" && hasValue && number(argv[i + 1], value)) {
      options.sessionTimeout = std::chrono::milliseconds(value);
      ++i;
    } else if (arg == "--keepalive-ms" && hasValue) {
      unsigned long long lo = 0, hi = 0;
      const std::string range = argv[++i];
      const std::size_t comma = range.find(',');
      if (comma == std::string::npos || !number(range.substr(0, comma).c_str(), lo) ||
          !number(range.substr(comma + 1).c_str(), hi) || lo > hi) {
        return usage(argv[0]);
      }
      options.keepAliveMin = std::chrono::milliseconds(lo);
      options.keepAliveMax = std::chrono::milliseconds(hi);
    } else if (arg == "--chunk" && hasValue && number(argv[i + 1], value)) {
      options.downloadChunk = value;
      ++i;
    } else {
      return usage(argv[0]);
    }
  }
  if (!modeChosen) return usage(argv[0]);
  const sigset_t stop = test_server::blockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  xhttp_peer::Server server(options);
  const std::uint16_t bound = server.start();
  if (bound == 0) {
    std::fprintf(stderr, "cannot listen on %s port %s, or the certificate or backend is unusable\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("listening %u\n", bound);
  std::fflush(stdout);
  test_server::waitForStop(stop);
  server.stop();
  return 0;
}
