#pragma once

// Our own TLS 1.3 client as a state machine without I/O: bytes from the
// server go in, bytes for the server and application data come out. It is
// ours rather than OpenSSL's because the ClientHello must look like a
// browser's byte for byte, and because Reality needs to seal the session id
// of the finished hello and judge the certificate itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvid/engine/engine.h"
#include "proto/client_hello.h"

namespace korvid::engine::crypto {
class KeyExchange;
}

namespace korvid::engine::proto::tls {

struct ClientOptions {
  Fingerprint fingerprint = Fingerprint::chrome;
  std::string serverName;
  std::vector<std::string> alpn;  // empty: the fingerprint's own
  RandomSource random;            // empty: the system's random numbers
  /// Called with the complete ClientHello whose session id is still zero and
  /// with our key shares; returns the 32 bytes to put there.
  std::function<std::string(std::string_view hello, const std::vector<const crypto::KeyExchange*>& shares)>
      sealSessionId;
  /// Judges the server's certificates (DER, leaf first). An error refuses
  /// the server; its message becomes the handshake's. Required: start()
  /// refuses a client without one.
  std::function<Result<void>(const std::vector<std::string>& chain)> checkCertificate;
  /// CertificateVerify schemes taken beyond those the hello offers: Reality's
  /// own certificate is Ed25519, which no browser offers.
  std::vector<std::uint16_t> extraSignatureSchemes;
  /// Receives each traffic secret as an SSLKEYLOGFILE label and the secret,
  /// for debugging a handshake against another implementation's log.
  std::function<void(std::string_view label, std::string_view clientRandom, std::string_view secret)> keyLog;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// The first flight: the ClientHello record.
  Result<std::string> start();

  /// Adds bytes read from the server.
  void feed(std::string_view data);
  /// Processes at most one record of what was fed: appends what must go to
  /// the server to `out` and application data to `app`. False when a whole
  /// record is not there yet. Opening one record at a time lets a caller
  /// stop before bytes that are no longer records (a flow that switches to
  /// raw copying).
  Result<bool> step(std::string& out, std::string& app);

  /// The bulk path once established: opens one whole protected record
  /// (header first) straight into `content`, which needs room for the
  /// record's body less 16 bytes. Returns the application bytes written
  /// there; a record of another kind (a ticket, a KeyUpdate, close_notify)
  /// is handled as step() would and yields 0.
  Result<std::size_t> openRecord(std::string_view record, char* content, std::string& out);

  bool established() const;
  /// The handshake failed because the server answered with TLS 1.2 or
  /// older (no supported_versions in its ServerHello).
  bool olderVersion() const;
  /// The server sent close_notify.
  bool closed() const;

  /// The server asked for a KeyUpdate of ours; the next seal() sends it.
  bool keyUpdateDue() const;
  /// Appends `data` as protected application records (and a KeyUpdate that
  /// is due before them).
  void seal(std::string& out, std::string_view data);
  void closeNotify(std::string& out);

  const std::string& alpn() const;
  std::uint16_t cipherSuite() const;
  std::uint16_t group() const;
  /// The ClientHello as sent (after sealing), for whoever must check the
  /// server against it.
  const std::string& clientHello() const;

  /// Bytes fed but not yet processed, taken out of the client.
  std::string takeUnprocessed();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace korvid::engine::proto::tls
