/*
 * Parses DER certificates into Certificate records with two readers, a strict X.509 one and an SM2
 * one. Read slices the DER with the local DER parser, loads an OpenSSL X509 and checks the
 * algorithms and extensions; BuildRecord then fills names, digests, URLs, times and usages from
 * both. Signatures are checked by CheckIssuerSignature, which serves both self-signed detection
 * and CheckSignatureFrom for a parent. ParseCertificate tries the X.509 reader and falls back to
 * SM2, and the PEM decoders take PEM blocks, bare DER, PKCS#7 bundles or base64 text.
 */
#include "pkg/helper/certutil/cert.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/asn1_text.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/sigalg.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/punycode.h"

namespace certutil {
namespace {

// The ID set on every SM2 verification context; a signature made under another ID does not verify.
constexpr std::string_view kSM2ID = "1234567812345678";

using EkuPtr = base::OsslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>;
using AiaPtr = base::OsslPtr<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>;
using CrlDpPtr = base::OsslPtr<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;

// Two upper-case hex digits per byte, high nibble first: byte 0x3a gives "3A".
std::string UpperHex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// A failed digest goes to log::Panic instead of being returned as an error.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), buf, &n, md, nullptr) != 1) {
    base::log::Panic("digest failed: {}", base::OpensslErrorText());
  }
  return std::string(reinterpret_cast<char*>(buf), n);
}

// IDNA ToUnicode without mapping or validation: each "xn--" label decoded
// from Punycode; the whole name unchanged when one label does not decode.
std::string PunycodeToUnicode(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // label runs to the next dot or to the end; an empty name or a trailing dot gives an empty
    // label, which is copied as is.
    std::string_view label = std::string_view(name).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.starts_with("xn--")) {
      auto decoded = helper::PunycodeDecode(label.substr(4));
      // One bad label returns the original name, never a partly decoded one.
      if (!decoded) return name;
      out += helper::ToUTF8(*decoded);
    } else {
      out += label;
    }
    if (dot == std::string::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// The UTF-8 text of a name attribute value of a string type; nullopt for a
// value of another type or one that does not convert.
std::optional<std::string> NameValueText(const ASN1_STRING* value) {
  switch (ASN1_STRING_type(value)) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_VISIBLESTRING:
      break;
    default:
      return std::nullopt;
  }
  return ASN1StringUTF8(value);
}

std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  // With 1 OBJ_obj2txt gives the dotted numeric form; it returns the full length needed, so n at
  // or above the buffer size means truncation and gives the empty text.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n < 0 || n >= static_cast<int>(sizeof buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parts are joined by a comma with no space.
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

base::Result<base::Time> ReadTime(const ASN1_TIME* t) {
  // tm starts zeroed; tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 below.
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return base::Fail("x509: malformed validity");
  }
  return base::Time::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The byte slices of a certificate, read from its DER.
struct Slices {
  std::string_view tbs;
  std::string_view outer_algorithm;
  std::string_view inner_algorithm;
  std::string_view issuer;
  std::string_view subject;
  std::string_view spki;
  std::string signature;
};

// Walks Certificate as SEQUENCE of tbs, algorithm and signature, and inside tbs the optional [0]
// version, serial, inner algorithm, issuer, validity, subject and key info; fields after the key
// info are not read.
base::Result<Slices> SliceCertificate(std::string_view der) {
  Slices s;
  TL_ASSIGN_OR_RETURN(der::Element cert, der::ParseOne(der));
  if (cert.tag != der::kSequence) return base::Fail("asn1: certificate is not a SEQUENCE");
  der::Reader c(cert.content);
  TL_ASSIGN_OR_RETURN(der::Element tbs, c.Next(der::kSequence));
  TL_ASSIGN_OR_RETURN(der::Element alg, c.Next(der::kSequence));
  TL_ASSIGN_OR_RETURN(der::Bits sig, c.ReadBitString());
  s.tbs = tbs.raw;
  s.outer_algorithm = alg.raw;
  s.signature = std::move(sig.bytes);

  der::Reader t(tbs.content);
  // An absent [0] version means version 1; a present one must hold 0 to 2.
  TL_ASSIGN_OR_RETURN(auto version, t.Optional(der::ContextTag(0, true)));
  if (version) {
    TL_ASSIGN_OR_RETURN(int64_t v, der::Reader(version->content).ReadInt64());
    if (v < 0 || v > 2) return base::Fail("x509: invalid version");
  }
  // The serial is skipped here but must still be an INTEGER.
  TL_RETURN_IF_ERROR(t.Next(der::kInteger));
  TL_ASSIGN_OR_RETURN(der::Element inner, t.Next(der::kSequence));
  TL_ASSIGN_OR_RETURN(der::Element issuer, t.Next(der::kSequence));
  TL_RETURN_IF_ERROR(t.Next(der::kSequence));  // validity
  TL_ASSIGN_OR_RETURN(der::Element subject, t.Next(der::kSequence));
  TL_ASSIGN_OR_RETURN(der::Element spki, t.Next(der::kSequence));
  s.inner_algorithm = inner.raw;
  s.issuer = issuer.raw;
  s.subject = subject.raw;
  s.spki = spki.raw;
  return s;
}

