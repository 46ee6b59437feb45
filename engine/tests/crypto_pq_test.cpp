// ML-KEM-768 against NIST's ACVP known answers, plus the behaviour the
// answers do not pin: implicit rejection of altered ciphertexts and the
// refusal of malformed keys.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "crypto/crypto.h"
#include "crypto/mlkem768.h"

namespace korvid::engine::crypto {
namespace {

using nlohmann::json;

std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

const json& acvp() {
  static const json doc = [] {
    std::ifstream in(std::string(KORVID_SOURCE_DIR_DEFAULT) + "/engine/tests/data/mlkem768_acvp.json");
    if (!in) throw std::runtime_error("mlkem768_acvp.json not found");
    return json::parse(in);
  }();
  return doc;
}

std::string field(const json& j, const char* name) {
  return unhex(j.at(name).get<std::string>());
}

// The stored keyGen answers expand d as SHA3-512(d) alone, without the
// parameter byte keyGen appends; they pin everything after the expansion, and
// keyGen itself is checked to be that same pipeline over SHA3-512(d ‖ 3).
TEST(MlKem768, KeyGenMatchesAcvp) {
  auto expand = [](const std::string& d, std::string_view suffix) {
    std::string g(64, '\0');
    sha3_512({d, suffix}, reinterpret_cast<std::uint8_t*>(g.data()));
    return g;
  };
  for (const auto& tc : acvp().at("keyGen")) {
    SCOPED_TRACE(tc.at("tcId").get<int>());
    std::string d = field(tc, "d"), z = field(tc, "z");
    auto kp = mlkem768::detail::keyGenExpanded(expand(d, ""), z);
    EXPECT_EQ(hex(kp.encapsKey), hex(field(tc, "ek")));
    EXPECT_EQ(hex(kp.decapsKey), hex(field(tc, "dk")));

    auto full = mlkem768::keyGen(d + z);
    auto expected = mlkem768::detail::keyGenExpanded(expand(d, "\x03"), z);
    EXPECT_EQ(hex(full.encapsKey), hex(expected.encapsKey));
    EXPECT_EQ(hex(full.decapsKey), hex(expected.decapsKey));
    EXPECT_NE(full.encapsKey, kp.encapsKey);
  }
}

TEST(MlKem768, EncapsulationMatchesAcvpAndDecapsulatesBack) {
  for (const auto& tc : acvp().at("encapsulation")) {
    SCOPED_TRACE(tc.at("tcId").get<int>());
    auto e = mlkem768::encaps(field(tc, "ek"), field(tc, "m"));
    ASSERT_TRUE(e);
    EXPECT_EQ(hex(e->ciphertext), hex(field(tc, "c")));
    EXPECT_EQ(hex(e->shared), hex(field(tc, "k")));
    EXPECT_EQ(hex(mlkem768::decaps(field(tc, "dk"), field(tc, "c")).value_or("")), hex(field(tc, "k")));
  }
}

// The group mixes untouched ciphertexts with altered ones, whose expected
// secret is the implicit-rejection value.
TEST(MlKem768, DecapsulationMatchesAcvpIncludingAlteredCiphertexts) {
  const auto& group = acvp().at("decapsulation");
  std::string dk = field(group, "dk");
  int altered = 0;
  for (const auto& tc : group.at("tests")) {
    SCOPED_TRACE(tc.at("tcId").get<int>());
    EXPECT_EQ(hex(mlkem768::decaps(dk, field(tc, "c")).value_or("")), hex(field(tc, "k")));
    altered += tc.at("reason") == "modify ciphertext";
  }
  EXPECT_GT(altered, 0);
}

TEST(MlKem768, RoundTripAndImplicitRejection) {
  auto kp = mlkem768::generate();
  ASSERT_EQ(kp.encapsKey.size(), mlkem768::kEncapsKeySize);
  ASSERT_EQ(kp.decapsKey.size(), mlkem768::kDecapsKeySize);
  auto e = mlkem768::encaps(kp.encapsKey);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->ciphertext.size(), mlkem768::kCiphertextSize);
  EXPECT_EQ(mlkem768::decaps(kp.decapsKey, e->ciphertext), e->shared);
  EXPECT_NE(mlkem768::encaps(kp.encapsKey)->shared, e->shared);  // fresh randomness each time

