#include "crypto/certificate.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace korvid::engine::crypto {
namespace {

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Cert = std::unique_ptr<X509, X509Free>;

Cert parse(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::optional<std::string> ed25519KeyOf(std::string_view certificateDer) {
  Cert cert = parse(certificateDer);
  if (!cert) return std::nullopt;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  std::string out(32, '\0');
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) <= 0 || len != 32)
    return std::nullopt;
  return out;
}

bool verifyHandshakeSignature(std::string_view certificateDer, std::uint16_t scheme, std::string_view signedContent,
                              std::string_view signature) {
  Cert cert = parse(certificateDer);
  if (!cert) return false;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return false;
  const int id = EVP_PKEY_get_id(key);
  const EVP_MD* md = nullptr;
  bool pss = false;
  int wantId = 0;
  // TLS 1.3 ties each ECDSA scheme to one curve.
  const char* curve = nullptr;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256(), wantId = EVP_PKEY_EC, curve = SN_X9_62_prime256v1;
      break;
    case 0x0503:
      md = EVP_sha384(), wantId = EVP_PKEY_EC, curve = SN_secp384r1;
      break;
    case 0x0603:
      md = EVP_sha512(), wantId = EVP_PKEY_EC, curve = SN_secp521r1;
      break;
    case 0x0804:
      md = EVP_sha256(), pss = true, wantId = EVP_PKEY_RSA;
      break;
    case 0x0805:
      md = EVP_sha384(), pss = true, wantId = EVP_PKEY_RSA;
      break;
    case 0x0806:
      md = EVP_sha512(), pss = true, wantId = EVP_PKEY_RSA;
      break;
    case 0x0807:
      wantId = EVP_PKEY_ED25519;
      break;
    default:
      return false;
  }
  if (id != wantId) return false;
  if (curve) {
    char group[64] = {};
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1 || std::string_view(group, len) != curve)
      return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) <= 0) return false;
  if (pss) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)
      return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signedContent.data()), signedContent.size()) == 1;
}

}  // namespace korvid::engine::crypto
