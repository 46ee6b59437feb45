#include "crypto/mlkem768.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "crypto/crypto.h"

namespace korvid::engine::crypto::mlkem768 {

namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr std::uint32_t kQ = 3329;
constexpr std::size_t kPolyBytes = 384;               // 256 coefficients of 12 bits
constexpr std::size_t kPkeKeySize = kK * kPolyBytes;  // t̂ or ŝ, without ρ
constexpr std::size_t kUBytes = kK * 320;             // u at 10 bits a coefficient
constexpr std::size_t kXofBlock = 168;                // SHAKE128 rate

static_assert(kEncapsKeySize == kPkeKeySize + 32 && kCiphertextSize == kUBytes + 128 &&
              kDecapsKeySize == kPkeKeySize + kEncapsKeySize + 64);

using Poly = std::array<std::uint16_t, kN>;  // coefficients always reduced into [0, q)
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;

constexpr std::uint16_t mulq(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(a * b % kQ);
}
constexpr std::uint16_t addq(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>((a + b) % kQ);
}
constexpr std::uint16_t subq(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>((a + kQ - b) % kQ);
}

constexpr std::uint32_t powq(std::uint32_t base, unsigned e) {
  std::uint32_t r = 1;
  for (; e; --e) r = r * base % kQ;
  return r;
}

constexpr unsigned bitRev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

// 17 is a primitive 256th root of unity mod q; the transform visits its
// powers in bit-reversed order, and the pointwise product works modulo
// X² − γ for the odd powers.
constexpr auto kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) z[i] = static_cast<std::uint16_t>(powq(17, bitRev7(i)));
  return z;
}();
constexpr auto kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (unsigned i = 0; i < 128; ++i) g[i] = static_cast<std::uint16_t>(powq(17, 2 * bitRev7(i) + 1));
  return g;
}();
static_assert(kZetas[1] == 1729 && kZetas[2] == 2580 && kGammas[0] == 17 && kGammas[1] == kQ - 17);
constexpr std::uint32_t kInv128 = 3303;
static_assert(128 * kInv128 % kQ == 1);

void ntt(Poly& f) {
  unsigned k = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint32_t zeta = kZetas[k++];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = mulq(zeta, f[j + len]);
        f[j + len] = subq(f[j], t);
        f[j] = addq(f[j], t);
      }
    }
  }
}