// nullptr when d2i fails or when bytes remain after the certificate, so trailing data is refused.
X509Ref ReadX509Object(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  X509Ref ref(x, X509_free);
  // ref already owns x, so this early return frees it.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return ref;
}

// A key of type EC also counts when its group name is SM2.
bool IsSM2Key(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return true;
  if (!EVP_PKEY_is_a(key, "EC")) return false;
  char group[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    ERR_clear_error();
    return false;
  }
  return std::string_view(group, len) == "SM2";
}

// What a certificate reader reads from the DER, before the record is built.
struct Parsed {
  CertReader reader;
  Slices slices;
  X509Ref x509;
  EvpPkeyRef key;
  PublicKeyAlgorithm key_algorithm = PublicKeyAlgorithm::Unknown;
  SignatureAlgorithm signature_algorithm = SignatureAlgorithm::Unknown;
  int version = 1;
  uint32_t flags = 0;
  int key_usage_bits = 0;
};

base::Result<Parsed> Read(CertReader reader, std::string_view der) {
  Parsed p;
  p.reader = reader;
  TL_ASSIGN_OR_WRAP(p.slices, SliceCertificate(der), "x509: malformed certificate");
  // Only the X.509 reader needs the inner and outer algorithm identifiers to be byte-identical;
  // the SM2 reader accepts a mismatch.
  if (reader == CertReader::kX509 && p.slices.inner_algorithm != p.slices.outer_algorithm) {
    return base::Fail("x509: inner and outer signature algorithm identifiers don't match");
  }
  p.x509 = ReadX509Object(der);
  if (p.x509 == nullptr) return base::Fail("x509: malformed certificate");
  TL_ASSIGN_OR_RETURN(p.key_algorithm, IdentifyPublicKeyAlgorithm(reader, p.slices.spki));
  // The SM2 reader keeps a certificate with an unknown key algorithm, just without a key.
  if (p.key_algorithm == PublicKeyAlgorithm::Unknown && reader == CertReader::kX509) {
    return base::Fail("x509: unknown public key algorithm");
  }
  if (p.key_algorithm != PublicKeyAlgorithm::Unknown) {
    // X509_get0_pubkey returns a borrowed pointer, so it is up-referenced before EvpPkeyRef takes
    // its own reference.
    EVP_PKEY* key = X509_get0_pubkey(p.x509.get());
    if (key == nullptr) return base::Fail("x509: invalid public key: " + base::OpensslErrorText());
    EVP_PKEY_up_ref(key);
    p.key = EvpPkeyRef(key, EVP_PKEY_free);
  }
  p.signature_algorithm = IdentifySignatureAlgorithm(reader, p.slices.outer_algorithm);
  // X509_get_version is 0-based, so +1 gives 1 to 3.
  p.version = static_cast<int>(X509_get_version(p.x509.get())) + 1;
  p.flags = X509_get_extension_flags(p.x509.get());
  // EXFLAG_INVALID is set when OpenSSL could not decode the extensions.
  if (p.flags & EXFLAG_INVALID) {
    ERR_clear_error();
    return base::Fail("x509: invalid certificate extensions");
  }
  p.key_usage_bits = KeyUsageBitsFromOpenSSL(X509_get_key_usage(p.x509.get()));
  return p;
}

