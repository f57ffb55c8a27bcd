// Signature and public-key algorithms as the certificate readers name them.
//
// Both readers (and the CSR parsers) identify the algorithm of a signature
// or a SubjectPublicKeyInfo from its DER and name it for the records. What a
// reader recognises differs: the X.509 reader knows Ed25519 and X25519 but no
// SM2; the SM2 reader knows the SM2 signatures and curve but no Edwards keys.
#pragma once

#include <string_view>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/algo.h"

namespace certutil {

enum class SignatureAlgorithm {
  Unknown,
  MD2WithRSA,
  MD5WithRSA,
  SHA1WithRSA,
  SHA256WithRSA,
  SHA384WithRSA,
  SHA512WithRSA,
  SHA256WithRSAPSS,
  SHA384WithRSAPSS,
  SHA512WithRSAPSS,
  DSAWithSHA1,
  DSAWithSHA256,
  ECDSAWithSHA1,
  ECDSAWithSHA256,
  ECDSAWithSHA384,
  ECDSAWithSHA512,
  PureEd25519,
  SM2WithSM3,
  SM2WithSHA1,
  SM2WithSHA256,
};

// The signature algorithm an AlgorithmIdentifier (its whole DER) names, as
// the reader recognises it; Unknown for anything else. RSA-PSS is recognised
// only in the usual form: explicit SHA-256/384/512, MGF1 over the same hash,
// salt as long as the hash, trailer field 1.
SignatureAlgorithm IdentifySignatureAlgorithm(CertReader reader, std::string_view algorithm_identifier);

// The record's names of a signature algorithm: family ("RSA", "DSA",
// "ECDSA", "SM2" or "Unknown") and hash ("MD2", "MD5", "SHA1", "SHA256",
// "SHA384", "SHA512", "SM3" or "Unknown"). The X.509 reader names Ed25519
// "Unknown"/"Unknown"; the SM2 reader names MD2 with RSA "Unknown"/"MD2".
struct SignatureNames {
  std::string_view algo;
  std::string_view hash;
};
SignatureNames GetSignatureNames(CertReader reader, SignatureAlgorithm algorithm);

enum class PublicKeyAlgorithm { Unknown, RSA, DSA, ECDSA, Ed25519, X25519 };

// The public-key algorithm of a SubjectPublicKeyInfo (its whole DER) as the
// reader recognises it; Unknown for an algorithm it does not know. An
// elliptic-curve key on a curve the reader does not support is an error: the
// X.509 reader supports P-224, P-256, P-384 and P-521, the SM2 reader also
// the SM2 curve. SM2 keys count as ECDSA.
base::Result<PublicKeyAlgorithm> IdentifyPublicKeyAlgorithm(CertReader reader, std::string_view spki);

// The record's name of a public-key algorithm. X.509 reader: "RSA", "DSA",
// "ECDSA", "Ed25519", and "0" for the others (X25519 included). SM2 reader:
// "RSA", "DSA", "SM2" for every elliptic-curve key, "Unknown" otherwise.
std::string_view PublicKeyAlgoName(CertReader reader, PublicKeyAlgorithm algorithm);

}  // namespace certutil
