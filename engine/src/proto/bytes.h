#pragma once

// Big-endian integers in byte strings, as every wire format here writes them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvid::engine::proto::bytes {

/// Appends the low `n` bytes of `v`, most significant first.
inline void putBe(std::string& out, std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put8(std::string& out, std::uint32_t v) {
  putBe(out, v, 1);
}
inline void put16(std::string& out, std::uint32_t v) {
  putBe(out, v, 2);
}
inline void put24(std::string& out, std::uint32_t v) {
  putBe(out, v, 3);
}

/// The `n`-byte big-endian number at `at`; the caller has checked the size.
inline std::uint32_t readBe(std::string_view s, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
  return v;
}
inline std::size_t u16At(std::string_view s, std::size_t at) {
  return readBe(s, at, 2);
}

}  // namespace korvid::engine::proto::bytes