// nullptr for algorithms without a digest here, such as PureEd25519, for which
// EVP_DigestVerifyInit takes no digest.
const EVP_MD* SignatureDigest(SignatureAlgorithm a) {
  using SA = SignatureAlgorithm;
  switch (a) {
    case SA::SHA1WithRSA: case SA::DSAWithSHA1: case SA::ECDSAWithSHA1: case SA::SM2WithSHA1: return EVP_sha1();
    case SA::SHA256WithRSA: case SA::SHA256WithRSAPSS: case SA::DSAWithSHA256: case SA::ECDSAWithSHA256:
    case SA::SM2WithSHA256: return EVP_sha256();
    case SA::SHA384WithRSA: case SA::SHA384WithRSAPSS: case SA::ECDSAWithSHA384: return EVP_sha384();
    case SA::SHA512WithRSA: case SA::SHA512WithRSAPSS: case SA::ECDSAWithSHA512: return EVP_sha512();
    case SA::SM2WithSM3: return EVP_sm3();
    default: return nullptr;
  }
}

// The key kind a signature algorithm needs: "RSA", "DSA", "EC" (NIST),
// "SM2" or "ED25519"; empty for algorithms that are never verified.
std::string_view SignatureKeyKind(SignatureAlgorithm a) {
  using SA = SignatureAlgorithm;
  switch (a) {
    case SA::SHA1WithRSA: case SA::SHA256WithRSA: case SA::SHA384WithRSA: case SA::SHA512WithRSA:
    case SA::SHA256WithRSAPSS: case SA::SHA384WithRSAPSS: case SA::SHA512WithRSAPSS: return "RSA";
    case SA::DSAWithSHA1: case SA::DSAWithSHA256: return "DSA";
    case SA::ECDSAWithSHA1: case SA::ECDSAWithSHA256: case SA::ECDSAWithSHA384: case SA::ECDSAWithSHA512: return "EC";
    case SA::SM2WithSM3: case SA::SM2WithSHA1: case SA::SM2WithSHA256: return "SM2";
    case SA::PureEd25519: return "ED25519";
    default: return "";
  }
}

bool IsPSS(SignatureAlgorithm a) {
  return a == SignatureAlgorithm::SHA256WithRSAPSS || a == SignatureAlgorithm::SHA384WithRSAPSS ||
         a == SignatureAlgorithm::SHA512WithRSAPSS;
}

bool IsSHA1(SignatureAlgorithm a) {
  using SA = SignatureAlgorithm;
  return a == SA::SHA1WithRSA || a == SA::DSAWithSHA1 || a == SA::ECDSAWithSHA1 || a == SA::SM2WithSHA1;
}

// Checks signature over data with key under the signature algorithm.
base::Status VerifySignature(SignatureAlgorithm a, EVP_PKEY* key, std::string_view data,
                             std::string_view signature) {
  // An algorithm with no key kind fails as unsupported before the key is examined.
  std::string_view kind = SignatureKeyKind(a);
  if (kind.empty()) return base::Fail(ErrUnsupportedAlgorithm);
  bool sm2_key = IsSM2Key(key);
  // EC needs an EC key that is not SM2, SM2 needs an SM2 key, and every other kind is checked by
  // EVP_PKEY_is_a with the kind as name, for example "RSA".
  bool kind_matches = kind == "SM2" ? sm2_key : kind == "EC" ? (EVP_PKEY_is_a(key, "EC") && !sm2_key)
                                                               : EVP_PKEY_is_a(key, std::string(kind).c_str());
  if (!kind_matches) return base::Fail(ErrUnsupportedAlgorithm);

  const EVP_MD* md = SignatureDigest(a);
  // SM2 signs with SM3 and the SM2 ID only; under SM2 with SHA-1 or SHA-256
  // the message signed is the SHA digest of the data (as the request and
  // test-certificate builders sign).
  std::string prehashed;
  // For SM2WithSHA256 the data becomes its 32-byte SHA-256 digest, which is then verified under
  // SM3.
  if (kind == "SM2" && a != SignatureAlgorithm::SM2WithSM3) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &n, md, nullptr) != 1) return base::Fail(ErrInvalidSignature);
    prehashed.assign(reinterpret_cast<char*>(digest), n);
    data = prehashed;
    md = EVP_sm3();
  }
  base::EvpPkeyCtxPtr sm2_ctx;  // outlives md_ctx, which borrows it
  base::EvpMdCtxPtr md_ctx(EVP_MD_CTX_new());
  if (md_ctx == nullptr) return base::Fail("x509: " + base::OpensslErrorText());
  EVP_PKEY_CTX* pctx = nullptr;
  // For SM2 a key context carrying the ID is attached to md_ctx first, so EVP_DigestVerifyInit
  // uses it instead of creating its own.
  if (kind == "SM2") {
    sm2_ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (sm2_ctx == nullptr || EVP_PKEY_CTX_set1_id(sm2_ctx.get(), kSM2ID.data(), kSM2ID.size()) != 1) {
      return base::Fail("x509: SM2 verification set-up: " + base::OpensslErrorText());
    }
    EVP_MD_CTX_set_pkey_ctx(md_ctx.get(), sm2_ctx.get());
  }
  bool ok = EVP_DigestVerifyInit(md_ctx.get(), &pctx, md, nullptr, key) == 1;
  // PSS parameters are fixed: salt length equal to the digest length and MGF1 with the same
  // digest.
  if (ok && IsPSS(a)) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) == 1;
  }
  ok = ok && EVP_DigestVerify(md_ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                              data.size()) == 1;
  // The error queue is cleared on success and failure alike; every verification failure maps to
  // ErrInvalidSignature.
  ERR_clear_error();
  if (!ok) return base::Fail(ErrInvalidSignature);
  return {};
}