void inverseNtt(Poly& f) {
  unsigned k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::uint32_t zeta = kZetas[k--];
      for (int j = start; j < start + len; ++j) {
        std::uint16_t t = f[j];
        f[j] = addq(t, f[j + len]);
        f[j + len] = mulq(zeta, subq(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mulq(c, kInv128);
}

// acc += a ∘ b in the transform domain: 128 products of degree-1 polynomials.
void mulAdd(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    std::uint32_t c0 = (a0 * b0 + mulq(mulq(a1, b1), kGammas[i])) % kQ;
    std::uint32_t c1 = (a0 * b1 + a1 * b0) % kQ;
    acc[2 * i] = addq(acc[2 * i], c0);
    acc[2 * i + 1] = addq(acc[2 * i + 1], c1);
  }
}

void addTo(Poly& acc, const Poly& b) {
  for (int i = 0; i < kN; ++i) acc[i] = addq(acc[i], b[i]);
}

// Packs 256 values of `d` bits, least significant bit first.
void encode(const Poly& f, unsigned d, std::uint8_t* out) {
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

void decode(const std::uint8_t* in, unsigned d, Poly& f) {
  std::uint32_t acc = 0, mask = (1u << d) - 1;
  unsigned bits = 0;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= static_cast<std::uint32_t>(*in++) << bits;
      bits += 8;
    }
    f[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// 12-bit values may reach 4095: reduce them so the arithmetic stays in range.
// Returns false when any was >= q, which an encapsulation key must refuse.
bool decode12(const std::uint8_t* in, Poly& f) {
  decode(in, 12, f);
  std::uint16_t over = 0;
  for (auto& c : f) {
    over |= static_cast<std::uint16_t>(c >= kQ);
    c = static_cast<std::uint16_t>(c % kQ);
  }
  return over == 0;
}

void compress(Poly& f, unsigned d) {
  // round(2^d·x / q): q is odd, so adding ⌊q/2⌋ before the floor is exact.
  for (auto& c : f)
    c = static_cast<std::uint16_t>((((static_cast<std::uint32_t>(c) << d) + kQ / 2) / kQ) & ((1u << d) - 1));
}

void decompress(Poly& f, unsigned d) {
  for (auto& c : f) c = static_cast<std::uint16_t>((static_cast<std::uint32_t>(c) * kQ + (1u << (d - 1))) >> d);
}

const std::uint8_t* u8(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}
std::string_view view(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

// Rejection sampling of a transform-domain polynomial from SHAKE128(ρ ‖ j ‖ i).
// Four blocks are nearly always enough; without an incremental squeeze, a
// shortfall recomputes a longer output, whose prefix is the same stream.
void sampleNtt(std::string_view rho, std::uint8_t j, std::uint8_t i, Poly& f) {
  const std::uint8_t idx[2] = {j, i};
  std::array<std::uint8_t, 16 * kXofBlock> buf;
  std::size_t len = 4 * kXofBlock;
  for (;;) {
    shake128({rho, view(idx, 2)}, buf.data(), len);
    int n = 0;
    for (std::size_t p = 0; p + 3 <= len && n < kN; p += 3) {
      std::uint16_t d1 = static_cast<std::uint16_t>(buf[p] | (buf[p + 1] & 0x0F) << 8);
      std::uint16_t d2 = static_cast<std::uint16_t>(buf[p + 1] >> 4 | buf[p + 2] << 4);
      if (d1 < kQ) f[n++] = d1;
      if (d2 < kQ && n < kN) f[n++] = d2;
    }
    if (n == kN) return;
    if (len == buf.size()) throw std::runtime_error("mlkem768: sampling did not converge");
    len = std::min(buf.size(), len * 2);
  }
}

// Â[i][j] from SHAKE128(ρ ‖ j ‖ i).
void expandMatrix(std::string_view rho, Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sampleNtt(rho, static_cast<std::uint8_t>(j), static_cast<std::uint8_t>(i), a[i][j]);
}

// Centred binomial noise with η = 2 from PRF(seed, nonce) = SHAKE256(seed ‖ nonce, 128).
void sampleNoise(std::string_view seed, std::uint8_t nonce, Poly& f) {
  std::array<std::uint8_t, 128> buf;
  shake256({seed, view(&nonce, 1)}, buf.data(), buf.size());
  for (int i = 0; i < 128; ++i) {
    unsigned b = buf[i];
    for (int half = 0; half < 2; ++half, b >>= 4) {
      unsigned x = (b & 1) + ((b >> 1) & 1), y = ((b >> 2) & 1) + ((b >> 3) & 1);
      f[2 * i + half] = subq(x, y);
    }
  }
  OPENSSL_cleanse(buf.data(), buf.size());
}

template <class T>
void wipe(T& secret) {
  OPENSSL_cleanse(&secret, sizeof secret);
}

// The public-key encryption underneath: `ek` is already checked, `out` takes
// the 1088-byte ciphertext.
void encrypt(std::string_view ek, const std::uint8_t* m, std::string_view r, std::uint8_t* out) {
  Vec t;
  for (int i = 0; i < kK; ++i) decode12(u8(ek) + i * kPolyBytes, t[i]);
  Matrix a;
  expandMatrix(ek.substr(kPkeKeySize), a);

  Vec y, e1;
  Poly e2;
  std::uint8_t nonce = 0;
  for (auto& p : y) sampleNoise(r, nonce++, p);
  for (auto& p : e1) sampleNoise(r, nonce++, p);
  sampleNoise(r, nonce, e2);
  for (auto& p : y) ntt(p);

  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) mulAdd(u, a[j][i], y[j]);  // Âᵀ
    inverseNtt(u);
    addTo(u, e1[i]);
    compress(u, 10);
    encode(u, 10, out + i * 320);
  }

  Poly v{}, mu;
  for (int i = 0; i < kK; ++i) mulAdd(v, t[i], y[i]);
  inverseNtt(v);
  addTo(v, e2);
  decode(m, 1, mu);
  decompress(mu, 1);
  addTo(v, mu);
  compress(v, 4);
  encode(v, 4, out + kUBytes);

  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(mu);
}

void decrypt(std::string_view dkPke, std::string_view c, std::uint8_t* m) {
  Vec s;
  for (int i = 0; i < kK; ++i) decode12(u8(dkPke) + i * kPolyBytes, s[i]);
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u;
    decode(u8(c) + i * 320, 10, u);
    decompress(u, 10);
    ntt(u);
    mulAdd(w, s[i], u);
  }
  inverseNtt(w);
  Poly v;
  decode(u8(c) + kUBytes, 4, v);
  decompress(v, 4);
  for (int i = 0; i < kN; ++i) w[i] = subq(v[i], w[i]);
  compress(w, 1);
  encode(w, 1, m);
  wipe(s);
  wipe(w);
}

bool encapsKeyValid(std::string_view ek) {
  if (ek.size() != kEncapsKeySize) return false;
  Poly p;
  bool ok = true;
  for (int i = 0; i < kK; ++i) ok &= decode12(u8(ek) + i * kPolyBytes, p);
  return ok;
}

}  // namespace

namespace detail {

KeyPair keyGenExpanded(std::string_view rhoSigma, std::string_view z) {
  if (rhoSigma.size() != 64 || z.size() != 32) throw std::invalid_argument("mlkem768: bad expanded seed");
  std::string_view rho = rhoSigma.substr(0, 32), sigma = rhoSigma.substr(32);

  Matrix a;
  expandMatrix(rho, a);
  Vec s, e;
  std::uint8_t nonce = 0;
  for (auto& p : s) sampleNoise(sigma, nonce++, p);
  for (auto& p : e) sampleNoise(sigma, nonce++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  KeyPair kp;
  kp.encapsKey.resize(kEncapsKeySize);
  kp.decapsKey.resize(kDecapsKeySize);
  auto* ek = reinterpret_cast<std::uint8_t*>(kp.encapsKey.data());
  auto* dk = reinterpret_cast<std::uint8_t*>(kp.decapsKey.data());
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) mulAdd(t, a[i][j], s[j]);
    encode(t, 12, ek + i * kPolyBytes);
    encode(s[i], 12, dk + i * kPolyBytes);
  }
  std::memcpy(ek + kPkeKeySize, rho.data(), 32);

  // dk = dk_pke ‖ ek ‖ H(ek) ‖ z
  std::memcpy(dk + kPkeKeySize, ek, kEncapsKeySize);
  sha3_256({kp.encapsKey}, dk + kPkeKeySize + kEncapsKeySize);
  std::memcpy(dk + kPkeKeySize + kEncapsKeySize + 32, z.data(), 32);

  wipe(s);
  wipe(e);
  return kp;
}

}  // namespace detail

