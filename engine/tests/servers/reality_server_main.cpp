// The tests' Reality server as a program, for end-to-end runs in network
// namespaces: VLESS behind it, with or without the Vision flow, forwarding
// each request to the address it names.
//
//   korvid_reality_server LISTEN_IP PORT PRIVATE_KEY_B64URL SHORT_ID_HEX SERVER_NAME UUID TARGET_PORT
//   korvid_reality_server keygen

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "crypto/crypto.h"
#include "crypto/curve25519.h"
#include "proto/reality.h"
#include "proto/socks.h"
#include "proto/vless.h"
#include "reality_peer.h"
#include "server_main.h"
#include "vision_peer.h"

namespace {

using namespace korvid::engine;

// Any IPv4 target: the program runs in a test's own network namespace.
int connectTo(const std::string& host, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A VLESS request without a flow: version, id, addons, command, port,
// address type, address.
void forwardVless(reality_peer::Link& link, const std::string& uuid, std::string in) {
  while (in.size() < 18 || in.size() < 18u + static_cast<std::uint8_t>(in[17]) + 4) {
    if (!link.read(in)) return;
  }
  if (in[0] != 0 || in.substr(1, 16) != uuid) {
    std::fprintf(stderr, "vless: not our user\n");
    return;
  }
  std::size_t at = 18 + static_cast<std::uint8_t>(in[17]);
  const std::uint8_t command = static_cast<std::uint8_t>(in[at]);
  if (command != 1) {
    std::fprintf(stderr, "vless: command %u is not served here\n", command);
    return;
  }
  // VLESS puts the port first and numbers address types 1 (IPv4), 2 (name), 3 (IPv6).
  proto::SocksAddress dest;
  std::size_t addrLen = 0;
  for (;;) {
    const std::string_view rest = std::string_view(in).substr(at + 1);
    if (rest.size() >= 4) {
      const std::uint8_t atyp = static_cast<std::uint8_t>(rest[2]);
      addrLen = atyp == 1 ? 4 : atyp == 3 ? 16 : 1 + static_cast<std::uint8_t>(rest[3]);
      if (rest.size() >= 3 + addrLen) {
        dest.port =
            static_cast<std::uint16_t>((static_cast<std::uint8_t>(rest[0]) << 8) | static_cast<std::uint8_t>(rest[1]));
        char text[64] = {};
        if (atyp == 1) ::inet_ntop(AF_INET, rest.data() + 3, text, sizeof text);
        if (atyp == 3) ::inet_ntop(AF_INET6, rest.data() + 3, text, sizeof text);
        dest.host = atyp == 2 ? std::string(rest.substr(4, addrLen - 1)) : std::string(text);
        break;
      }
    }
    if (!link.read(in)) return;
  }
  dest.length = 3 + addrLen;
  const std::size_t used = at + 1 + dest.length;
  const int fd = connectTo(dest.host, dest.port);
  if (fd < 0) {
    std::fprintf(stderr, "vless: cannot reach %s:%u\n", dest.host.c_str(), dest.port);
    return;
  }
  std::string first = in.substr(used);
  if (!link.write(std::string("\0\0", 2))) return;
  if (!first.empty()) reality_peer::detail::sendAll(fd, first);
  std::thread down([&link, fd] {
    char buf[16384];
    for (;;) {
      const long got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0 || !link.write(std::string_view(buf, static_cast<std::size_t>(got)))) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  });
  std::string data;
  while (link.read(data)) {
    if (!reality_peer::detail::sendAll(fd, data)) break;
    data.clear();
  }
  ::shutdown(fd, SHUT_WR);
  down.join();
  ::close(fd);
}

// The Vision server's view of a Reality connection; the request bytes already
// read to tell the flows apart come first.
class VisionLink final : public vision_peer::VisionServerLink {
 public:
  VisionLink(reality_peer::Link& link, std::string read) : link_(link), first_(std::move(read)) {}
  bool read(std::string& out) override {
    if (!first_.empty()) {
      out += first_;
      first_.clear();
      return true;
    }
    return link_.read(out);
  }
  bool write(std::string_view data) override { return link_.write(data); }
  bool readRaw(std::string& out) override { return link_.readRaw(out); }
  bool writeRaw(std::string_view data) override { return link_.writeRaw(data); }
  void closeWrite(bool raw) override { link_.closeWrite(raw); }

 private:
  reality_peer::Link& link_;
  std::string first_;
};

void serve(reality_peer::Link& link, const std::string& uuid) {
  std::string in;
  while (in.size() < 18) {
    if (!link.read(in)) return;
  }
  if (static_cast<std::uint8_t>(in[17]) == 0) {
    forwardVless(link, uuid, std::move(in));
    return;
  }
  VisionLink vision(link, std::move(in));
  vision_peer::VisionPeerReport report;
  vision_peer::serveVlessVision(vision, uuid, report, connectTo);
  if (!report.error.empty()) std::fprintf(stderr, "vision: %s\n", report.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "keygen") {
    // A key pair for a test: private then public, URL-safe Base64 without padding.
    const auto key = crypto::x25519Generate();
    std::printf("%s %s\n", crypto::base64(key.privateKey, true, false).c_str(),
                crypto::base64(key.publicKey, true, false).c_str());
    return 0;
  }
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s LISTEN_IP PORT PRIVATE_KEY SHORT_ID SERVER_NAME UUID TARGET_PORT\n", argv[0]);
    return 2;
  }
  reality_peer::Config config;
  config.listenAddress = argv[1];
  config.listenPort = static_cast<std::uint16_t>(std::atoi(argv[2]));
  auto key = crypto::base64Decode(argv[3]);
  auto shortId = proto::reality::parseShortId(argv[4]);
  auto uuid = proto::parseUuid(argv[6]);
  if (!key || key->size() != 32 || !shortId || !uuid) {
    std::fprintf(stderr, "bad key, short id or uuid\n");
    return 2;
  }
  config.privateKey = *key;
  config.shortIds = {*shortId};
  config.serverNames = {argv[5]};
  config.targetPort = static_cast<std::uint16_t>(std::atoi(argv[7]));
  const std::string id = *uuid;
  config.service = [id](reality_peer::Link& link) { serve(link, id); };
  ::signal(SIGPIPE, SIG_IGN);
  reality_peer::Server server(config);
  if (server.port == 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening %u\n", server.port);
  std::fflush(stdout);
  const sigset_t stop = test_server::blockStopSignals();
  test_server::waitForStop(stop);
  return 0;
}
