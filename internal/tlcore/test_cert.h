// Test certificates: any certificate the user describes (end-entity or CA,
// RSA, ECDSA or SM2 key, chosen usages, subject, validity, URLs, name
// constraints, policies), signed by a CA certificate of the keystore with a
// stored key or by the keystore's own test CA hierarchy:
//
//   RSA root  "Tessellock Test Root CA"      RSA 2048     240 months  self-signed, SHA-256 with RSA
//   ECC root  "Tessellock Test Root CA"      ECDSA P-256  240 months  self-signed, ECDSA with SHA-256
//   SM2 root  "Tessellock Test SM2 Root CA"  SM2          240 months  self-signed, SM2 with SM3
//   RSA CA    "Tessellock Test RSA CA"       RSA 2048     120 months  RSA root, SHA-256 with RSA
//   ECC CA    "Tessellock Test ECC CA"       ECDSA P-256  120 months  RSA root, SHA-256 with RSA
//   SM2 CA    "Tessellock Test SM2 CA"       SM2          120 months  SM2 root, SM2 with SM3
//
// The hierarchy is made on first need and stored as ordinary test CA
// certificates with their keys (ca_certs and keys rows); later requests find
// it there, so nothing is cached in memory. A CA that cannot be stored fails
// the request rather than being used once and lost. Every certificate made
// here is stored with its new key, marked as a test certificate and branded
// with TestBrand.
//
// Runs on the caller's thread; nothing is locked, so two requests that both
// miss a test CA each make one (later lookups take the first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tlcore/model.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"

namespace tlcore {

// The brand of every test certificate and the organization of the test CAs:
// the product's web site.
inline constexpr std::string_view TestBrand = "www.tessellock.com";

// Usage presets.
inline constexpr int kTestCertUsageCustom = 0;
inline constexpr int kTestCertUsageWeb = 1;
inline constexpr int kTestCertUsageEmail = 2;
inline constexpr int kTestCertUsageClient = 3;
inline constexpr int kTestCertUsageCodeSign = 4;

// Extended-key-usage codes of a template: 0 any, 1 server auth, 2 client
// auth, 3 code signing, 4 e-mail protection, 5 IPsec end system, 6 IPsec
// tunnel, 7 IPsec user, 8 time stamping, 9 OCSP signing, 10 Microsoft server
// gated crypto, 11 Netscape server gated crypto, 12 Microsoft commercial code
// signing, 13 Microsoft kernel code signing. The dotted identifier of a code,
// empty for any other value.
std::string_view TestExtKeyUsageOID(int code);

// The description of one certificate to issue.
struct TestCertTemp {
  int VaildDate = 0;  // calendar months; negative: already expired
  bool IsCA = false;
  std::string Country;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Locality;
  std::string Province;
  std::string StreetAddress;
  std::string PostalCode;
  std::string CommonName;
  std::vector<std::string> SANs;  // DNS names
  int CertUsage = kTestCertUsageWeb;
  std::vector<int> KeyUsage;      // key-usage bits (1 digital signature ... 256 decipher only), custom preset
  std::vector<int> ExtKeyUsage;   // extended-key-usage codes (above), custom preset
  std::string IssuerURL;
  std::string OCSPURL;
  std::string CRLDistributionPoints;
  int PubAlgo = 0;   // algorithm code of the new key
  int PubLen = 0;    // its size
  int SignHash = 0;  // hash code of the signature
  int SignAlgo = 0;  // algorithm code of the issuer's signature: 1 RSA, 3 ECDSA, 4 SM2
  bool EmailSubject = false;
  bool IPSubject = false;   // read by the route; no subject attribute is made from it
  bool URISubject = false;  // likewise
  std::string Email;
  std::string IPAddresses;  // one IPv4 or IPv6 address (empty: none), an iPAddress alternative name
  std::string URIs;         // one URI (empty: none), a uniformResourceIdentifier alternative name
  bool PermittedDNSDomainsCritical = false;
  std::vector<std::string> PermittedDNSDomains;
  std::vector<std::string> ExcludedDNSDomains;
  std::vector<std::string> PermittedIPRanges;  // CIDR networks
  std::vector<std::string> ExcludedIPRanges;
  std::vector<std::string> PermittedEmailAddresses;
  std::vector<std::string> ExcludedEmailAddresses;
  std::vector<std::string> PermittedURIDomains;
  std::vector<std::string> ExcludedURIDomains;
  std::vector<std::string> PolicyID;  // dotted identifiers

  // True when any of the eight name-constraint lists is not empty.
  bool Constrained() const;

  // The issuer for this template: the CA row parent_id with a stored key that
  // decrypts, else the built-in hierarchy (found or made and stored).
  base::Result<std::pair<certutil::Certificate, certutil::KeyObject>> getTestCA(int64_t parent_id) const;

  // The certificate's DER and its new key: signed by issuer_key when the
  // issuer certificate is in this certificate's family's form (X.509 form for
  // RSA and ECDSA keys, SM2 form for SM2 keys) and a key is given, else
  // self-signed.
  struct Built {
    std::string der;
    certutil::KeyObject key;
  };
  base::Result<Built> createTestCert(const certutil::Certificate* issuer, const certutil::KeyObject& issuer_key) const;
};

// The fixed errors of the templates (ErrNoEmailForEmailCert, ErrNoCommonName,
// ErrNoKeyUsage, ErrNotStandardCertPolicy, ErrUnknowKeyType) are in model.h.

// The template of a built-in test CA: the root (root set) or the
// intermediate for the signature algorithm code.
TestCertTemp getTLCATemp(bool root, int sign_algo);

// Issues the certificate the template describes under parent_id (a ca_certs
// row id, or 0) and stores it with its new key as a test certificate.
// Returns the row id: of ca_certs for a CA, of certs otherwise. Writes
// "创建测试证书(<common name>)" for every certificate stored. Template
// errors come before anything is stored; test CAs stored on the way stay.
base::Result<int64_t> CreateTestCert(TestCertTemp temp, int64_t parent_id);

// ---- Building steps (exposed for tests) ------------------------------------------

// The key-usage bits and extended-key-usage codes of the template's preset.
struct KeyUsages {
  int key_usage = 0;
  std::vector<int> ext_key_usage;
};
base::Result<KeyUsages> genKeyUsageExtUsage(const TestCertTemp& temp);

// Not-before and not-after (Unix seconds) for a validity of months from now:
// months are added to the local calendar date, overflowing days carried into
// the next month; a negative value ends the validity now.
std::pair<int64_t, int64_t> genCertBeforeAfter(int months, int64_t now);

// A serial number from the secure random source, in 1 to 2^63-1.
uint64_t GenSerialNum();

// Every "*" removed from each entry ("*.example.com" gives ".example.com").
std::vector<std::string> genPermittedDomains(const std::vector<std::string>& domains);

// The DER OBJECT IDENTIFIERs of the dotted identifiers; a part that is not a
// decimal integer (or an empty identifier) gives ErrNotStandardCertPolicy.
base::Result<std::vector<std::string>> genCertPolicyIDs(const std::vector<std::string>& ids);

}  // namespace tlcore
