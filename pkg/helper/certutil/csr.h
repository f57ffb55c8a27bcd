// Certificate signing requests (PKCS#10, RFC 2986): the request record and
// its three builders, and key generation.
//
// A CsrRequest names the subject and the alternative names of a request and
// how to sign it. One builder per key family turns it into request DER:
//
//   CreateX509  RSA, ECDSA (P-224/256/384/521) and Ed25519 keys, and keys held
//               outside the process behind a CsrSigner (a hardware token)
//   CreateSM2   SM2 keys, signed with the SM2 ID "1234567812345678"
//   CreatePQC   ML-DSA keys, signed by the post-quantum tool (pqc.h)
//
// Each signs with the key it is handed or, given an empty key object,
// generates a new one first, and returns the DER with the key it used.
//
// Every builder writes the same request:
//   subject     C, ST, L, street, postalCode, O, OU, CN, one attribute per
//               RDN, empty fields left out; a value is a PrintableString when
//               every character is an ASCII letter, a digit, a blank or one of
//               ' ( ) + , - . / : = ?, else a UTF8String (which must be valid
//               UTF-8)
//   DNS names   SANs, then the common name unless SANs already hold it byte
//               for byte
//   extensions  one extensionRequest attribute: subjectAltName (the e-mail
//               address as rfc822Name, then the DNS names), then, for
//               CreateX509 and CreateSM2 with OCSPMustStaple above 0, the TLS
//               feature status_request (critical when OCSPMustStaple is 2)
//
// Builders keep no state and may run on any thread; CreatePQC blocks while the
// tool runs (once to generate a key, once to sign).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/sigalg.h"
#include "pkg/helper/certutil/usage.h"

namespace certutil {

// The value of the TLS feature extension OIDOCSPMustStaple (usage.h):
// SEQUENCE { INTEGER 5 }, status_request.
inline constexpr std::string_view OCSPMustStapleValue{"\x30\x03\x02\x01\x05", 5};
// PKCS#9 extensionRequest and the subjectAltName extension.
inline constexpr std::string_view oidExtensionRequest = "1.2.840.113549.1.9.14";
inline constexpr std::string_view oidSubjectAltName = "2.5.29.17";

// One requested extension.
struct CsrExtension {
  std::string Id;      // dotted object identifier
  bool Critical = false;
  std::string Value;   // the extnValue's content octets
};

// What CreateX509 signed.
struct CsrTemplate {
  std::string RawSubject;                    // the subject's DER
  std::vector<std::string> DNSNames;         // the final DNS name list
  std::vector<std::string> EmailAddresses;   // none or the one e-mail address
  SignatureAlgorithm SignatureAlgo = SignatureAlgorithm::Unknown;  // as signed
  std::vector<CsrExtension> ExtraExtensions; // after subjectAltName
};

// A private key held outside the process (a hardware token) that signs
// digests. Only RSA and ECDSA keys can be used this way.
class CsrSigner {
 public:
  virtual ~CsrSigner() = default;
  // The key's SubjectPublicKeyInfo DER.
  virtual base::Result<std::string> PublicKeyInfo() const = 0;
  // Signs digest, the hash of the to-be-signed bytes made with hash (a hash
  // code of algo.h: HashSHA1, HashSHA256, HashSHA384 or HashSHA512). An RSA
  // key returns a PKCS#1 v1.5 signature over the DigestInfo, an ECDSA key a
  // DER ECDSA-Sig-Value.
  virtual base::Result<std::string> SignDigest(int hash, std::string_view digest) const = 0;
};

// A built request and the key that signed it (owned by the caller).
struct CsrResult {
  std::string DER;
  KeyObject Key;
};

struct CsrRequest {
  std::string CommonName;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Province;
  std::string Locality;
  std::string Country;
  std::vector<std::string> SANs;  // DNS names
  std::string Email;              // one rfc822Name, never a subject attribute
  int SignHash = 0;               // hash code (algo.h)
  int KeyAlgo = 0;                // algorithm code (algo.h)
  int KeyStrength = 0;            // RSA/ECDSA bits, ML-DSA level; ignored for SM2
  int OCSPMustStaple = 0;         // 0 none, above 0 add it, 2 add it critical
  std::string PostalCode;
  std::string StreetAddress;
  // Set by CreateX509 after signing: what it signed (its DNSNames are the
  // final list, which certificate orders authorize).
  std::optional<CsrTemplate> X509Template;

