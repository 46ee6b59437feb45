// Our TLS 1.3 client on bytes as a server (or anyone on the path) might
// send them: the record and handshake framing, the hello parsers, record
// opening, and the client itself from its first flight on.

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/client_hello.h"
#include "proto/tls13_client.h"
#include "proto/tls_record.h"

using namespace korvid::engine;
namespace tls = korvid::engine::proto::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  tls::ParsedClientHello ch;
  tls::parseClientHello(in, ch);
  tls::ServerHello sh;
  tls::parseServerHello(in, sh);
  std::string_view rest = in;
  tls::HandshakeMessage m;
  while (tls::nextHandshakeMessage(rest, m) == proto::Parse::ok) rest.remove_prefix(m.whole.size());

  tls::Record rec;
  if (tls::parseRecord(in, rec) == proto::Parse::ok) {
    tls::RecordCipher cipher(*tls::suiteById(tls::kAes128GcmSha256), std::string(32, 'k'));
    std::string body(rec.body);
    std::uint8_t type = 0;
    cipher.open(in.substr(0, tls::kRecordHeaderSize), body, type);
  }

  // The client, fed the input as the server's bytes in small reads.
  tls::ClientOptions options;
  options.fingerprint = size % 2 ? tls::Fingerprint::firefox : tls::Fingerprint::safari;
  options.serverName = "fuzz.example";
  options.random = [n = 1u]() mutable { return n = n * 1664525u + 1013904223u; };
  options.checkCertificate = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  tls::Client client(options);
  if (!client.start()) return 0;
  for (std::size_t at = 0; at < size; at += 97) {
    client.feed(in.substr(at, 97));
    std::string out, app;
    for (;;) {
      auto stepped = client.step(out, app);
      if (!stepped) return 0;
      if (!*stepped) break;
    }
  }
  return 0;
}