KeyPair keyGen(std::string_view seed) {
  if (seed.size() != kSeedSize) throw std::invalid_argument("mlkem768: seed must be 64 bytes");
  // The parameter byte after d keeps one seed from making related keys under
  // the other parameter sets.
  std::array<std::uint8_t, 64> g;
  const std::uint8_t k = kK;
  sha3_512({seed.substr(0, 32), view(&k, 1)}, g.data());
  KeyPair kp = detail::keyGenExpanded(view(g.data(), g.size()), seed.substr(32));
  wipe(g);
  return kp;
}

KeyPair generate() {
  std::array<std::uint8_t, kSeedSize> seed;
  randomFill(seed.data(), seed.size());
  KeyPair kp = keyGen(view(seed.data(), seed.size()));
  wipe(seed);
  return kp;
}

std::optional<Encapsulated> encaps(std::string_view encapsKey, std::string_view m) {
  if (m.size() != 32 || !encapsKeyValid(encapsKey)) return std::nullopt;
  std::array<std::uint8_t, 32> h;
  sha3_256({encapsKey}, h.data());
  std::array<std::uint8_t, 64> kr;  // (K, r) = G(m ‖ H(ek))
  sha3_512({m, view(h.data(), 32)}, kr.data());

  Encapsulated out;
  out.shared.assign(reinterpret_cast<const char*>(kr.data()), kSharedSize);
  out.ciphertext.resize(kCiphertextSize);
  encrypt(encapsKey, u8(m), view(kr.data() + 32, 32), reinterpret_cast<std::uint8_t*>(out.ciphertext.data()));
  wipe(kr);
  return out;
}

std::optional<Encapsulated> encaps(std::string_view encapsKey) {
  std::array<std::uint8_t, 32> m;
  randomFill(m.data(), m.size());
  auto out = encaps(encapsKey, view(m.data(), m.size()));
  wipe(m);
  return out;
}

std::optional<std::string> decaps(std::string_view decapsKey, std::string_view ciphertext) {
  if (decapsKey.size() != kDecapsKeySize || ciphertext.size() != kCiphertextSize) return std::nullopt;
  std::string_view dkPke = decapsKey.substr(0, kPkeKeySize);
  std::string_view ek = decapsKey.substr(kPkeKeySize, kEncapsKeySize);
  std::string_view h = decapsKey.substr(kPkeKeySize + kEncapsKeySize, 32);
  std::string_view z = decapsKey.substr(kPkeKeySize + kEncapsKeySize + 32, 32);

  std::array<std::uint8_t, 32> hashed;
  sha3_256({ek}, hashed.data());
  if (CRYPTO_memcmp(hashed.data(), h.data(), 32) != 0) return std::nullopt;

  std::array<std::uint8_t, 32> m;
  decrypt(dkPke, ciphertext, m.data());
  std::array<std::uint8_t, 64> kr;  // (K', r') = G(m' ‖ h)
  sha3_512({view(m.data(), 32), h}, kr.data());
  std::array<std::uint8_t, 32> rejected;  // K̄ = J(z ‖ c)
  shake256({z, ciphertext}, rejected.data(), rejected.size());

  std::array<std::uint8_t, kCiphertextSize> again;
  encrypt(ek, m.data(), view(kr.data() + 32, 32), again.data());

  // Which secret comes out must not show in the timing: a peer probing with
  // altered ciphertexts would otherwise learn where re-encryption failed.
  auto same = static_cast<std::uint8_t>(CRYPTO_memcmp(again.data(), ciphertext.data(), kCiphertextSize) == 0);
  auto keep = static_cast<std::uint8_t>(-same);  // 0xFF when the ciphertext re-encrypted to itself
  std::string shared(kSharedSize, '\0');
  for (std::size_t i = 0; i < kSharedSize; ++i)
    shared[i] = static_cast<char>((kr[i] & keep) | (rejected[i] & static_cast<std::uint8_t>(~keep)));

  wipe(m);
  wipe(kr);
  wipe(rejected);
  return shared;
}

}  // namespace korvid::engine::crypto::mlkem768