  // Signs with key, or with a new key from CreatePrivateKey(KeyAlgo,
  // KeyStrength) when key is empty (a generation failure is logged). The
  // signature algorithm comes from SignHash | KeyAlgo:
  //   129 SHA-1 with RSA     131 ECDSA with SHA-1
  //   257 SHA-256 with RSA   259 ECDSA with SHA-256
  //   385 SHA-384 with RSA   387 ECDSA with SHA-384
  //   513 SHA-512 with RSA   515 ECDSA with SHA-512
  // and any other value takes the key's default: SHA-256 with RSA; ECDSA with
  // SHA-256 on P-224 and P-256, SHA-384 on P-384, SHA-512 on P-521; Ed25519.
  // A requested algorithm that does not fit the key, and a key of another
  // kind (SM2 included), fail.
  base::Result<CsrResult> CreateX509(const KeyObject& key = {});
  // The same, signed by signer; the request DER alone is returned.
  base::Result<std::string> CreateX509(const CsrSigner& signer);

  // Signs with an SM2 key (or a new one from CreatePrivateKey(KeyAlgo,
  // KeyStrength) when key is empty): SignHash |
  // KeyAlgo 132 SM2 with SHA-1, 260 SM2 with SHA-256, any other SM2 with SM3.
  // An SM2 signature is always made with SM3 and the SM2 ID; under SM2 with
  // SHA-1 or SHA-256 the message it signs is the SHA digest of the request
  // info.
  // Any other key kind fails before anything is signed. X509Template is left
  // as it was.
  base::Result<CsrResult> CreateSM2(const KeyObject& key = {});

  // Signs with an ML-DSA key through the post-quantum tool; with an empty key,
  // GeneratePQCKey(AlgoName(KeyAlgo), KeyStrength) makes one. A key of another
  // kind fails with "private key is not a PQC key"; an ML-DSA key without its
  // public key (a key read back from storage) fails with the localised
  // "不支持的加密算法": the request could not carry its public key. Failures of
  // the steps are logged with their prefixes ("CreatePQC: ",
  // "CreatePQC.Marhsal:subject: ", "CreatePQC.Marhsal:attributes: ",
  // "CreatePQC.Sign: "). X509Template is left as it was.
  base::Result<CsrResult> CreatePQC(const KeyObject& key = {});
};

// The DER AlgorithmIdentifier the builders write for a signature algorithm
// they sign with (RSA with NULL parameters, ECDSA, Ed25519 and SM2 without);
// empty for any other algorithm.
std::string SignatureAlgorithmIdentifier(SignatureAlgorithm algorithm);

// Signs tbs (to-be-signed bytes of a request or a certificate) with key
// exactly as the builders sign: SM2 keys always with SM3 and the SM2 ID, over
// the SHA digest of tbs under SM2 with SHA-1 or SHA-256. An algorithm the
// builders do not sign with, or one whose key family differs from the key's
// ("x509: requested SignatureAlgorithm does not match private key type"),
// fails before anything is signed.
base::Result<std::string> SignWithAlgorithm(const KeyObject& key, SignatureAlgorithm algorithm,
                                            std::string_view tbs);

// A new key from the system's secure random source: code 1 RSA (1024, 2048,
// 3072, 4096 or 8192 bits), 3 ECDSA (224, 256, 384 or 521), 4 SM2 (size
// ignored). Other sizes fail with ErrWrongKeyLength; other codes with the
// message of result code 1117 in the current language.
base::Result<KeyObject> CreatePrivateKey(int algo, int size);

// The OpenSSL group name of the NIST curve of size bits ("P-224", "P-256",
// "P-384", "P-521"), else ErrWrongKeyLength.
base::Result<std::string_view> GetECCurve(int size);

// The PKCS#10 attributes that request the subjectAltName of the names: none
// when all three lists are empty, else one extensionRequest attribute (its
// DER) whose GeneralNames hold the e-mail addresses, the DNS names and the IP
// addresses in that order. An IPv4 or IPv4-mapped IPv6 address takes the
// four-byte form. Fails with "DNS name cannot be empty", "email address
// cannot be empty" (checked in that order), or "failed to marshal SAN
// values: ..." for a name that is not IA5 text or an IP address that does not
// parse.
base::Result<std::vector<std::string>> buildCSRAttributes(const std::vector<std::string>& dns_names,
                                                          const std::vector<std::string>& emails,
                                                          const std::vector<std::string>& ips);

}  // namespace certutil
