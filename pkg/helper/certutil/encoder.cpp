/*
 * Builds the two export keystores. For JKS, each X509 is turned into its DER form through
 * i2d_X509, and the store gets either one private-key entry carrying the chain or one trusted
 * entry per certificate, then serializes itself under the password. The SM2 path only checks its
 * inputs and hands the leaf, the remaining certificates and the key to EncodeLegacyPKCS12.
 */
#include "pkg/helper/certutil/encoder.h"

#include <openssl/crypto.h>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/jks.h"
#include "pkg/helper/certutil/pkcs12.h"

namespace certutil {
namespace {

base::Result<jks::Certificate> JksCert(const X509Ref& cert) {
  if (!cert) return base::Fail("jks: empty certificate");
  unsigned char* der = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return base::Fail("jks: encode certificate: " + base::OpensslErrorText());
  jks::Certificate out{"X509", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))};
  OPENSSL_free(der);
  return out;
}

}  // namespace

base::Result<std::string> CertEncoder::EncodeToJKS(const std::vector<X509Ref>& certs,
                                                   std::string_view alias, const KeyObject& key,
                                                   std::string_view password) const {
  jks::KeyStore store;
  int64_t now = jks::NowMillis();
  if (!key.empty()) {
    TL_ASSIGN_OR_RETURN(pem::Block block, PrivateKeyToBlock(key, {}, true));
    jks::PrivateKeyEntry entry;
    entry.CreationTime = now;
    entry.PrivateKey = std::move(block.bytes);
    for (const X509Ref& c : certs) {
      TL_ASSIGN_OR_RETURN(jks::Certificate jc, JksCert(c));
      entry.CertificateChain.push_back(std::move(jc));
    }
    // The status is held so that the key bytes in entry are wiped before any error returns.
    auto st = store.SetPrivateKeyEntry(alias, entry, password);
    OPENSSL_cleanse(entry.PrivateKey.data(), entry.PrivateKey.size());
    TL_RETURN_IF_ERROR(st);
  } else {
    for (size_t i = 0; i < certs.size(); ++i) {
      TL_ASSIGN_OR_RETURN(jks::Certificate jc, JksCert(certs[i]));
      // Three certificates become alias, "2" and "3".
      std::string name = i == 0 ? std::string(alias) : std::to_string(i + 1);
      TL_RETURN_IF_ERROR(store.SetTrustedCertificateEntry(name, {now, std::move(jc)}));
    }
  }
  return store.Store(password);
}

base::Result<std::string> CertEncoder::EncodeSM2ToPFX(const std::vector<X509Ref>& certs,
                                                      const KeyObject& key,
                                                      std::string_view password) const {
  // The check must come before certs.front(), which an empty vector cannot give.
  if (certs.empty()) return base::Fail("pkcs12: no certificate to encode");
  if (key.Kind() != KeyKind::kSM2) return base::Fail("pkcs12: not an SM2 private key");
  std::vector<X509Ref> cas(certs.begin() + 1, certs.end());
  return EncodeLegacyPKCS12(key, certs.front().get(), cas, password);
}

}  // namespace certutil
