// The gun fault server (h2_fault_peer.h) as a program, for end-to-end runs
// in network namespaces and for the self-test's independent clients.
//
//   korvid_h2_fault_server LISTEN_IP PORT [--tls CERT_PEM KEY_PEM]
//
// PORT 0 lets the kernel pick. It prints "listening PORT" once it accepts,
// runs until SIGTERM or SIGINT, and then prints its counters as
// "stats connections=N streams=N pings=N".

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "h2_fault_peer.h"
#include "server_main.h"

int main(int argc, char** argv) {
  const bool tls = argc == 6 && std::strcmp(argv[3], "--tls") == 0;
  char* end = nullptr;
  const unsigned long port = argc >= 3 ? std::strtoul(argv[2], &end, 10) : 70000;
  if ((argc != 3 && !tls) || *end != '\0' || port > 65535) {
    std::fprintf(stderr, "usage: %s LISTEN_IP PORT [--tls CERT_PEM KEY_PEM]\n", argv[0]);
    return 2;
  }
  std::string cert, key;
  if (tls && (!test_server::readFile(argv[4], cert) || !test_server::readFile(argv[5], key))) {
    std::fprintf(stderr, "cannot read the certificate or key\n");
    return 2;
  }
  const sigset_t stop = test_server::blockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  h2_fault_peer::Server server;
  const std::uint16_t bound = server.start(argv[1], static_cast<std::uint16_t>(port), cert, key);
  if (bound == 0) {
    std::fprintf(stderr, "cannot listen on %s port %s, or the certificate is unusable\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("listening %u\n", bound);
  std::fflush(stdout);
  test_server::waitForStop(stop);
  server.stop();
  std::printf("stats connections=%d streams=%d pings=%d\n", server.connectionsAccepted(), server.streamsOpened(),
              server.pingsReceived());
  return 0;
}