  // A flipped bit in u, at the u/v seam, or at the end of v: the secret is
  // then J(z ‖ c), never the sender's, and the same on every attempt.
  std::string z = kp.decapsKey.substr(mlkem768::kDecapsKeySize - 32);
  for (std::size_t at : {std::size_t{0}, std::size_t{959}, std::size_t{960}, mlkem768::kCiphertextSize - 1}) {
    SCOPED_TRACE(at);
    std::string c = e->ciphertext;
    c[at] ^= 0x01;
    auto k = mlkem768::decaps(kp.decapsKey, c);
    ASSERT_TRUE(k);
    EXPECT_NE(*k, e->shared);
    std::string rejected(32, '\0');
    shake256({z, c}, reinterpret_cast<std::uint8_t*>(rejected.data()), rejected.size());
    EXPECT_EQ(hex(*k), hex(rejected));
  }
}

TEST(MlKem768, MalformedInputsAreRefused) {
  auto kp = mlkem768::keyGen(std::string(64, '\x5a'));
  std::string m(32, '\x01');
  ASSERT_TRUE(mlkem768::encaps(kp.encapsKey, m));

  // Coefficient i of the first polynomial sits at bytes 3i/2 .. 3i/2+1.
  auto withCoefficient = [&](std::size_t poly, std::size_t i, unsigned value) {
    std::string ek = kp.encapsKey;
    std::size_t at = poly * 384 + i / 2 * 3;
    auto* b = reinterpret_cast<unsigned char*>(ek.data()) + at;
    if (i % 2 == 0) {
      b[0] = static_cast<unsigned char>(value);
      b[1] = static_cast<unsigned char>((b[1] & 0xF0) | (value >> 8));
    } else {
      b[1] = static_cast<unsigned char>((b[1] & 0x0F) | (value & 0x0F) << 4);
      b[2] = static_cast<unsigned char>(value >> 4);
    }
    return ek;
  };
  EXPECT_TRUE(mlkem768::encaps(withCoefficient(0, 0, 3328), m)) << "q - 1 is a valid coefficient";
  EXPECT_FALSE(mlkem768::encaps(withCoefficient(0, 0, 3329), m));
  EXPECT_FALSE(mlkem768::encaps(withCoefficient(1, 77, 4095), m));
  EXPECT_FALSE(mlkem768::encaps(withCoefficient(2, 255, 3329), m));
  EXPECT_FALSE(mlkem768::encaps(kp.encapsKey.substr(1), m));
  EXPECT_FALSE(mlkem768::encaps(kp.encapsKey + '\0', m));
  EXPECT_FALSE(mlkem768::encaps("", m));
  EXPECT_FALSE(mlkem768::encaps(kp.encapsKey, m.substr(1)));

  auto e = mlkem768::encaps(kp.encapsKey, m);
  EXPECT_FALSE(mlkem768::decaps(kp.decapsKey.substr(1), e->ciphertext));
  EXPECT_FALSE(mlkem768::decaps(kp.decapsKey, e->ciphertext.substr(1)));
  EXPECT_FALSE(mlkem768::decaps(kp.decapsKey, e->ciphertext + '\0'));
  for (std::size_t at : {std::size_t{1152}, std::size_t{2335}, std::size_t{2336}}) {  // in ek, in H(ek)
    std::string dk = kp.decapsKey;
    dk[at] ^= 0x80;
    EXPECT_FALSE(mlkem768::decaps(dk, e->ciphertext)) << at;
  }
  EXPECT_THROW(mlkem768::keyGen(std::string(63, '\0')), std::invalid_argument);
}

}  // namespace
}  // namespace korvid::engine::crypto