// What the issuer rules look at in a parent certificate.
struct IssuerFacts {
  int version = 0;
  uint32_t flags = 0;
  int key_usage_bits = 0;
  EVP_PKEY* key = nullptr;
};

// Checks that the issuer's key made signature over tbs under the issuer
// rules of RFC 5280: a version-3 issuer must carry basic constraints, basic
// constraints must have the CA flag, a key-usage extension must allow
// certificate signing; MD2 and MD5 are refused, and SHA-1 by the X.509 reader.
base::Status CheckIssuerSignature(CertReader reader, const IssuerFacts& issuer, SignatureAlgorithm a,
                                  std::string_view tbs, std::string_view signature) {
  // A version-3 issuer without basic constraints fails, and so does one with them but no CA flag;
  // a version-1 issuer without the extension passes this check.
  bool has_constraints = issuer.flags & EXFLAG_BCONS;
  if ((issuer.version == 3 && !has_constraints) || (has_constraints && !(issuer.flags & EXFLAG_CA)) ||
      (issuer.key_usage_bits != 0 && !(issuer.key_usage_bits & static_cast<int>(KeyUsage::CertSign)))) {
    return base::Fail(ErrConstraintViolation);
  }
  // The constraint rules are checked before the key and the algorithm, so a non-CA issuer fails
  // with ErrConstraintViolation even without a key.
  if (issuer.key == nullptr) return base::Fail(ErrUnsupportedAlgorithm);
  if (a == SignatureAlgorithm::MD2WithRSA || a == SignatureAlgorithm::MD5WithRSA ||
      (reader == CertReader::kX509 && IsSHA1(a))) {
    return base::Fail(ErrInsecureAlgorithm);
  }
  return VerifySignature(a, issuer.key, tbs, signature);
}

// A certificate counts as self-signed when it passes the issuer rules as its own parent, so a
// version-3 self-signed certificate without the CA flag is not a root here.
bool IsSelfSigned(const Parsed& p) {
  IssuerFacts self{p.version, p.flags, p.key_usage_bits, p.key.get()};
  return CheckIssuerSignature(p.reader, self, p.signature_algorithm, p.slices.tbs, p.slices.signature).has_value();
}

// The extension's decoded value, or nullptr when absent.
template <typename T>
T* Extension(const X509* x, int nid) {
  // nullptr also when the extension does not decode; the caller owns the result, which callers
  // here wrap in an OsslPtr.
  return static_cast<T*>(X509_get_ext_d2i(x, nid, nullptr, nullptr));
}

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> email;
  std::vector<std::string> ip;
};

base::Result<AltNames> ReadAltNames(const X509* x) {
  AltNames out;
  // Only DNS, email and IP entries are taken, in extension order; one malformed entry fails the
  // whole record.
  base::GeneralNamesPtr names(Extension<GENERAL_NAMES>(x, NID_subject_alt_name));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type == GEN_DNS) {
      TL_ASSIGN_OR_RETURN(std::string v, IA5Text(ASN1Bytes(n->d.dNSName), "SAN dNSName"));
      out.dns.push_back(std::move(v));
    } else if (n->type == GEN_EMAIL) {
      TL_ASSIGN_OR_RETURN(std::string v, IA5Text(ASN1Bytes(n->d.rfc822Name), "SAN rfc822Name"));
      out.email.push_back(std::move(v));
    } else if (n->type == GEN_IPADD) {
      TL_ASSIGN_OR_RETURN(std::string v, IPText(ASN1Bytes(n->d.iPAddress)));
      out.ip.push_back(std::move(v));
    }
  }
  return out;
}

