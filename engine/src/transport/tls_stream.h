#pragma once

#include "transport/stream.h"
#include "transport/transport_settings.h"

namespace korvid::engine::transport {

/// TLS client over a connected TCP socket. Checks the server's certificate
/// against the pins when there are any, otherwise against the system trust
/// store and a name: `serverName`, or `fallbackName` (the server's address)
/// when that is missing or empty. The error names the cause, never a
/// credential.
net::awaitable<Result<StreamPtr>> tlsHandshake(net::tcp::socket sock, const TlsSettings& tls,
                                               const std::string& fallbackName, Deadline deadline);

/// Adds the certificates of a PEM file to the trust store every TLS
/// connection of the process checks against, next to the system's. Tests
/// trust their own CA this way; it holds for contexts already in use.
Result<void> trustCertificates(const std::string& pemFile);

/// Checks a DER chain (leaf first) against the trust store every TLS
/// connection of the process uses, for `name` (a host name or an address).
Result<void> verifyChain(const std::vector<std::string>& chain, const std::string& name);

/// The check every TLS client here makes of a server's DER chain (leaf
/// first): against the pins when there are any (a pinned leaf as it is, a
/// pinned issuer as the only anchor for `name`), else against the trust store
/// for `name`. For stacks whose TLS is not OpenSSL's (QUIC).
Result<void> verifyPeer(const std::vector<std::string>& chain, const TlsSettings& tls, const std::string& name);

/// True when the DER certificate's SHA-256 (hex, lower case) is one of `pins`.
bool pinMatches(std::string_view der, const std::vector<std::string>& pins);

}  // namespace korvid::engine::transport
