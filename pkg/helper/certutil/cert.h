// The certificate record and its parsers.
//
// Every certificate the server shows, stores or matches passes through one
// record, Certificate, built from DER by one of two readers:
//
//   X.509 reader  strict RFC 5280 reading: RSA, DSA, ECDSA on P-224/256/384/
//                 521, Ed25519 and X25519 keys; anything else is refused.
//   SM2 reader    also SM2 keys and SM2 signatures; keys of unknown
//                 algorithms are accepted (named "Unknown", no key object);
//                 SHA-1 self-signatures are accepted.
//
// Both refuse bytes after the certificate, non-DER lengths, unreadable
// extensions and elliptic curves they do not support. ParseCertificate tries
// the X.509 reader first and falls back to the SM2 reader. SM2 signatures are
// checked with the distinguishing ID "1234567812345678".
//
// All functions are pure functions of their input and may run on any thread.
// A record is immutable once built, apart from the fields callers set
// (BrandName, IsTest, IsLimit); its OpenSSL objects are shared, read-only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"
#include "pkg/base/times.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/usage.h"

namespace certutil {

// Shared, read-only OpenSSL objects held by records.
using X509Ref = std::shared_ptr<::X509>;
using EvpPkeyRef = std::shared_ptr<::EVP_PKEY>;

// A distinguished name flattened to single values. Texts are UTF-8.
struct PKIXName {
  std::string CommonName;
  std::string Country;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Locality;
  std::string Province;
  std::string StreetAddress;
  std::string PostalCode;
  std::string SerialNumber;
  std::string Email;
  std::string IP;

  friend bool operator==(const PKIXName&, const PKIXName&) = default;
};

// The raw parts of a certificate (never written to JSON). Byte fields hold
// exactly the bytes of the input.
struct CertRaw {
  std::string Raw;                      // the whole DER
  std::string RawTBSCertificate;
  std::string RawSubjectPublicKeyInfo;
  std::string RawSubject;
  std::string RawIssuer;
  std::string Signature;                // the signature bit string's octets
  EvpPkeyRef PublicKey;                 // null for a key the SM2 reader does not know
  std::string SubjectKeyID;             // identifier bytes, empty when absent
  std::string AuthorityKeyID;
  X509Ref X509;                         // set when read by the X.509 reader
  X509Ref SM2;                          // set when read by the SM2 reader
};

struct Certificate {
  CertRaw Raw;
  PKIXName Subject;
  std::string SubjectKeyID;     // upper-hex SHA-1 of the identifier bytes
  std::string SANs;             // DNS names joined with ","
  PKIXName Issuer;
  std::string IssuerHash;       // upper-hex SHA-1 of the issuer name's DER
  std::string IssuerCertURL;
  std::string CRL;
  std::string OCSPURL;
  std::string AuthorityKeyID;   // upper-hex SHA-1 of the identifier bytes
  std::string BrandName;
  std::string SerialNumber;     // decimal, "-" in front when negative
  std::string SHA1;             // upper-hex SHA-1 of the DER
  std::string SHA256;           // upper-hex SHA-256 of the DER
  std::string PubSHA256PIN;     // base64 SHA-256 of the SubjectPublicKeyInfo
  std::string PubKeySHA1;       // upper-hex SHA-1 of the SubjectPublicKeyInfo
  base::Time NotAfter;          // UTC
  base::Time NotBefore;         // UTC
  std::string PubAlgo;
  int PubLen = 0;
  std::string SignAlgo;
  std::string SignHash;
  std::vector<KeyUsage> KeyUsages;
  std::vector<ExtKeyUsage> ExtKeyUsages;
  CertUsageType Usage;
  bool IsCA = false;
  bool IsSM2 = false;
  bool IsRoot = false;
  bool IsTest = false;
  bool IsLimit = false;
};

// JSON forms, keys in field order; Raw, SubjectKeyID and AuthorityKeyID are
// not written.
void to_json(nlohmann::ordered_json& j, const PKIXName& name);
void to_json(nlohmann::ordered_json& j, const Certificate& cert);

// Why a signature check failed; callers test for them with base::Is.
inline const base::Error ErrConstraintViolation =
    base::Error::Sentinel("x509: invalid signature: parent certificate cannot sign this kind of certificate");
inline const base::Error ErrUnsupportedAlgorithm =
    base::Error::Sentinel("x509: cannot verify signature: algorithm unimplemented");
inline const base::Error ErrInsecureAlgorithm =
    base::Error::Sentinel("x509: cannot verify signature: insecure algorithm");
inline const base::Error ErrInvalidSignature = base::Error::Sentinel("x509: signature verification failed");

// Checks that parent's key made child's signature, under the issuer rules of
// the reader that read child: a version-3 parent must carry basic
// constraints, basic constraints must have the CA flag, a key-usage
// extension must allow certificate signing (ErrConstraintViolation); MD2 and
// MD5, and under the X.509 reader SHA-1, are refused (ErrInsecureAlgorithm);
// an algorithm or key that cannot be checked gives ErrUnsupportedAlgorithm, a
// signature that does not verify ErrInvalidSignature. Names are not compared.
// A record's IsRoot is this check with the certificate as its own parent.
base::Status CheckSignatureFrom(const Certificate& child, const Certificate& parent);

// Reads a DER certificate with the X.509 reader, falling back to the SM2
// reader; a certificate neither accepts gives the SM2 reader's error.
base::Result<Certificate> ParseCertificate(std::string_view der);

// The same with the SM2 reader only: IsSM2 true, Raw.SM2 set, the subject's
// Email and IP not replaced by the certificate's alternative names.
base::Result<Certificate> ParseSM2Certificate(std::string_view der);

// A name as the readers give it. The common name's "xn--" labels are turned
// into Unicode (left unchanged when one does not decode); list attributes take
// their first value, the common name and serial number their last; Email is
// the last emailAddress attribute. IP stays empty.
PKIXName GetPKIXName(const X509_NAME* name);

// Standard base64 (padded) of the SHA-256 of a SubjectPublicKeyInfo DER.
std::string GetPIN(std::string_view spki);

// RSA: modulus bits; DSA: bits of the public value y; EC and SM2: the
// curve's size; any other key (Ed25519, X25519, none): 0.
int GetPublicKeyStrength(const EVP_PKEY* key);

// Certificates of bytes that hold one DER certificate, else a PKCS#7
// SignedData bundle (its certificates in bundle order, possibly none), else
// the base64 of one DER certificate. Only the X.509 reader's certificates are
// taken; anything unreadable gives an empty list.
std::vector<X509Ref> ParseCertBytes(std::string_view bytes);

// For a text that starts with "-----BEGIN", ParseCertBytes of each
// "CERTIFICATE" block in order (other blocks skipped); for any other input
// ParseCertBytes of all of it.
std::vector<X509Ref> DecodeCertPEM(std::string_view bytes);

// As DecodeCertPEM with the SM2 reader, which reads each block (or the whole
// non-PEM input) as concatenated DER certificates. The first unreadable
// certificate fails the whole call.
base::Result<std::vector<X509Ref>> DecodeSM2CertPEM(std::string_view bytes);

}  // namespace certutil
