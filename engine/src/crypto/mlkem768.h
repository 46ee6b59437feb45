#pragma once

// ML-KEM-768, our own portable code: OpenSSL 3.0 has no ML-KEM, and the TLS
// client offers it in the X25519MLKEM768 hybrid share. Keys, ciphertexts and
// secrets are raw bytes in std::string, like the rest of the crypto layer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/secret.h"

namespace korvid::engine::crypto::mlkem768 {

inline constexpr std::size_t kEncapsKeySize = 1184, kDecapsKeySize = 2400, kCiphertextSize = 1088, kSharedSize = 32,
                             kSeedSize = 64;

struct KeyPair {
  std::string encapsKey;
  Secret decapsKey;
};

/// The key pair of a 64-byte seed d ‖ z; deterministic, so known answers can
/// pin it. Any other seed size throws std::invalid_argument.
KeyPair keyGen(std::string_view seed);
/// A key pair from fresh random d and z.
KeyPair generate();

struct Encapsulated {
  std::string shared;
  std::string ciphertext;
};

/// Encapsulates to `encapsKey` with the 32-byte message `m` (deterministic).
/// nullopt when the key has the wrong size or a coefficient >= q, or when `m`
/// is not 32 bytes.
std::optional<Encapsulated> encaps(std::string_view encapsKey, std::string_view m);
/// Encapsulates with a fresh random message.
std::optional<Encapsulated> encaps(std::string_view encapsKey);

/// The shared secret of `ciphertext`. nullopt when a size is wrong or the
/// key's embedded hash does not match its encapsulation key. A ciphertext
/// that does not re-encrypt to itself yields a pseudorandom secret instead of
/// an error, so a peer learns nothing from which one it got.
std::optional<std::string> decaps(std::string_view decapsKey, std::string_view ciphertext);

namespace detail {
/// keyGen after its seed expansion: `rhoSigma` is ρ ‖ σ (64 bytes, keyGen
/// takes them from SHA3-512(d ‖ 3)). Visible so that known answers made with
/// another expansion of d still pin everything downstream of it.
KeyPair keyGenExpanded(std::string_view rhoSigma, std::string_view z);
}  // namespace detail

}  // namespace korvid::engine::crypto::mlkem768
