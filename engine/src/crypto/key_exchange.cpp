#include "crypto/key_exchange.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto/curve25519.h"
#include "crypto/mlkem768.h"

namespace korvid::engine::crypto {
namespace {

class X25519Exchange final : public KeyExchange {
 public:
  explicit X25519Exchange(X25519Key key) : KeyExchange(kGroupX25519, key.publicKey), key_(std::move(key)) {}
  std::optional<std::string> agree(std::string_view peer) const override { return x25519(key_.privateKey, peer); }
  const std::string& privateKey() const { return key_.privateKey; }

 private:
  X25519Key key_;
};

// X25519MLKEM768: our share is the ML-KEM encapsulation key then an X25519
// key; the server answers with a ciphertext then its X25519 key, and the
// secret is the ML-KEM secret then the X25519 one. Chromium draws the X25519
// key apart from its standalone X25519 share; Firefox uses the same key for
// both (makeHybridOver).
class HybridExchange final : public KeyExchange {
 public:
  HybridExchange(mlkem768::KeyPair kem, X25519Key ecdh)
      : KeyExchange(kGroupX25519MlKem768, kem.encapsKey + ecdh.publicKey),
        decapsKey_(std::move(kem.decapsKey)),
        ecdh_(std::move(ecdh)) {}

  std::optional<std::string> agree(std::string_view peer) const override {
    if (peer.size() != mlkem768::kCiphertextSize + 32) return std::nullopt;
    auto kem = mlkem768::decaps(decapsKey_, peer.substr(0, mlkem768::kCiphertextSize));
    auto ecdh = x25519(ecdh_.privateKey, peer.substr(mlkem768::kCiphertextSize));
    if (!kem || !ecdh) return std::nullopt;
    return *kem + *ecdh;
  }
  const std::string& x25519Private() const { return ecdh_.privateKey; }

 private:
  Secret decapsKey_;
  X25519Key ecdh_;
};

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::string encodedPublic(EVP_PKEY* key) {
  std::string out(65, '\0');
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, reinterpret_cast<unsigned char*>(out.data()),
                                  out.size(), &len);
  out.resize(len);
  return out;
}

class P256Exchange final : public KeyExchange {
 public:
  explicit P256Exchange(Pkey key) : KeyExchange(kGroupP256, encodedPublic(key.get())), key_(std::move(key)) {}

  std::optional<std::string> agree(std::string_view peer) const override {
    // An uncompressed point only (RFC 8446 4.2.8.2).
    if (peer.size() != 65 || peer[0] != 0x04) return std::nullopt;
    PkeyCtx fromCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    std::string point(peer);
    char groupName[] = "P-256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (!fromCtx || EVP_PKEY_fromdata_init(fromCtx.get()) <= 0 ||
        EVP_PKEY_fromdata(fromCtx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) <= 0)
      return std::nullopt;
    Pkey peerKey(raw);
    PkeyCtx ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::string out(32, '\0');
    std::size_t len = out.size();
    if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peerKey.get()) <= 0 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0)
      return std::nullopt;
    out.resize(len);
    return out;
  }

 private:
  Pkey key_;
};

}  // namespace

std::unique_ptr<KeyExchange> makeKeyExchange(std::uint16_t group) {
  switch (group) {
    case kGroupX25519:
      return std::make_unique<X25519Exchange>(x25519Generate());
    case kGroupP256: {
      Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
      if (!key) return nullptr;
      return std::make_unique<P256Exchange>(std::move(key));
    }
    case kGroupX25519MlKem768:
      return std::make_unique<HybridExchange>(mlkem768::generate(), x25519Generate());
    default:
      return nullptr;
  }
}

std::unique_ptr<KeyExchange> makeHybridOver(const KeyExchange& x25519) {
  auto* x = dynamic_cast<const X25519Exchange*>(&x25519);
  if (!x) return nullptr;
  auto key = x25519FromPrivate(x->privateKey());
  if (!key) return nullptr;
  return std::make_unique<HybridExchange>(mlkem768::generate(), std::move(*key));
}

std::string x25519PrivateOf(const KeyExchange& kx) {
  if (auto* x = dynamic_cast<const X25519Exchange*>(&kx)) return x->privateKey();
  if (auto* h = dynamic_cast<const HybridExchange*>(&kx)) return h->x25519Private();
  return {};
}

}  // namespace korvid::engine::crypto
