#pragma once

// A Hysteria 2 server of the tests' own, on loopback: QUIC v1 (ngtcp2 with
// GnuTLS), HTTP/3 (nghttp3) for the authentication request, proxied TCP on
// the bidirectional streams that open with 0x401, and UDP relayed in QUIC
// datagrams. It listens on one or more UDP ports that share one connection
// table, so a client that hops between them keeps its connection. One thread
// of its own runs everything, with poll.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace hysteria_peer {

struct Options {
  std::string password = "secret";
  /// How many UDP ports to listen on, chosen by the kernel.
  int ports = 1;
  /// These ports instead (the program, in a test's own namespace).
  std::vector<std::uint16_t> fixedPorts;
  /// Offer UDP relay in the auth answer, and serve datagrams.
  bool udp = true;
  std::string listen = "127.0.0.1";
  /// PEM text. Empty: a fresh self-signed EC P-256 certificate for
  /// DNS:localhost and IP:127.0.0.1.
  std::string certPem, keyPem;
  /// Send runs of packets to one client as one UDP_SEGMENT write, as QUIC
  /// servers on Linux do (one pass through the stack for up to 64 packets).
  bool gso = true;
  /// A hostile server: this many extra 1000-byte headers in the auth answer.
  int authFloodHeaders = 0;
  /// A hostile server: before each UDP reply, this many fragments of
  /// 255-fragment packets that never complete, each under a new packet id.
  int udpFloodFragments = 0;
  /// Ask clients not to move to another address (disable_active_migration).
  bool disableMigration = false;
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The bound UDP ports; empty when the server could not start.
  std::vector<std::uint16_t> ports() const;
  std::string certPem() const;
  /// SHA-256 of the certificate's DER, lowercase hex: the client's pin.
  std::string certSha256Hex() const;

  int authAccepted() const;
  /// Requests answered with anything but 233.
  int authRefused() const;
  /// The password later logins must carry (a server that starts refusing, or accepts again).
  void setPassword(std::string password);
  /// Drops every connection without a word, as a server restarted while its
  /// client slept: their packets then go unanswered.
  void forgetConnections();
  /// The hysteria-cc-rx the last request carried.
  std::string lastClientRx() const;
  /// QUIC connections the server accepted (a hop must not add one).
  int connectionsAccepted() const;
  /// UDP packets received on `port`, to see that a client hops.
  std::uint64_t datagramsOn(std::uint16_t port) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hysteria_peer
