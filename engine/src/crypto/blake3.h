#pragma once

// BLAKE3 (hash, keyed hash and key derivation), our own portable code: no
// library package provides it. Output up to 64 bytes, which is all the
// engine needs.

#include <string>
#include <string_view>

namespace korvid::engine::crypto {

std::string blake3(std::string_view data, std::size_t outLen = 32);
std::string blake3Keyed(std::string_view key32, std::string_view data, std::size_t outLen = 32);
std::string blake3DeriveKey(std::string_view context, std::string_view material, std::size_t outLen = 32);

}  // namespace korvid::engine::crypto
