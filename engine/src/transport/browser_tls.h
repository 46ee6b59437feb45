#pragma once

// The TLS layer of a "tls" link that names a fingerprint: our own TLS 1.3
// client with that browser's hello, checking the server exactly as the
// library client does. Servers that answer with TLS 1.2 are remembered for a
// while and go to the library client meanwhile.

#include <string>

#include "transport/stream.h"
#include "transport/transport_settings.h"

namespace korvid::engine::transport {

/// True when `tls` asks for a browser's hello.
bool wantsBrowserTls(const TlsSettings& tls);

/// Runs our client on a connected socket. Names, pins and the trust store as
/// tlsHandshake (tls_stream.h). `olderVersion` is set when the server
/// answered with TLS 1.2 or older: the caller may dial again with the
/// library client.
net::awaitable<Result<StreamPtr>> browserTlsHandshake(net::tcp::socket sock, const TlsSettings& tls,
                                                      const std::string& fallbackName, Deadline deadline,
                                                      bool& olderVersion);

/// Servers (by the caller's key) that answered with an older TLS within the
/// last while. Remembering one logs it, once per server.
bool knownOlderTls(const std::string& server);
void rememberOlderTls(const std::string& server, const std::string& fingerprint);

}  // namespace korvid::engine::transport