// The first URI of the access method in the Authority Information Access
// extension, else empty.
base::Result<std::string> FirstAccessURL(const AUTHORITY_INFO_ACCESS* aia, int method) {
  for (int i = 0; aia != nullptr && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    // Only URI locations count, and the first matching entry ends the search even when its URL is
    // rejected.
    if (OBJ_obj2nid(ad->method) == method && ad->location->type == GEN_URI) {
      return IA5Text(ASN1Bytes(ad->location->d.uniformResourceIdentifier), "authority information access URL");
    }
  }
  return std::string();
}

base::Result<std::string> FirstCRLURL(const X509* x) {
  CrlDpPtr points(Extension<CRL_DIST_POINTS>(x, NID_crl_distribution_points));
  for (int i = 0; points != nullptr && i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points.get(), i);
    // Type 0 is a full name; relative names are skipped.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, j);
      if (n->type == GEN_URI) return IA5Text(ASN1Bytes(n->d.uniformResourceIdentifier), "CRL distribution point URL");
    }
  }
  return std::string();
}

std::vector<std::string> ExtKeyUsageOIDsOf(const X509* x) {
  std::vector<std::string> oids;
  EkuPtr eku(Extension<EXTENDED_KEY_USAGE>(x, NID_ext_key_usage));
  for (int i = 0; eku != nullptr && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    // An OID too long for OidText's buffer adds an empty string.
    oids.push_back(OidText(sk_ASN1_OBJECT_value(eku.get(), i)));
  }
  return oids;
}

base::Result<std::string> SerialText(const X509* x) {
  // Decimal text, so serial 0xff gives "255"; a negative serial keeps its sign.
  base::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  if (bn == nullptr) return base::Fail("x509: malformed serial number");
  char* dec = BN_bn2dec(bn.get());
  if (dec == nullptr) return base::Fail("x509: malformed serial number");
  std::string out(dec);
  OPENSSL_free(dec);
  return out;
}

