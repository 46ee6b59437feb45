#pragma once

// What an outbound's "streamSettings" say about the way to its server,
// checked and typed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvid::engine::transport {

struct TlsSettings {
  std::string serverName;  // SNI and the name the certificate must carry
  bool hasServerName = false;
  std::string fingerprint;
  std::vector<std::string> alpn;
  std::vector<std::string> pins;  // lower-case hex SHA-256 of a certificate's DER
  // Read no further than the record asked for, so that a flow may leave the
  // TLS layer mid-stream with nothing of the peer's raw bytes lost inside it.
  // Costs a read per record.
  bool recordAtATime = false;
};

struct RealitySettings {
  std::string serverName;  // empty: the server's address when that is a name
  std::string fingerprint = "chrome";
  std::string publicKey;  // the server's X25519 key, 32 raw bytes
  std::string shortId;    // 8 raw bytes
  std::string spiderX = "/";
  // What we announce as our version. Servers treat clients older than a
  // floor of their own as probes, so this stays at or above the newest
  // floor servers ship with.
  std::string version = std::string("\x1a\x03\x1b", 3);  // 26.3.27
  bool recordAtATime = false;                            // as for TLS
};

/// A count picked at random in [lo, hi] each time it is used; 0 0: no limit.
struct Range {
  std::uint64_t lo = 0, hi = 0;
  bool unset() const { return hi == 0; }
};

/// How XHTTP spreads tunnels over HTTP connections; each limit is drawn anew
/// for every connection.
struct XmuxSettings {
  Range maxConcurrency;  // tunnels at once on one connection
  Range maxConnections;  // connections at once (exclusive with maxConcurrency)
  Range maxReuse;        // tunnels over a connection's life
  Range maxRequests;     // HTTP requests over a connection's life
  Range reusableSecs;    // age after which it takes no new tunnel
};

struct StreamSettings {
  std::string network = "tcp";  // "tcp", "ws", "httpupgrade", "grpc", "xhttp", "hysteria"
  bool tls = false;
  TlsSettings tlsSettings;
  bool reality = false;
  RealitySettings realitySettings;
  // tcp with header type http: the fake request's path and Host candidates.
  bool httpHeader = false;
  std::vector<std::string> httpPaths;
  std::vector<std::string> httpHosts;
  // ws / httpupgrade
  std::string path = "/";
  std::string host;
  std::size_t earlyData = 0;  // ws: bytes of the first write carried in the handshake
  // hysteria: the ports to hop across (empty: the server's port alone), the
  // time between hops (random in [min, max]), and the download rate we tell
  // the server, bytes per second (0: unknown, it then finds out itself).
  std::vector<std::uint16_t> hopPorts;
  std::chrono::milliseconds hopMin{30000}, hopMax{30000};
  std::uint64_t receiveRate = 0;
  // grpc: the service name (or a custom path), MultiHunk messages, the
  // :authority (empty: the TLS server name, else the address), keep-alive
  // pings (0: none) and how long their answer may take.
  std::string serviceName;
  bool multiMode = false;
  std::string authority;
  std::string userAgent;  // grpc and xhttp; empty: a browser's
  std::chrono::seconds pingInterval{0}, pingTimeout{20};
  // xhttp: path and host above; the mode, extra request headers, the Referer
  // padding length, the largest upload POST body and the pause between POSTs.
  std::string mode = "auto";  // "auto", "packet-up", "stream-up", "stream-one"
  std::vector<std::pair<std::string, std::string>> headers;
  Range padding{100, 1000};
  Range maxPost{1000000, 1000000};
  Range postInterval{30, 30};  // milliseconds
  bool noGrpcHeader = false;
  XmuxSettings xmux;
};

}  // namespace korvid::engine::transport
