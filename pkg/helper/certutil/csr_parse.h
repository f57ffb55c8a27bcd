// Reading certificate signing requests into the CSR record.
//
// Two readers, with the rules of the certificate readers (cert.h):
//
//   X.509 reader  RSA, DSA, ECDSA on P-224/256/384/521, Ed25519 and X25519
//                 keys; a key of an algorithm it does not know (ML-DSA) is
//                 accepted without a key object; an elliptic curve it does
//                 not support (SM2) is refused
//   SM2 reader    also SM2 keys and SM2 signatures
//
// ParseCertificateRequest tries the X.509 reader and falls back to the SM2
// reader. Neither checks the request's signature. Both refuse bytes after the
// request, non-DER lengths and malformed requested extensions.
//
// Everything here is a pure function of its input and may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/sigalg.h"

namespace certutil {

// A request as a reader read it. Byte fields hold exactly the input's bytes.
struct ParsedCSR {
  std::string Raw;                          // the whole DER
  std::string RawTBSCertificateRequest;     // CertificationRequestInfo
  std::string RawSubjectPublicKeyInfo;
  std::string RawSubject;
  int Version = 0;
  SignatureAlgorithm SignatureAlgo = SignatureAlgorithm::Unknown;
  PublicKeyAlgorithm PublicKeyAlgo = PublicKeyAlgorithm::Unknown;
  EvpPkeyRef PublicKey;                     // null for an algorithm the reader does not know
  std::string Signature;                    // the signature bit string's octets
  std::vector<CsrExtension> Extensions;     // the requested extensions, in order
  std::vector<std::string> DNSNames;        // of the subjectAltName extension
  std::vector<std::string> EmailAddresses;
  std::vector<std::string> IPAddresses;     // as text
  std::vector<std::string> URIs;
};

struct CertificateRequest {
  PKIXName Subject;
  std::string SANs;             // DNS names joined with ","
  std::string SHA1;             // upper-hex SHA-1 of the DER
  std::string SHA256;           // upper-hex SHA-256 of the DER
  std::string PubSHA256PIN;     // base64 SHA-256 of the SubjectPublicKeyInfo
  std::string PubAlgo;
  int PubLen = 0;
  std::string SignAlgo;
  std::string SignHash;
  bool OCSPMustStaple = false;  // an extension 1.3.6.1.5.5.7.1.24 is requested
  std::string RawBytes;         // the DER that was parsed
  std::shared_ptr<const ParsedCSR> Raw;     // X.509 reader only
  std::shared_ptr<const ParsedCSR> SM2Raw;  // SM2 reader only
  bool IsSM2 = false;
};

// JSON form, keys in field order; RawBytes, Raw and SM2Raw are not written.
void to_json(nlohmann::ordered_json& j, const CertificateRequest& req);

// Reads with the X.509 reader. A request without DNS names takes its common
// name as its one DNS name. Names: PubAlgo "RSA", "DSA", "ECDSA", "Ed25519",
// else "0"; SignAlgo/SignHash as GetSignatureNames; an ML-DSA request (key and
// signature algorithm both unknown to the reader) gets "ML-DSA", its level
// and the parameter-set name from its public key. When the X.509 reader
// refuses the bytes, the failure is logged and ParseSM2CertificateRequest's
// result is returned.
base::Result<CertificateRequest> ParseCertificateRequest(std::string_view der);

// Reads with the SM2 reader: IsSM2 true, SANs the request's DNS names alone,
// PubAlgo "RSA", "DSA", "SM2" for every elliptic-curve key, else "Unknown".
base::Result<CertificateRequest> ParseSM2CertificateRequest(std::string_view der);

}  // namespace certutil