base::Result<Certificate> BuildRecord(const Parsed& p, std::string_view der) {
  X509* x = p.x509.get();
  Certificate c;
  CertRaw& raw = c.Raw;
  // raw keeps owned copies, since the slices point into der.
  raw.Raw = std::string(der);
  raw.RawTBSCertificate = std::string(p.slices.tbs);
  raw.RawSubjectPublicKeyInfo = std::string(p.slices.spki);
  raw.RawSubject = std::string(p.slices.subject);
  raw.RawIssuer = std::string(p.slices.issuer);
  raw.Signature = p.slices.signature;
  raw.PublicKey = p.key;
  raw.SubjectKeyID = std::string(ASN1Bytes(X509_get0_subject_key_id(x)));
  raw.AuthorityKeyID = std::string(ASN1Bytes(X509_get0_authority_key_id(x)));
  (p.reader == CertReader::kX509 ? raw.X509 : raw.SM2) = p.x509;

  c.Subject = GetPKIXName(X509_get_subject_name(x));
  c.Issuer = GetPKIXName(X509_get_issuer_name(x));
  c.SubjectKeyID = helper::HashString(raw.SubjectKeyID);
  c.AuthorityKeyID = helper::HashString(raw.AuthorityKeyID);
  c.PubKeySHA1 = helper::HashString(raw.RawSubjectPublicKeyInfo);
  c.IssuerHash = helper::HashString(raw.RawIssuer);
  c.SHA1 = helper::HashString(raw.Raw);
  std::string sha256 = Digest(EVP_sha256(), raw.Raw);
  // The SHA-256 of the whole DER as upper-case hex, 64 characters.
  c.SHA256 = UpperHex(reinterpret_cast<const unsigned char*>(sha256.data()), sha256.size());
  c.PubSHA256PIN = GetPIN(raw.RawSubjectPublicKeyInfo);

  TL_ASSIGN_OR_RETURN(AltNames alt, ReadAltNames(x));
  // Only DNS names go into SANs; emails and IPs are moved into Subject, and only by the X.509
  // reader.
  c.SANs = Join(alt.dns);
  // Both access lookups share one decoded extension.
  AiaPtr aia(Extension<AUTHORITY_INFO_ACCESS>(x, NID_info_access));
  TL_ASSIGN_OR_RETURN(c.IssuerCertURL, FirstAccessURL(aia.get(), NID_ad_ca_issuers));
  TL_ASSIGN_OR_RETURN(c.OCSPURL, FirstAccessURL(aia.get(), NID_ad_OCSP));
  TL_ASSIGN_OR_RETURN(c.CRL, FirstCRLURL(x));
  TL_ASSIGN_OR_RETURN(c.SerialNumber, SerialText(x));
  TL_ASSIGN_OR_RETURN(c.NotBefore, ReadTime(X509_get0_notBefore(x)));
  TL_ASSIGN_OR_RETURN(c.NotAfter, ReadTime(X509_get0_notAfter(x)));

  c.PubAlgo = std::string(PublicKeyAlgoName(p.reader, p.key_algorithm));
  c.PubLen = GetPublicKeyStrength(p.key.get());
  SignatureNames names = GetSignatureNames(p.reader, p.signature_algorithm);
  c.SignAlgo = std::string(names.algo);
  c.SignHash = std::string(names.hash);

  ExtKeyUsageOIDs eku = SplitExtKeyUsage(p.reader, ExtKeyUsageOIDsOf(x));
  if (p.reader == CertReader::kX509) {
    c.KeyUsages = GetX509KeyUsage(p.key_usage_bits);
    c.ExtKeyUsages = GetX509ExtKeyUsage(eku.recognised, eku.unknown);
  } else {
    c.KeyUsages = GetSM2KeyUsage(p.key_usage_bits);
    c.ExtKeyUsages = GetSM2ExtKeyUsage(eku.recognised, eku.unknown);
  }
  c.Usage = GetCertUsageType(c.ExtKeyUsages);

  c.IsCA = p.flags & EXFLAG_CA;
  c.IsSM2 = p.reader == CertReader::kSM2;
  // Run last, once the record is complete, because it needs the whole Parsed value.
  c.IsRoot = IsSelfSigned(p);
  if (p.reader == CertReader::kX509) {
    // A non-empty email list replaces any email address taken from the subject name.
    if (!alt.email.empty()) c.Subject.Email = Join(alt.email);
    if (!alt.ip.empty()) c.Subject.IP = Join(alt.ip);
  }
  return c;
}

base::Result<Certificate> ParseWith(CertReader reader, std::string_view der) {
  TL_ASSIGN_OR_RETURN(Parsed p, Read(reader, der));
  return BuildRecord(p, der);
}

// The reader's certificate object, after all the checks a record gets.
base::Result<X509Ref> ReadObject(CertReader reader, std::string_view der) {
  // The object is returned only after the full record is built, so a certificate whose record
  // fails is refused too.
  TL_ASSIGN_OR_RETURN(Certificate c, ParseWith(reader, der));
  return reader == CertReader::kX509 ? c.Raw.X509 : c.Raw.SM2;
}

