#include "pkg/helper/certutil/match.h"

#include <openssl/core_names.h>
#include <openssl/err.h>

#include <optional>
#include <utility>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/der.h"

namespace certutil {
namespace {

// The certificate's public key; nullptr (and no error left behind) when it
// has none OpenSSL can read.
const EVP_PKEY* CertKey(const X509* cert) {
  if (cert == nullptr) return nullptr;
  const EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) ERR_clear_error();
  return key;
}

std::string StripZeros(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return std::string(v.substr(i));
}

// X and Y of an EC or SM2 key as big-endian magnitudes without leading
// zeros. For a private key the point is the one its private value gives.
std::optional<std::pair<std::string, std::string>> PointXY(const EVP_PKEY* key) {
  auto spki = MarshalECPublicKey(key);
  if (!spki) return std::nullopt;
  der::Reader outer(*spki);
  auto body = outer.Enter();
  if (!body || !body->Next()) return std::nullopt;
  auto bits = body->ReadBitString();
  if (!bits) return std::nullopt;
  const std::string& p = bits->bytes;
  if (p.size() < 3 || p[0] != 0x04 || p.size() % 2 != 1) return std::nullopt;
  size_t n = (p.size() - 1) / 2;
  return std::make_pair(StripZeros(std::string_view(p).substr(1, n)),
                        StripZeros(std::string_view(p).substr(1 + n, n)));
}

bool SamePoint(const EVP_PKEY* a, const EVP_PKEY* b) {
  auto pa = PointXY(a);
  auto pb = PointXY(b);
  return pa && pb && *pa == *pb;
}

bool SameModulus(const EVP_PKEY* a, const EVP_PKEY* b) {
  BIGNUM* na = nullptr;
  BIGNUM* nb = nullptr;
  bool ok = EVP_PKEY_get_bn_param(a, OSSL_PKEY_PARAM_RSA_N, &na) == 1 &&
            EVP_PKEY_get_bn_param(b, OSSL_PKEY_PARAM_RSA_N, &nb) == 1;
  base::BignumPtr owned_a(na), owned_b(nb);
  if (!ok) {
    ERR_clear_error();
    return false;
  }
  return BN_cmp(na, nb) == 0;
}

}  // namespace

bool MatchCertAndPrivateKey(const X509* cert, const KeyObject& key) {
  const EVP_PKEY* pub = CertKey(cert);
  KeyKind cert_kind = KindOf(pub);
  if (cert_kind != key.Kind()) return false;
  switch (cert_kind) {
    case KeyKind::kRSA:
      return SameModulus(pub, key.evp());
    case KeyKind::kECDSA:
      return SamePoint(pub, key.evp());
    default:
      return false;
  }
}

bool SM2MatchCertAndPrivateKey(const X509* cert, const KeyObject& key) {
  const EVP_PKEY* pub = CertKey(cert);
  KeyKind cert_kind = KindOf(pub);
  if (key.Kind() != KeyKind::kSM2 || (cert_kind != KeyKind::kSM2 && cert_kind != KeyKind::kECDSA))
    return false;
  return SamePoint(pub, key.evp());
}

}  // namespace certutil
