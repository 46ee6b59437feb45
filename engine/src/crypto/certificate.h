#pragma once

// What a TLS client needs from a server certificate without trusting it yet:
// its public key, and whether a handshake signature made with it checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvid::engine::crypto {

/// The raw 32-byte key of a DER certificate whose key is Ed25519; nullopt
/// for any other key or a certificate that does not parse.
std::optional<std::string> ed25519KeyOf(std::string_view certificateDer);

/// Checks a TLS 1.3 CertificateVerify signature with the certificate's key.
/// `scheme` is the TLS SignatureScheme; RSA only with PSS, as TLS 1.3 asks.
bool verifyHandshakeSignature(std::string_view certificateDer, std::uint16_t scheme, std::string_view signedContent,
                              std::string_view signature);

}  // namespace korvid::engine::crypto