// The certificates of a PKCS#7 SignedData bundle, each of which the X.509
// reader must accept; nullopt when the bytes are no such bundle.
std::optional<std::vector<X509Ref>> ReadPKCS7Certificates(std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  base::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &in, static_cast<long>(bytes.size())));
  // Only SignedData content yields certificates; any other PKCS#7 type counts as no bundle.
  if (p7 == nullptr || !PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::vector<X509Ref> out;
  STACK_OF(X509)* certs = p7->d.sign->cert;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    // Each embedded certificate is re-encoded and checked by the X.509 reader; one rejected
    // certificate drops the whole bundle.
    int n = i2d_X509(sk_X509_value(certs, i), &der);
    if (n <= 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    std::string encoded(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    auto cert = ReadObject(CertReader::kX509, encoded);
    if (!cert) return std::nullopt;
    out.push_back(std::move(*cert));
  }
  return out;
}

bool StartsWithPEM(std::string_view bytes) { return bytes.size() >= 10 && bytes.starts_with("-----BEGIN"); }

// Concatenated DER certificates read by the SM2 reader.
base::Result<std::vector<X509Ref>> ReadSM2Certificates(std::string_view bytes) {
  std::vector<X509Ref> out;
  der::Reader r(bytes);
  // Elements are read one after another until the input is used up; any element the SM2 reader
  // rejects fails the whole call.
  while (!r.empty()) {
    TL_ASSIGN_OR_WRAP(der::Element e, r.Next(), "x509: malformed certificate");
    TL_ASSIGN_OR_RETURN(X509Ref cert, ReadObject(CertReader::kSM2, e.raw));
    out.push_back(std::move(cert));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PKIXName& n) {
  // Keys come out in this order, and every field is written, empty strings included.
  j = nlohmann::ordered_json::object();
  j["common_name"] = n.CommonName;
  j["country"] = n.Country;
  j["organization"] = n.Organization;
  j["organizational_unit"] = n.OrganizationalUnit;
  j["locality"] = n.Locality;
  j["province"] = n.Province;
  j["street_address"] = n.StreetAddress;
  j["postal_code"] = n.PostalCode;
  j["serial_number"] = n.SerialNumber;
  j["email"] = n.Email;
  j["ip"] = n.IP;
}

void to_json(nlohmann::ordered_json& j, const Certificate& c) {
  j = nlohmann::ordered_json::object();
  j["subject"] = c.Subject;
  j["sans"] = c.SANs;
  j["issuer"] = c.Issuer;
  j["issuer_hash"] = c.IssuerHash;
  j["issuer_cert_url"] = c.IssuerCertURL;
  j["crl"] = c.CRL;
  j["ocsp_url"] = c.OCSPURL;
  j["brand_name"] = c.BrandName;
  j["serial_number"] = c.SerialNumber;
  j["sha1"] = c.SHA1;
  j["sha256"] = c.SHA256;
  j["pub_sha256_pin"] = c.PubSHA256PIN;
  j["pub_key_sha1"] = c.PubKeySHA1;
  // Times are written as RFC 3339 text.
  j["not_after"] = base::FormatRFC3339(c.NotAfter);
  j["not_before"] = base::FormatRFC3339(c.NotBefore);
  j["pub_algo"] = c.PubAlgo;
  j["pub_len"] = c.PubLen;
  j["sign_algo"] = c.SignAlgo;
  j["sign_hash"] = c.SignHash;
  j["key_usages"] = nlohmann::ordered_json::array();
  for (KeyUsage u : c.KeyUsages) j["key_usages"].push_back(static_cast<int>(u));
  j["ext_key_usages"] = nlohmann::ordered_json::array();
  for (ExtKeyUsage u : c.ExtKeyUsages) j["ext_key_usages"].push_back(static_cast<int>(u));
  j["usage"] = c.Usage.Int();
  j["is_ca"] = c.IsCA;
  j["is_sm2"] = c.IsSM2;
  j["is_root"] = c.IsRoot;
  j["is_test"] = c.IsTest;
  j["is_limit"] = c.IsLimit;
}

base::Status CheckSignatureFrom(const Certificate& child, const Certificate& parent) {
  // The child's IsSM2 picks the reader, while the parent's object may come from either reader; the
  // child is sliced again from its Raw bytes.
  CertReader reader = child.IsSM2 ? CertReader::kSM2 : CertReader::kX509;
  X509* parent_x509 = (parent.Raw.X509 ? parent.Raw.X509 : parent.Raw.SM2).get();
  if (parent_x509 == nullptr) return base::Fail(ErrUnsupportedAlgorithm);
  TL_ASSIGN_OR_WRAP(Slices slices, SliceCertificate(child.Raw.Raw), "x509: malformed certificate");
  IssuerFacts issuer{static_cast<int>(X509_get_version(parent_x509)) + 1, X509_get_extension_flags(parent_x509),
                     KeyUsageBitsFromOpenSSL(X509_get_key_usage(parent_x509)), parent.Raw.PublicKey.get()};
  return CheckIssuerSignature(reader, issuer, IdentifySignatureAlgorithm(reader, slices.outer_algorithm),
                              slices.tbs, slices.signature);
}

base::Result<Certificate> ParseCertificate(std::string_view der) {
  // Any X.509 failure falls back to the SM2 reader, and when both fail the SM2 error is returned.
  auto cert = ParseWith(CertReader::kX509, der);
  if (cert) return cert;
  return ParseSM2Certificate(der);
}

base::Result<Certificate> ParseSM2Certificate(std::string_view der) { return ParseWith(CertReader::kSM2, der); }

PKIXName GetPKIXName(const X509_NAME* name) {
  PKIXName out;
  if (name == nullptr) return out;
  // The list attributes keep their first value, even an empty one.
  bool seen[7] = {};
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::optional<std::string> text = NameValueText(X509_NAME_ENTRY_get_data(entry));
    // Values that are not of a string type are skipped entirely.
    if (!text) continue;
    std::string oid = OidText(X509_NAME_ENTRY_get_object(entry));
    auto set_first = [&](int slot, std::string& field) {
      if (!seen[slot]) field = *text;
      seen[slot] = true;
    };
    if (oid == "2.5.4.3") {
      out.CommonName = *text;
    } else if (oid == "2.5.4.5") {
      out.SerialNumber = *text;
    } else if (oid == "2.5.4.6") {
      set_first(0, out.Country);
    } else if (oid == "2.5.4.10") {
      set_first(1, out.Organization);
    } else if (oid == "2.5.4.11") {
      set_first(2, out.OrganizationalUnit);
    } else if (oid == "2.5.4.7") {
      set_first(3, out.Locality);
    } else if (oid == "2.5.4.8") {
      set_first(4, out.Province);
    } else if (oid == "2.5.4.9") {
      set_first(5, out.StreetAddress);
    } else if (oid == "2.5.4.17") {
      set_first(6, out.PostalCode);
    } else if (oid == OIDEmailAddress) {
      out.Email = *text;
    }
  }
  // Punycode labels are decoded only in the common name, after every entry has been read.
  out.CommonName = PunycodeToUnicode(out.CommonName);
  return out;
}

// Base64 of the SHA-256 over the DER key info: 32 bytes give 44 characters.
std::string GetPIN(std::string_view spki) { return pem::Base64Encode(Digest(EVP_sha256(), spki)); }

int GetPublicKeyStrength(const EVP_PKEY* key) {
  if (key == nullptr) return 0;
  if (EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "RSA-PSS") || EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_is_a(key, "SM2")) {
    // The size in bits: the modulus for RSA, the curve size for EC and SM2.
    return EVP_PKEY_get_bits(key);
  }
  if (EVP_PKEY_is_a(key, "DSA")) {
    BIGNUM* y = nullptr;
    // For DSA the bit length of the public value y is reported, which can fall below the nominal
    // size when y has leading zero bits.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y) != 1) {
      ERR_clear_error();
      return 0;
    }
    base::BignumPtr owned(y);
    return BN_num_bits(y);
  }
  return 0;
}

