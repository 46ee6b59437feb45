#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvid::engine::sniff {

/// A sniffer's verdict on the first bytes of a connection.
enum class Status { found, needMore, notThis };

struct Result {
  Status status = Status::notThis;
  std::string domain;    // lower case, without port
  std::string protocol;  // "http", "tls" or "quic"
};

/// An HTTP/1 request: the Host header.
Result sniffHttp(std::string_view data);
/// A TLS ClientHello record: the server_name extension.
Result sniffTls(std::string_view data);
/// A QUIC version 1 or 2 Initial packet: decrypts it and reads the
/// ClientHello in its CRYPTO frames. Only the one datagram is looked at.
Result sniffQuic(std::string_view datagram);

/// The client's Initial packet protection keys for a destination
/// connection ID (QUIC version 1, or version 2 when `v2`).
struct QuicKeys {
  std::string key, iv, hp;
};
QuicKeys quicClientKeys(std::string_view dcid, bool v2);

/// Reads the server name from a bare ClientHello handshake message
/// (type 1, 24-bit length, body); shared by the TLS and QUIC sniffers.
Result serverNameOfClientHello(std::string_view message);

}  // namespace korvid::engine::sniff
