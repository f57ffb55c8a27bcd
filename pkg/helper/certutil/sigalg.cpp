/*
 * Maps DER AlgorithmIdentifier and SubjectPublicKeyInfo values to signature and public-key enums,
 * and to the names recorded for them; results depend on which certificate reader asks. Signature
 * lookup reads the OID and sends RSA-PSS to a parameter parser. Any other OID is searched in
 * kSignatures and then filtered by what the reader recognises. Naming searches the same table by
 * enum. Public-key identification compares OIDs directly and checks elliptic curves against a
 * per-reader list.
 */
#include "pkg/helper/certutil/sigalg.h"

#include <array>

#include "pkg/helper/certutil/der.h"

namespace certutil {
namespace {

using SA = SignatureAlgorithm;

constexpr std::string_view kOidRSAPSS = "1.2.840.113549.1.1.10";
constexpr std::string_view kOidMGF1 = "1.2.840.113549.1.1.8";
constexpr std::string_view kOidSM2Curve = "1.2.156.10197.1.301";

struct SignatureInfo {
  SA algorithm;
  std::string_view oid;
  std::string_view algo;
  std::string_view hash;
};

// Identifier and names of each signature algorithm; PSS is looked up by its
// parameters, not by this table's identifier.
constexpr std::array<SignatureInfo, 20> kSignatures = {{
    {SA::MD2WithRSA, "1.2.840.113549.1.1.2", "RSA", "MD2"},
    {SA::MD5WithRSA, "1.2.840.113549.1.1.4", "RSA", "MD5"},
    {SA::SHA1WithRSA, "1.2.840.113549.1.1.5", "RSA", "SHA1"},
    {SA::SHA1WithRSA, "1.3.14.3.2.29", "RSA", "SHA1"},
    {SA::SHA256WithRSA, "1.2.840.113549.1.1.11", "RSA", "SHA256"},
    {SA::SHA384WithRSA, "1.2.840.113549.1.1.12", "RSA", "SHA384"},
    {SA::SHA512WithRSA, "1.2.840.113549.1.1.13", "RSA", "SHA512"},
    {SA::SHA256WithRSAPSS, "", "RSA", "SHA256"},
    {SA::SHA384WithRSAPSS, "", "RSA", "SHA384"},
    {SA::SHA512WithRSAPSS, "", "RSA", "SHA512"},
    {SA::DSAWithSHA1, "1.2.840.10040.4.3", "DSA", "SHA1"},
    {SA::DSAWithSHA256, "2.16.840.1.101.3.4.3.2", "DSA", "SHA256"},
    {SA::ECDSAWithSHA1, "1.2.840.10045.4.1", "ECDSA", "SHA1"},
    {SA::ECDSAWithSHA256, "1.2.840.10045.4.3.2", "ECDSA", "SHA256"},
    {SA::ECDSAWithSHA384, "1.2.840.10045.4.3.3", "ECDSA", "SHA384"},
    {SA::ECDSAWithSHA512, "1.2.840.10045.4.3.4", "ECDSA", "SHA512"},
    {SA::PureEd25519, "1.3.101.112", "Unknown", "Unknown"},
    {SA::SM2WithSM3, "1.2.156.10197.1.501", "SM2", "SM3"},
    {SA::SM2WithSHA1, "1.2.156.10197.1.502", "SM2", "SHA1"},
    {SA::SM2WithSHA256, "1.2.156.10197.1.503", "SM2", "SHA256"},
}};

bool IsSM2Signature(SA a) { return a == SA::SM2WithSM3 || a == SA::SM2WithSHA1 || a == SA::SM2WithSHA256; }

// Unknown passes for both readers, so GetSignatureNames still reaches its table search and falls
// back to Unknown/Unknown.
bool Recognises(CertReader reader, SA a) {
  if (reader == CertReader::kX509) return !IsSM2Signature(a);
  return a != SA::PureEd25519;
}

// An AlgorithmIdentifier's parameters are absent or NULL.
bool NoParams(der::Reader& params) { return params.empty() || (params.Peek(der::kNull) && params.ReadNull() && params.empty()); }

// The hash algorithm identifier of PSS parameters: "OID" with absent or NULL
// parameters, or an error.
base::Result<std::string> ReadHashAlgorithm(der::Reader& r) {
  // Entering consumes the whole hash SEQUENCE from r, so the caller's reader moves on to the next
  // field.
  TL_ASSIGN_OR_RETURN(der::Reader alg, r.Enter());
  TL_ASSIGN_OR_RETURN(std::string oid, alg.ReadOid());
  // Anything after the OID other than a single NULL, or anything after that NULL, is rejected.
  if (!NoParams(alg)) return base::Fail("hash parameters");
  return oid;
}

SA IdentifyPSS(der::Reader& params) {
  // Fields [0], [1] and [2] must all be present here, while the trailer [3] is optional and
  // defaults to 1; any parse failure inside the lambda becomes Unknown rather than an error.
  auto parse = [&]() -> base::Result<SA> {
    TL_ASSIGN_OR_RETURN(der::Reader seq, params.Enter());
    TL_ASSIGN_OR_RETURN(der::Reader hash_tag, seq.Enter(der::ContextTag(0, true)));
    TL_ASSIGN_OR_RETURN(std::string hash, ReadHashAlgorithm(hash_tag));
    TL_ASSIGN_OR_RETURN(der::Reader mgf_tag, seq.Enter(der::ContextTag(1, true)));
    TL_ASSIGN_OR_RETURN(der::Reader mgf, mgf_tag.Enter());
    TL_ASSIGN_OR_RETURN(std::string mgf_oid, mgf.ReadOid());
    // The MGF's own parameter is the hash identifier that follows the MGF1 OID inside the same
    // SEQUENCE.
    TL_ASSIGN_OR_RETURN(std::string mgf_hash, ReadHashAlgorithm(mgf));
    TL_ASSIGN_OR_RETURN(der::Reader salt_tag, seq.Enter(der::ContextTag(2, true)));
    TL_ASSIGN_OR_RETURN(int64_t salt, salt_tag.ReadInt64());
    int64_t trailer = 1;
    if (seq.Peek(der::ContextTag(3, true))) {
      TL_ASSIGN_OR_RETURN(der::Reader trailer_tag, seq.Enter(der::ContextTag(3, true)));
      TL_ASSIGN_OR_RETURN(trailer, trailer_tag.ReadInt64());
    }
    // Example: hash 2.16.840.1.101.3.4.2.1, MGF1 over the same hash, salt 32 and no trailer gives
    // SHA256WithRSAPSS; the same with salt 20, or with MGF1 over another hash, gives Unknown.
    if (mgf_oid != kOidMGF1 || mgf_hash != hash || trailer != 1) return SA::Unknown;
    if (hash == "2.16.840.1.101.3.4.2.1" && salt == 32) return SA::SHA256WithRSAPSS;
    if (hash == "2.16.840.1.101.3.4.2.2" && salt == 48) return SA::SHA384WithRSAPSS;
    if (hash == "2.16.840.1.101.3.4.2.3" && salt == 64) return SA::SHA512WithRSAPSS;
    return SA::Unknown;
  };
  auto result = parse();
  return result ? *result : SA::Unknown;
}

}  // namespace

SignatureAlgorithm IdentifySignatureAlgorithm(CertReader reader, std::string_view algorithm_identifier) {
  // Only the outer SEQUENCE and its first OID are read; for non-PSS algorithms the parameters
  // after the OID are not examined.
  auto seq = der::Reader(algorithm_identifier).Enter();
  if (!seq) return SA::Unknown;
  auto oid = seq->ReadOid();
  if (!oid) return SA::Unknown;
  if (*oid == kOidRSAPSS) return IdentifyPSS(*seq);
  for (const auto& info : kSignatures) {
    // Both SHA1WithRSA rows are reachable by OID, so either identifier yields it; a matching row
    // that the reader does not recognise ends the search with Unknown.
    if (info.oid == *oid) return Recognises(reader, info.algorithm) ? info.algorithm : SA::Unknown;
  }
  return SA::Unknown;
}

SignatureNames GetSignatureNames(CertReader reader, SignatureAlgorithm algorithm) {
  if (!Recognises(reader, algorithm)) return {"Unknown", "Unknown"};
  // Without this case the table would name MD2 with RSA as RSA/MD2 for the SM2 reader.
  if (reader == CertReader::kSM2 && algorithm == SA::MD2WithRSA) return {"Unknown", "MD2"};
  for (const auto& info : kSignatures) {
    if (info.algorithm == algorithm) return {info.algo, info.hash};
  }
  return {"Unknown", "Unknown"};
}

base::Result<PublicKeyAlgorithm> IdentifyPublicKeyAlgorithm(CertReader reader, std::string_view spki) {
  TL_ASSIGN_OR_RETURN(der::Reader seq, der::Reader(spki).Enter());
  TL_ASSIGN_OR_RETURN(der::Reader alg, seq.Enter());
  TL_ASSIGN_OR_RETURN(std::string oid, alg.ReadOid());
  if (oid == "1.2.840.113549.1.1.1") return PublicKeyAlgorithm::RSA;
  if (oid == "1.2.840.10040.4.1") return PublicKeyAlgorithm::DSA;
  if (oid == "1.2.840.10045.2.1") {
    // The curve must follow as a named-curve OID; any other parameter form is an error rather than
    // Unknown.
    auto curve = alg.ReadOid();
    if (!curve) return base::Fail("x509: invalid ECDSA parameters");
    bool nist = *curve == "1.3.132.0.33" || *curve == "1.2.840.10045.3.1.7" || *curve == "1.3.132.0.34" ||
                *curve == "1.3.132.0.35";
    // The SM2 curve counts only for the SM2 reader; on the X.509 reader it falls through to the
    // unsupported-curve error.
    if (nist || (reader == CertReader::kSM2 && *curve == kOidSM2Curve)) return PublicKeyAlgorithm::ECDSA;
    return base::Fail("x509: unsupported elliptic curve");
  }
  // Edwards and X25519 keys are known only to the X.509 reader; the SM2 reader returns Unknown for
  // them without error, as for any other OID. The key bits are never parsed.
  if (reader == CertReader::kX509) {
    if (oid == "1.3.101.112") return PublicKeyAlgorithm::Ed25519;
    if (oid == "1.3.101.110") return PublicKeyAlgorithm::X25519;
  }
  return PublicKeyAlgorithm::Unknown;
}

std::string_view PublicKeyAlgoName(CertReader reader, PublicKeyAlgorithm algorithm) {
  switch (algorithm) {
    case PublicKeyAlgorithm::RSA: return "RSA";
    case PublicKeyAlgorithm::DSA: return "DSA";
    case PublicKeyAlgorithm::ECDSA: return reader == CertReader::kX509 ? "ECDSA" : "SM2";
    case PublicKeyAlgorithm::Ed25519:
      if (reader == CertReader::kX509) return "Ed25519";
      break;
    default: break;
  }
  // Ed25519 with the SM2 reader breaks out of the switch and lands here, as do X25519 and Unknown:
  // "0" for the X.509 reader, "Unknown" for the SM2 reader.
  return reader == CertReader::kX509 ? "0" : "Unknown";
}

}  // namespace certutil
