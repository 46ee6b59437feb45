#include "crypto/blake3.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace korvid::engine::crypto {

namespace {

using Words = std::array<std::uint32_t, 8>;

constexpr Words kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr int kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyed = 16, kContext = 32,
                        kMaterial = 64;
constexpr std::size_t kBlock = 64, kChunk = 1024;

inline std::uint32_t rotr(std::uint32_t x, int n) { return x >> n | x << (32 - n); }

inline void g(std::uint32_t* s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

std::array<std::uint32_t, 16> compress(const Words& cv, const std::uint32_t* block, std::uint64_t counter,
                                       std::uint32_t len, std::uint32_t flags) {
  std::uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3], static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32), len, flags};
  std::uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    std::uint32_t p[16];
    for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
    std::memcpy(m, p, sizeof m);
  }
  std::array<std::uint32_t, 16> out;
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
  return out;
}

void loadBlock(const unsigned char* p, std::size_t n, std::uint32_t* words) {
  unsigned char b[kBlock] = {};
  std::memcpy(b, p, n);
  for (int i = 0; i < 16; ++i) {
    words[i] = static_cast<std::uint32_t>(b[4 * i]) | static_cast<std::uint32_t>(b[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(b[4 * i + 2]) << 16 | static_cast<std::uint32_t>(b[4 * i + 3]) << 24;
  }
}

Words first8(const std::array<std::uint32_t, 16>& s) {
  Words w;
  std::memcpy(w.data(), s.data(), 32);
  return w;
}

// The node that is finalised last: its input, so the root flag can be added.
struct Output {
  Words cv;
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t len;
  std::uint32_t flags;
  Words chaining() const { return first8(compress(cv, block, counter, len, flags)); }
};

Output chunkOutput(const Words& key, const unsigned char* data, std::size_t n, std::uint64_t index,
                   std::uint32_t flags) {
  Words cv = key;
  std::size_t blocks = n == 0 ? 1 : (n + kBlock - 1) / kBlock;
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t len = std::min(kBlock, n - b * kBlock);
    std::uint32_t words[16];
    loadBlock(data + b * kBlock, len, words);
    std::uint32_t f = flags | (b == 0 ? kChunkStart : 0);
    if (b + 1 == blocks) {
      Output out{cv, {}, index, static_cast<std::uint32_t>(len), f | kChunkEnd};
      std::memcpy(out.block, words, sizeof words);
      return out;
    }
    cv = first8(compress(cv, words, index, kBlock, f));
  }
  return {};  // not reached
}

Output parentOutput(const Words& left, const Words& right, const Words& key, std::uint32_t flags) {
  Output out{key, {}, 0, kBlock, flags | kParent};
  std::memcpy(out.block, left.data(), 32);
  std::memcpy(out.block + 8, right.data(), 32);
  return out;
}

std::string hashWith(const Words& key, std::uint32_t flags, std::string_view input, std::size_t outLen) {
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t chunks = input.empty() ? 1 : (input.size() + kChunk - 1) / kChunk;
  std::vector<Words> stack;
  Output last{};
  for (std::size_t c = 0; c < chunks; ++c) {
    std::size_t len = std::min(kChunk, input.size() - c * kChunk);
    Output out = chunkOutput(key, data + c * kChunk, len, c, flags);
    if (c + 1 == chunks) {
      last = out;
      break;
    }
    // Merge completed subtrees: the number of trailing zero bits of the
    // chunk count says how many.
    Words cv = out.chaining();
    std::uint64_t total = c + 1;
    while ((total & 1) == 0) {
      cv = parentOutput(stack.back(), cv, key, flags).chaining();
      stack.pop_back();
      total >>= 1;
    }
    stack.push_back(cv);
  }
  while (!stack.empty()) {
    last = parentOutput(stack.back(), last.chaining(), key, flags);
    stack.pop_back();
  }
  auto words = compress(last.cv, last.block, 0, last.len, last.flags | kRoot);
  std::string out(64, '\0');
  for (int i = 0; i < 16; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>(words[i] >> (8 * k));
  }
  out.resize(std::min<std::size_t>(outLen, 64));
  return out;
}

Words keyWords(std::string_view key) {
  Words w;
  std::uint32_t block[16];
  loadBlock(reinterpret_cast<const unsigned char*>(key.data()), std::min<std::size_t>(key.size(), 32), block);
  std::memcpy(w.data(), block, 32);
  return w;
}

}  // namespace

std::string blake3(std::string_view data, std::size_t outLen) { return hashWith(kIv, 0, data, outLen); }

std::string blake3Keyed(std::string_view key32, std::string_view data, std::size_t outLen) {
  return hashWith(keyWords(key32), kKeyed, data, outLen);
}

std::string blake3DeriveKey(std::string_view context, std::string_view material, std::size_t outLen) {
  std::string contextKey = hashWith(kIv, kContext, context, 32);
  return hashWith(keyWords(contextKey), kMaterial, material, outLen);
}

}  // namespace korvid::engine::crypto
