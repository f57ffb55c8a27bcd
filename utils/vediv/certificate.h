// A compact certificate record shared by the CA brand store and the issuer
// download.
//
// A Certificate is made from DER bytes by ParseCertificate, or from an
// already parsed certificate by TransX509 (the X.509 form) or TransSM2 (the
// SM2 form), and never changes afterwards. Copies share the parsed object;
// any thread may read a record at any time.
//
// The two forms differ the way the two certificate readers do: the X.509
// form takes RSA, DSA, Ed25519, X25519 keys and EC keys on the NIST curves;
// the SM2 form takes what the X.509 form refuses, RSA, DSA and EC keys on the
// SM2 or the NIST curves, and reads the SM2 signature algorithms.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "utils/upkix/name.h"

namespace vediv {

// Public-key algorithm names: "RSA", "ECDSA", "SM2"; "UNKNOWN" otherwise.
class KeyAlgo {
 public:
  KeyAlgo() = default;
  explicit KeyAlgo(std::string v) : v_(std::move(v)) {}
  const std::string& String() const { return v_; }
  // True exactly for "RSA", "ECDSA" and "SM2".
  bool Check() const;
  // OpenSSL's key type (EVP_PKEY_RSA, EVP_PKEY_EC) for "RSA" and "ECDSA",
  // NID_undef for anything else.
  int X509() const;
  // NID_sm2 for "SM2", NID_undef for anything else.
  int SM2() const;
  bool operator==(const KeyAlgo&) const = default;

 private:
  std::string v_;
};

// Signature digest names: "SHA1", "SHA256", "SHA384", "SHA512", "SM3";
// "UNKNOWN" otherwise.
class SignHash {
 public:
  SignHash() = default;
  explicit SignHash(std::string v) : v_(std::move(v)) {}
  const std::string& String() const { return v_; }
  // True exactly for "SM3", "SHA1", "SHA256", "SHA384" and "SHA512".
  bool Check() const;
  bool operator==(const SignHash&) const = default;

 private:
  std::string v_;
};

// Validation level: "DV", "OV", "EV", "CS", "EVCS", "SMIME", "UNKNOWN".
class AuditType {
 public:
  AuditType() = default;
  explicit AuditType(std::string v) : v_(std::move(v)) {}
  const std::string& String() const { return v_; }
  bool operator==(const AuditType&) const = default;

 private:
  std::string v_;
};

// The kind of domain set a certificate covers.
enum class DomainType : int {
  kUndetermined = 0,
  kSingle = 1,
  kMulti = 2,
  kWildcard = 4,
  kMultiWildcard = 6,
};
// "单域名", "多域名", "通配符", "多域名通配符", any other value "未知".
std::string DescZh(DomainType t);

class Certificate {
 public:
  bool IsSM2 = false;
  std::string SN;               // lower-case hex without leading zeros, "-" when negative
  std::string SHA1Hash;         // of the DER certificate, 40 upper-case hex digits
  std::string SHA256Hash;       // of the DER certificate, 64 upper-case hex digits
  std::string PubKeySHA1;       // of the DER SubjectPublicKeyInfo
  std::string PubKeySHA256PIN;  // of the DER SubjectPublicKeyInfo, 64 upper-case hex digits
  std::string Raw;              // the DER certificate
  upkix::Name Subject;          // Email and IP from the SANs in the X.509 form
  upkix::Name Issuer;
  std::chrono::sys_seconds NotBefore{};
  std::chrono::sys_seconds NotAfter{};
  std::vector<std::string> SANs;  // DNS names, in certificate order
  std::string SubjectKeyID;       // identifier bytes, empty when absent
  std::string AuthorityKeyID;     // identifier bytes, empty when absent
  KeyAlgo PubAlgo;
  int PubLen = 0;
  KeyAlgo SignAlgo;
  ::vediv::SignHash SignHash;
  bool IsCA = false;
  ::vediv::AuditType AuditType;
  int Platforms = 0;

  // Common name, else organization, else organizational unit of the subject.
  std::string GetCertName() const;
  // A CA whose signature verifies with its own key.
  bool IsRoot() const;
  // Success when parent signed this certificate. Fails with "cert type not
  // match" when one is of the SM2 form and the other is not, with
  // "children`s issuer not match parent`s subject" when this certificate's
  // DER issuer differs from parent's DER subject, and otherwise when parent
  // may not sign certificates under RFC 5280 (a version-3 parent without
  // basic constraints or without the CA flag, a key usage without
  // certificate signing), when its key or the signature algorithm is not
  // supported, when the signature is over MD2 or MD5 (and SHA-1 in the X.509
  // form), or when the signature does not verify.
  base::Status CheckSignatureFrom(const Certificate& parent) const;
  // NotAfter lies strictly before now.
  bool IsExpired() const;
  // Key identifiers as upper-case hex, empty text when absent.
  std::string GetAuthorityKeyID() const;
  std::string GetSubjectKeyID() const;
  // The first CA-issuers URL, OCSP URL and CRL distribution point URL, or
  // empty text.
  std::string GetIssuingCertificateURL() const;
  std::string GetOCSPUrl() const;
  std::string GetCRLDistributionPoint() const;
  // The DER issuer name and its SHA1Hash.
  std::string GetRawIssuer() const;
  std::string GetIssuerSHA1Hash() const;
  // The public key; owned by the certificate.
  EVP_PKEY* GetPublicKey() const;
  // The parsed object of the X.509 form, or nullptr for the SM2 form; and the
  // reverse. Owned by the certificate; callers must not change it.
  X509* GetX509() const { return IsSM2 ? nullptr : cert_.get(); }
  X509* GetSM2() const { return IsSM2 ? cert_.get() : nullptr; }
  DomainType GetDomainType() const;
  int GetPlatforms() const { return Platforms; }
  // The bits and display names of every platform entry v with
  // v == (Platforms & v); entry 0 is always among them. Ordered by bits.
  std::pair<std::vector<int>, std::vector<std::string>> GetPlatformNames() const;

 private:
  friend Certificate Trans(X509* cert, bool sm2);
  std::shared_ptr<X509> cert_;
};

// Parses one DER certificate: the X.509 form first, then the SM2 form. When
// neither takes the bytes, the X.509 form's error is returned.
base::Result<Certificate> ParseCertificate(std::string_view der);
// Build the record from a parsed certificate; the record keeps a reference to
// cert. The caller must not change cert afterwards.
Certificate TransX509(X509* cert);
Certificate TransSM2(X509* cert);

// The validation level from the certificate policies: the first policy that
// is a DV, OV, EV, code-signing, EV code-signing or S/MIME policy decides.
AuditType GetAuditType(X509* cert);
// RSA: modulus bits; DSA: bits of the public value; EC and SM2: the curve's
// size; anything else or nullptr: 0.
int GetPublicKeyLen(const EVP_PKEY* key);

}  // namespace vediv