// Tries one DER certificate, then a PKCS#7 bundle, then base64 text of one DER certificate; any
// other input gives an empty list, not an error.
std::vector<X509Ref> ParseCertBytes(std::string_view bytes) {
  if (auto cert = ReadObject(CertReader::kX509, bytes)) return {*cert};
  if (auto certs = ReadPKCS7Certificates(bytes)) return std::move(*certs);
  auto decoded = pem::Base64Decode(bytes);
  if (!decoded) return {};
  if (auto cert = ReadObject(CertReader::kX509, *decoded)) return {*cert};
  return {};
}

std::vector<X509Ref> DecodeCertPEM(std::string_view bytes) {
  if (!StartsWithPEM(bytes)) return ParseCertBytes(bytes);
  std::vector<X509Ref> out;
  // Blocks of other types such as keys are skipped; the loop ends when pem::Decode finds no
  // further block.
  while (auto decoded = pem::Decode(bytes)) {
    if (decoded->block.type == "CERTIFICATE") {
      for (auto& cert : ParseCertBytes(decoded->block.bytes)) out.push_back(std::move(cert));
    }
    bytes = decoded->rest;
  }
  return out;
}

base::Result<std::vector<X509Ref>> DecodeSM2CertPEM(std::string_view bytes) {
  if (!StartsWithPEM(bytes)) return ReadSM2Certificates(bytes);
  std::vector<X509Ref> out;
  while (auto decoded = pem::Decode(bytes)) {
    if (decoded->block.type == "CERTIFICATE") {
      auto certs = ReadSM2Certificates(decoded->block.bytes);
      // Unlike DecodeCertPEM, one bad certificate block fails the whole decode instead of being
      // skipped.
      if (!certs) {
        base::log::Debug("parseSM2CertBytes err = {}", certs.error().message());
        return base::Fail(certs.error());
      }
      for (auto& cert : *certs) out.push_back(std::move(cert));
    }
    bytes = decoded->rest;
  }
  return out;
}

}  // namespace certutil
