// The tests' Hysteria 2 server as a program, for end-to-end runs in network
// namespaces: it proxies TCP and UDP to whatever address a client names.
//
//   korvid_hysteria_server LISTEN_IP PORT[,PORT...] PASSWORD CERT_PEM KEY_PEM
//
// It prints "ready" once every port is bound and runs until SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

#include "hysteria_peer.h"
#include "server_main.h"

namespace {

bool parsePorts(const std::string& list, std::vector<std::uint16_t>& out) {
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    char* end = nullptr;
    const unsigned long port = std::strtoul(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || port == 0 || port > 65535) return false;
    out.push_back(static_cast<std::uint16_t>(port));
  }
  return !out.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // --no-gso: one system call a packet, as a server without segmentation offload sends.
  const bool noGso = argc == 7 && std::string_view(argv[6]) == "--no-gso";
  if (argc != 6 && !noGso) {
    std::fprintf(stderr, "usage: %s LISTEN_IP PORT[,PORT...] PASSWORD CERT_PEM KEY_PEM [--no-gso]\n", argv[0]);
    return 2;
  }
  hysteria_peer::Options options;
  options.gso = !noGso;
  options.listen = argv[1];
  options.password = argv[3];
  if (!parsePorts(argv[2], options.fixedPorts)) {
    std::fprintf(stderr, "bad port list %s\n", argv[2]);
    return 2;
  }
  if (!test_server::readFile(argv[4], options.certPem) || !test_server::readFile(argv[5], options.keyPem)) {
    std::fprintf(stderr, "cannot read the certificate or key\n");
    return 2;
  }
  const sigset_t stop = test_server::blockStopSignals();
  std::signal(SIGPIPE, SIG_IGN);
  hysteria_peer::Server server(options);
  if (server.ports().empty()) {
    std::fprintf(stderr, "cannot listen on %s port %s, or the certificate is unusable\n", argv[1], argv[2]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  test_server::waitForStop(stop);
  return 0;
}
