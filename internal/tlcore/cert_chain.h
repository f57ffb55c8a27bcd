// Chains of stored certificates and installation bundles.
//
// A chain lists the CA certificates above a certificate: its issuer first,
// each next one the issuer of the one before, a root (when present) last;
// the certificate itself is never part of it. It comes from the chain text
// stored with the certificate (more than 10 characters), from a walk over
// the keystore's own active CA certificates (test certificates, at most 4
// steps, by key identifier), or from the CA brand store (every other X.509
// certificate; SM2 certificates are never looked up there).
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/schema.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"

namespace tlcore {

using CertChain = std::vector<certutil::X509Ref>;

// ---- Small certificate helpers ------------------------------------------------

// The DER of an OpenSSL certificate (empty for nullptr).
std::string DerOf(const X509* cert);
// The subject common name of a certificate (empty for nullptr).
std::string CommonNameOf(const X509* cert);
// DER as one "CERTIFICATE" PEM block (with its final line break).
std::string CertPEM(std::string_view der);
// The same without surrounding white space.
std::string TrimmedPEM(std::string_view der);
// Concatenated PEM blocks of the certificates, in order.
std::string ChainPEM(const CertChain& chain);
// The certificate of the X.509 reader, or of the SM2 reader.
base::Result<certutil::X509Ref> ParseX509(std::string_view der);
base::Result<certutil::X509Ref> ParseSM2(std::string_view der);

// ---- Chains ----------------------------------------------------------------------

// Not test: the brand store's chain (its "get cert chain failed" unchanged).
// Test: the walk; the root is left out only for a server certificate that
// is not a CA when include_root is false. A missing issuer ends the walk
// quietly; on other storage or parse failures the error is returned and
// *partial (when given) receives the chain found so far.
base::Result<CertChain> FetchCertChain(const X509* cert, bool test, bool include_root,
                                       CertChain* partial = nullptr);
// The walk over SM2 CA rows for a test certificate; empty otherwise.
base::Result<CertChain> FetchSM2CertChain(const X509* cert, bool test, CertChain* partial = nullptr);

// The chain of a stored certs row: the stored chain text after its first
// certificate when it holds more than one, else FetchCertChain (include
// root false). A stored text from which nothing decodes counts as the
// certificate alone.
base::Result<CertChain> FetchCertChainX509(const X509* cert, const model::Cert& row,
                                           CertChain* partial = nullptr);
base::Result<CertChain> FetchCertChainSM2(const X509* cert, const model::Cert& row, CertChain* partial = nullptr);

// ---- Bundles -----------------------------------------------------------------------

struct CertChainKey {
  CertChain Cert;  // the certificate followed by its chain
  certutil::X509Ref LeafCert;
  CertChain Chain;
  certutil::KeyObject PrivateKey;  // decrypted
};

// The certificate (ca_certs row when ca), its chain with root and its
// decrypted key. A certificate without key fails with ErrRowNotFound; an
// SM2 certificate with the localised "国密证书暂不支持安装"; a chain that
// cannot be completed with the chain's error. Writes nothing.
base::Result<CertChainKey> GetCertChainAndPrivateKey(int64_t id, bool ca);
base::Result<CertChainKey> GetCACertChainAndPrivateKey(int64_t id);
base::Result<CertChainKey> GetUserCertChainAndPrivateKey(int64_t id);

// The unencrypted traditional key PEM (empty without key) and the leaf plus
// whatever part of its chain was found, as PEM, of a certs row. SM2
// certificates fail with the localised "国密证书暂不支持！". Writes nothing.
struct ChainAndKeyPEM {
  std::string key;
  std::string chain;
};
base::Result<ChainAndKeyPEM> ExportChainAndKey(int64_t id);

}  // namespace tlcore
