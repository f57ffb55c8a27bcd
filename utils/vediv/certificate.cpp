/*
 * Wraps an OpenSSL X509 certificate in a Certificate record and answers questions about it.
 * ParseCertificate decodes DER and picks the plain or the SM2 form from the public key's kind.
 * Trans then fills the record once with hashes, names, key and signature algorithms, validity, key
 * identifiers and subject alternative names. CheckSignatureFrom compares issuer and subject names,
 * then runs LibraryCheck, which applies the issuer rules and verifies the signature with OpenSSL;
 * SM2 signatures are checked over the raw TBSCertificate. The record shares ownership of the X509
 * through cert_, which later accessors read extensions from. Helpers clear the OpenSSL error queue
 * after lookups so their errors do not show up in later error text.
 */
#include "utils/vediv/certificate.h"

#include <arpa/inet.h>
#include <libpsl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "utils/hash.h"
#include "utils/uasn1/oid.h"
#include "utils/vediv/platform/platform.h"

namespace vediv {
namespace {

// Kinds of refusal that the trace diagnostic of CheckSignatureFrom reports.
const base::Error kErrUnsupported = base::Error::Sentinel("x509: cannot verify signature: algorithm unimplemented");
const base::Error kErrInsecure = base::Error::Sentinel("x509: cannot verify signature: insecure algorithm");
const base::Error kErrASN1 = base::Error::Sentinel("asn1: structure error");

// ---- signature algorithms ----

struct SigAlg {
  std::string_view oid;
  std::string_view algo;  // SignAlgo
  std::string_view hash;  // SignHash
  std::string_view md;    // digest to verify with; empty for Ed25519
  bool weak_md;           // MD2 or MD5: refused in both forms
  bool sm2_only;          // known to the SM2 form only
};

// Looked up by numeric OID text in SignatureOf, where the first matching entry wins. An entry
// marked sm2_only matches only in the SM2 form, so in the plain form those OIDs end in nullopt and
// the signature counts as unsupported.
constexpr SigAlg kSigAlgs[] = {
    {"1.2.840.113549.1.1.2", "RSA", "UNKNOWN", "MD2", true, false},
    {"1.2.840.113549.1.1.4", "RSA", "UNKNOWN", "MD5", true, false},
    {"1.2.840.113549.1.1.5", "RSA", "SHA1", "SHA1", false, false},
    {"1.2.840.113549.1.1.11", "RSA", "SHA256", "SHA256", false, false},
    {"1.2.840.113549.1.1.12", "RSA", "SHA384", "SHA384", false, false},
    {"1.2.840.113549.1.1.13", "RSA", "SHA512", "SHA512", false, false},
    {"1.2.840.10045.4.1", "ECDSA", "SHA1", "SHA1", false, false},
    {"1.2.840.10045.4.3.2", "ECDSA", "SHA256", "SHA256", false, false},
    {"1.2.840.10045.4.3.3", "ECDSA", "SHA384", "SHA384", false, false},
    {"1.2.840.10045.4.3.4", "ECDSA", "SHA512", "SHA512", false, false},
    {"1.2.840.10040.4.3", "UNKNOWN", "SHA1", "SHA1", false, false},
    {"2.16.840.1.101.3.4.3.2", "UNKNOWN", "SHA256", "SHA256", false, false},
    {"1.2.156.10197.1.501", "SM2", "SM3", "SM3", false, true},
    {"1.2.156.10197.1.502", "SM2", "SHA1", "SHA1", false, true},
    {"1.2.156.10197.1.503", "SM2", "SHA256", "SHA256", false, true},
};
// RSA-PSS and Ed25519 are kept out of the table: PSS needs its digest read from the parameters,
// and Ed25519 verifies with no separate digest.
constexpr std::string_view kOidRSAPSS = "1.2.840.113549.1.1.10";
constexpr std::string_view kOidEd25519 = "1.3.101.112";
// Set as the ID on SM2-curve keys before verifying; the length passed excludes the terminating
// null.
constexpr char kSM2ID[] = "1234567812345678";

std::string OidText(const ASN1_OBJECT* obj) {
  char buf[128];
  // Passing 1 asks for the dotted numeric form, which is what the table holds. A result that fills
  // or overflows buf returns empty text, which matches no entry.
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// The signature algorithm of cert as this form reads it. For RSA-PSS the
// digest comes from the parameters (SHA-256, -384 and -512 only).
std::optional<SigAlg> SignatureOf(X509* cert, bool sm2) {
  const X509_ALGOR* alg = nullptr;
  // Only the algorithm identifier is wanted, so the signature output is passed as null.
  X509_get0_signature(nullptr, &alg, cert);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  std::string oid = OidText(obj);
  for (const auto& a : kSigAlgs) {
    if (a.oid == oid && (sm2 || !a.sm2_only)) return a;
  }
  if (oid == kOidRSAPSS) {
    int md = NID_undef, pk = NID_undef, bits = 0;
    uint32_t flags = 0;
    // Any other PSS digest, or a failed read, falls through to nullopt once the error queue is
    // cleared.
    if (X509_get_signature_info(cert, &md, &pk, &bits, &flags) == 1) {
      if (md == NID_sha256) return SigAlg{kOidRSAPSS, "RSA", "SHA256", "SHA256", false, false};
      if (md == NID_sha384) return SigAlg{kOidRSAPSS, "RSA", "SHA384", "SHA384", false, false};
      if (md == NID_sha512) return SigAlg{kOidRSAPSS, "RSA", "SHA512", "SHA512", false, false};
    }
    ERR_clear_error();
  }
  if (oid == kOidEd25519 && !sm2) return SigAlg{kOidEd25519, "UNKNOWN", "UNKNOWN", "", false, false};
  return std::nullopt;
}

// ---- keys ----

enum class KeyKind { kNone, kRSA, kDSA, kEd25519, kX25519, kECNist, kECSM2, kECOther };

std::string GroupName(const EVP_PKEY* key) {
  char name[64] = {0};
  size_t len = 0;
  // A key without a readable group name yields empty text, which KindOf treats as a curve outside
  // the NIST list.
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1) {
    ERR_clear_error();
    return "";
  }
  return std::string(name, len);
}

KeyKind KindOf(const EVP_PKEY* key) {
  if (key == nullptr) return KeyKind::kNone;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyKind::kRSA;
  if (EVP_PKEY_is_a(key, "DSA")) return KeyKind::kDSA;
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyKind::kEd25519;
  if (EVP_PKEY_is_a(key, "X25519")) return KeyKind::kX25519;
  // Keys typed as EC or SM2 are both told apart by group name; for example, a key on P-256 is
  // kECNist and one on an unlisted curve is kECOther.
  if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2")) {
    std::string g = GroupName(key);
    if (g == "SM2") return KeyKind::kECSM2;
    if (g == "P-224" || g == "P-256" || g == "P-384" || g == "P-521" || g == "prime256v1" ||
        g == "secp224r1" || g == "secp384r1" || g == "secp521r1") {
      return KeyKind::kECNist;
    }
    return KeyKind::kECOther;
  }
  return KeyKind::kNone;
}

EVP_PKEY* PublicKeyOf(X509* cert) {
  // get0 returns a pointer owned by cert, so callers must not free it or keep it past cert's
  // lifetime.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) ERR_clear_error();
  return key;
}

// ---- DER helpers ----

std::string DerOf(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

std::string DerOfName(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return "";
  return std::string(reinterpret_cast<const char*>(der), len);
}

std::string DerOfPubKey(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &out);
  if (n <= 0) return "";
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// Reads the tag and length of the DER element at der[pos] and returns the
// offset of its contents and its length; nothing when the header is broken
// or the contents run past the end.
std::optional<std::pair<size_t, size_t>> DerElement(std::string_view der, size_t pos) {
  if (pos + 2 > der.size()) return std::nullopt;
  // Only the tag byte is skipped; its value is not checked.
  size_t p = pos + 1;  // single-byte tags only: certificates use no others here
  // In the short form a length byte below 0x80 is the length itself. In the long form its low
  // seven bits count the following length bytes, up to four; for example, 82 01 F4 gives 500.
  size_t len = static_cast<unsigned char>(der[p++]);
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || p + n > der.size()) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(der[p++]);
  }
  // The length is compared with the remaining size rather than with p + len, so a huge length
  // cannot wrap around.
  if (len > der.size() - p) return std::nullopt;
  return std::make_pair(p, len);
}

// The DER TBSCertificate inside a DER certificate, with its header.
std::optional<std::string_view> RawTBS(std::string_view der) {
  // A certificate is a SEQUENCE whose first element is the TBSCertificate, so the outer contents
  // offset is where that inner element's header starts.
  auto outer = DerElement(der, 0);
  if (!outer) return std::nullopt;
  size_t start = outer->first;
  auto inner = DerElement(der, start);
  if (!inner) return std::nullopt;
  // The result includes the inner header; for example, outer contents at offset 4 and inner
  // contents of 300 bytes at offset 8 give substr(4, 304).
  return der.substr(start, inner->first + inner->second - start);
}

std::chrono::sys_seconds TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  // A missing or unreadable time becomes the epoch.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::chrono::sys_seconds{};
  // timegm reads tm as UTC, matching what ASN1_TIME_to_tm fills in.
  return std::chrono::sys_seconds{std::chrono::seconds{timegm(&tm)}};
}

std::string SerialText(X509* cert) {
  // A serial that fails to convert reads as "0".
  base::BignumPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return "0";
  if (BN_is_zero(bn.get())) return "0";
  // The sign is removed before hex conversion and put back as a leading '-', so a negative serial
  // of 255 prints as "-ff".
  bool negative = BN_is_negative(bn.get());
  BN_set_negative(bn.get(), 0);
  char* hex = BN_bn2hex(bn.get());
  std::string s = hex ? hex : "";
  OPENSSL_free(hex);
  // BN_bn2hex writes whole bytes, for example "0F" for 15; the leading zero is trimmed and the
  // rest is lowercased, giving "f".
  size_t nz = s.find_first_not_of('0');
  s = nz == std::string::npos ? "0" : s.substr(nz);
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return negative ? "-" + s : s;
}

std::string IPText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  int n = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN] = {0};
  static const unsigned char kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A 16-byte address that begins with the kV4Mapped prefix is shown as its last four bytes in
  // IPv4 form.
  if (n == 16 && std::equal(kV4Mapped, kV4Mapped + 12, p)) {
    p += 12;
    n = 4;
  }
  if (n == 4 && inet_ntop(AF_INET, p, buf, sizeof buf)) return buf;
  if (n == 16 && inet_ntop(AF_INET6, p, buf, sizeof buf)) return buf;
  // Go-style text of an address of another length: "?" and the hex bytes.
  std::string s = "?";
  static constexpr char kHex[] = "0123456789abcdef";
  // For example, a 5-byte value 0a 00 00 01 02 gives "?0a00000102", and an empty value gives "?".
  for (int i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

// Joins with commas and no spaces; an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back(',');
    out += parts[i];
  }
  return out;
}

std::string Bytes(const ASN1_OCTET_STRING* s) {
  if (s == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string UriOf(const GENERAL_NAME* gn) {
  if (gn == nullptr || gn->type != GEN_URI) return "";
  return Bytes(gn->d.uniformResourceIdentifier);
}

// The first URL of the given access method of the Authority Information
// Access extension.
std::string AccessURL(X509* cert, int method) {
  if (cert == nullptr) return "";
  // The decoded extension is owned here and freed below; a missing or undecodable extension gives
  // null and an empty URL.
  auto* aia = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr));
  std::string url;
  for (int i = 0; aia && i < sk_ACCESS_DESCRIPTION_num(aia); ++i) {
    ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(aia, i);
    // Only the first description with the requested method and a URI location counts; later ones
    // are ignored.
    if (OBJ_obj2nid(ad->method) != method || ad->location->type != GEN_URI) continue;
    url = UriOf(ad->location);
    break;
  }
  AUTHORITY_INFO_ACCESS_free(aia);
  // The queue is cleared so nothing from this lookup shows up in later error text.
  ERR_clear_error();
  return url;
}

struct BasicConstraints {
  bool present = false;
  bool ca = false;
};

// present says whether the extension decoded at all; ca stays false when it is missing.
BasicConstraints BasicConstraintsOf(X509* cert) {
  BasicConstraints out;
  int crit = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  if (bc != nullptr) {
    out.present = true;
    out.ca = bc->ca != 0;
    BASIC_CONSTRAINTS_free(bc);
  }
  ERR_clear_error();
  return out;
}

base::Error Refusal(const base::Error& kind, std::string text) { return base::Error::WithCause(std::move(text), kind); }

// Whether parent may sign certificates and its key signed child, by the
// issuer rules of RFC 5280 as the form reads them.
base::Status LibraryCheck(X509* child, std::string_view child_der, X509* parent, bool sm2) {
  const BasicConstraints bc = BasicConstraintsOf(parent);
  // A version 3 parent must carry basic constraints, while older versions may omit them; a present
  // extension must always say CA.
  if ((X509_get_version(parent) == X509_VERSION_3 && !bc.present) || (bc.present && !bc.ca)) {
    return base::Fail("x509: invalid signature: parent certificate cannot sign this kind of certificate");
  }
  // Key usage is enforced only when the extension is present, and then it must allow certificate
  // signing.
  if ((X509_get_extension_flags(parent) & EXFLAG_KUSAGE) && !(X509_get_key_usage(parent) & KU_KEY_CERT_SIGN)) {
    return base::Fail("x509: invalid signature: parent certificate cannot sign this kind of certificate");
  }
  EVP_PKEY* key = PublicKeyOf(parent);
  const KeyKind kind = KindOf(key);
  // The accepted key kinds differ by form. The SM2 form allows SM2-curve keys and refuses Ed25519,
  // and the plain form does the reverse; X25519 and other curves are refused in both.
  const bool key_ok = sm2 ? (kind == KeyKind::kRSA || kind == KeyKind::kDSA || kind == KeyKind::kECNist ||
                             kind == KeyKind::kECSM2)
                          : (kind == KeyKind::kRSA || kind == KeyKind::kDSA || kind == KeyKind::kECNist ||
                             kind == KeyKind::kEd25519);
  if (!key_ok) return base::Fail(kErrUnsupported);
  auto alg = SignatureOf(child, sm2);
  if (!alg) return base::Fail(kErrUnsupported);
  // MD2 and MD5 are refused in both forms, SHA-1 only in the plain form. The message names the
  // hash when it is known and the digest otherwise; for example, MD5 with RSA gives "insecure
  // algorithm MD5-RSA".
  if (alg->weak_md || (!sm2 && alg->md == "SHA1")) {
    return base::Fail(Refusal(kErrInsecure, "x509: cannot verify signature: insecure algorithm " +
                                                std::string(alg->hash == "UNKNOWN" ? alg->md : alg->hash) + "-" +
                                                std::string(alg->algo)));
  }
  // The signature family must match the parent's key.
  const bool family_ok = (alg->algo == "RSA" && kind == KeyKind::kRSA) ||
                         (alg->algo == "ECDSA" && kind == KeyKind::kECNist) ||
                         (alg->algo == "SM2" && (kind == KeyKind::kECSM2 || kind == KeyKind::kECNist)) ||
                         (alg->oid == kOidEd25519 && kind == KeyKind::kEd25519) ||
                         (alg->algo == "UNKNOWN" && alg->oid != kOidEd25519 && kind == KeyKind::kDSA);
  if (!family_ok) return base::Fail("x509: signature algorithm does not match the parent's public key type");

  // RSA, ECDSA, DSA and Ed25519 signatures go through X509_verify, which takes the algorithm from
  // the certificate itself.
  if (alg->algo != "SM2") {
    // Clearing the queue first means the errors read after a failure come from this verification
    // only.
    ERR_clear_error();
    if (X509_verify(child, key) == 1) return {};
    // ASN.1 decoding failures are wrapped with kErrASN1 so that CheckSignatureFrom's trace
    // diagnostic reports them; other failures become plain errors.
    const bool asn1 = ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_ASN1;
    std::string detail = base::OpensslErrorText();
    if (asn1) return base::Fail(Refusal(kErrASN1, "x509: verification failure: " + detail));
    return base::Fail("x509: verification failure: " + detail);
  }

  // SM2 signatures: over the raw TBSCertificate, with the fixed SM2 ID.
  auto tbs = RawTBS(child_der);
  // The signed bytes are cut from the stored DER rather than re-encoded, so exactly the bytes in
  // Raw are verified.
  if (!tbs) return base::Fail(Refusal(kErrASN1, "asn1: structure error: malformed certificate"));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, child);
  base::EvpMdCtxPtr mctx(EVP_MD_CTX_new());
  base::EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!mctx || !pctx) return base::Fail("x509: verification failure: out of memory");
  // The ID is set only for SM2-curve keys; a NIST key under an SM2 signature algorithm is verified
  // without one.
  if (kind == KeyKind::kECSM2 && EVP_PKEY_CTX_set1_id(pctx.get(), kSM2ID, sizeof kSM2ID - 1) != 1) {
    return base::Fail("x509: verification failure: " + base::OpensslErrorText());
  }
  // The key context is attached before DigestVerifyInit_ex so that the init uses this context,
  // which carries the ID.
  EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
  // The table's digest name, for example "SM3", is fetched by name; it is copied into a string to
  // get a null-terminated C string.
  const std::string md(alg->md);
  if (EVP_DigestVerifyInit_ex(mctx.get(), nullptr, md.c_str(), nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestVerify(mctx.get(), ASN1_STRING_get0_data(sig), static_cast<size_t>(ASN1_STRING_length(sig)),
                       reinterpret_cast<const unsigned char*>(tbs->data()), tbs->size()) != 1) {
    return base::Fail("x509: verification failure: " + base::OpensslErrorText());
  }
  return {};
}

// ---- public suffixes ----

const psl_ctx_t* Psl() {
  // The list is loaded once, on first use, and shared by all later calls; a null result is
  // reported by IsRegistrable.
  static const psl_ctx_t* psl = psl_latest(nullptr);
  return psl;
}

// Whether name is its own registrable domain. Fails when name is itself a
// public suffix or not a valid name.
base::Result<bool> IsRegistrable(const std::string& name) {
  // Empty labels are refused before the list is consulted, for example "a..com" or ".com".
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
    return base::Fail("publicsuffix: empty label in domain " + name);
  }
  const psl_ctx_t* psl = Psl();
  if (psl == nullptr) return base::Fail("publicsuffix: no list loaded");
  const char* reg = psl_registrable_domain(psl, name.c_str());
  if (reg == nullptr) return base::Fail("publicsuffix: cannot derive eTLD+1 for domain " + name);
  return std::string_view(reg) == name;
}

// Whether (x, y) passes in that order: x is prefix + y and y is registrable.
base::Result<bool> PassesInOrder(const std::string& prefix, const std::string& x, const std::string& y) {
  // A name that does not fit the prefix pattern answers false without consulting the list, so only
  // a shape match can fail.
  if (!x.starts_with(prefix)) return false;
  if (x.substr(prefix.size()) != y) return false;
  return IsRegistrable(y);
}

base::Result<bool> SingleOrWildcard(const std::string& prefix, const std::string& a, const std::string& b) {
  // An error in the first order is returned without trying the second.
  TL_ASSIGN_OR_RETURN(bool ab, PassesInOrder(prefix, a, b));
  if (ab) return true;
  return PassesInOrder(prefix, b, a);
}

}  // namespace

// ---- enumerations ----

bool KeyAlgo::Check() const { return v_ == "RSA" || v_ == "ECDSA" || v_ == "SM2"; }

int KeyAlgo::X509() const {
  // Only RSA and ECDSA map to an OpenSSL key type; SM2 and anything else give NID_undef, and SM2
  // is read through SM2() instead.
  static const std::pair<std::string_view, int> keyAlgoAndX509[] = {{"RSA", EVP_PKEY_RSA}, {"ECDSA", EVP_PKEY_EC}};
  for (const auto& [name, id] : keyAlgoAndX509) {
    if (name == v_) return id;
  }
  return NID_undef;
}

int KeyAlgo::SM2() const { return v_ == "SM2" ? NID_sm2 : NID_undef; }

bool SignHash::Check() const {
  return v_ == "SM3" || v_ == "SHA1" || v_ == "SHA256" || v_ == "SHA384" || v_ == "SHA512";
}

std::string DescZh(DomainType t) {
  switch (t) {
    case DomainType::kSingle: return "单域名";
    case DomainType::kMulti: return "多域名";
    case DomainType::kWildcard: return "通配符";
    case DomainType::kMultiWildcard: return "多域名通配符";
    // Any value outside the four named types, such as kUndetermined, gets this fallback text.
    default: return "未知";
  }
}

// ---- building records ----

Certificate Trans(X509* cert, bool sm2) {
  Certificate c;
  // The record takes its own reference, with X509_free as deleter, so the caller may free its X509
  // afterwards while cert_ stays alive.
  X509_up_ref(cert);
  c.cert_ = std::shared_ptr<X509>(cert, X509_free);
  c.IsSM2 = sm2;
  c.Raw = DerOf(cert);
  // Both certificate hashes cover the whole DER; PubKeySHA1 and the PIN cover the DER
  // SubjectPublicKeyInfo.
  c.SHA1Hash = utils::SHA1Hash(c.Raw);
  c.SHA256Hash = utils::SHA256Hash(c.Raw);
  const std::string spki = DerOfPubKey(cert);
  c.PubKeySHA1 = utils::SHA1Hash(spki);
  c.PubKeySHA256PIN = utils::SHA256PIN(spki);
  c.SN = SerialText(cert);
  c.Subject = upkix::GetName(X509_get_subject_name(cert));
  c.Issuer = upkix::GetName(X509_get_issuer_name(cert));

  EVP_PKEY* key = PublicKeyOf(cert);
  // The SM2 form always reports SM2 as its key algorithm. The plain form maps RSA and NIST curves
  // and calls every other kind UNKNOWN, DSA and Ed25519 included.
  if (sm2) {
    c.PubAlgo = KeyAlgo("SM2");
  } else {
    const KeyKind kind = KindOf(key);
    c.PubAlgo = KeyAlgo(kind == KeyKind::kRSA ? "RSA" : kind == KeyKind::kECNist ? "ECDSA" : "UNKNOWN");
  }
  c.PubLen = GetPublicKeyLen(key);
  // When the form knows no signature algorithm, SignAlgo and SignHash are both UNKNOWN.
  if (auto alg = SignatureOf(cert, sm2)) {
    c.SignAlgo = KeyAlgo(std::string(alg->algo));
    c.SignHash = SignHash(std::string(alg->hash));
  } else {
    c.SignAlgo = KeyAlgo("UNKNOWN");
    c.SignHash = SignHash("UNKNOWN");
  }
  // The SM2 form is always OV; the plain form reads the certificate policies.
  c.AuditType = sm2 ? AuditType("OV") : GetAuditType(cert);
  // Platforms is a bit mask looked up by the certificate's SHA-1 hash and read back by
  // GetPlatformNames.
  c.Platforms = platform::Lookup(c.SHA1Hash);

  c.NotBefore = TimeOf(X509_get0_notBefore(cert));
  c.NotAfter = TimeOf(X509_get0_notAfter(cert));
  c.SubjectKeyID = Bytes(X509_get0_subject_key_id(cert));
  c.AuthorityKeyID = Bytes(X509_get0_authority_key_id(cert));
  // A certificate without basic constraints counts as not a CA.
  c.IsCA = BasicConstraintsOf(cert).ca;

  std::vector<std::string> emails, ips;
  // Only DNS, email and IP entries are read; DNS names go to SANs in their order, duplicates kept.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
    if (gn->type == GEN_DNS) c.SANs.push_back(Bytes(gn->d.dNSName));
    if (gn->type == GEN_EMAIL) emails.push_back(Bytes(gn->d.rfc822Name));
    if (gn->type == GEN_IPADD) ips.push_back(IPText(gn->d.iPAddress));
  }
  GENERAL_NAMES_free(sans);
  ERR_clear_error();
  // Only the plain form replaces Subject.Email with the comma-joined SAN emails and fills
  // Subject.IP; without such entries the name's own values stay.
  if (!sm2) {
    if (!emails.empty()) c.Subject.Email = Join(emails);
    if (!ips.empty()) c.Subject.IP = Join(ips);
  }
  return c;
}

Certificate TransX509(X509* cert) { return Trans(cert, false); }
Certificate TransSM2(X509* cert) { return Trans(cert, true); }

base::Result<Certificate> ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ERR_clear_error();
  // d2i_X509 advances p past the bytes it decoded, which the next check relies on.
  base::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Fail("x509: malformed certificate: " + base::OpensslErrorText());
  // Bytes left after one certificate are refused rather than ignored.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail("x509: trailing data");
  }
  // The form is chosen by the key, not by the signature algorithm. Only SM2-curve keys get the SM2
  // form, while X25519 and DSA keys are taken into the plain form.
  switch (KindOf(PublicKeyOf(cert.get()))) {
    case KeyKind::kRSA:
    case KeyKind::kDSA:
    case KeyKind::kEd25519:
    case KeyKind::kX25519:
    case KeyKind::kECNist:
      return TransX509(cert.get());
    case KeyKind::kECSM2:
      return TransSM2(cert.get());
    case KeyKind::kECOther:
      return base::Fail("x509: unsupported elliptic curve");
    case KeyKind::kNone:
      break;
  }
  return base::Fail("x509: unknown public key algorithm");
}

AuditType GetAuditType(X509* cert) {
  // The presence check avoids decoding when the certificate has no policies extension.
  if (cert == nullptr || X509_get_ext_by_NID(cert, NID_certificate_policies, -1) < 0) return AuditType("UNKNOWN");
  auto* policies = static_cast<CERTIFICATEPOLICIES*>(X509_get_ext_d2i(cert, NID_certificate_policies, nullptr, nullptr));
  AuditType result("UNKNOWN");
  // Policies are read in order and the first one that maps to a type decides; for example, a DV
  // policy listed before an EV one gives DV. Unmatched policies leave UNKNOWN.
  for (int i = 0; policies && i < sk_POLICYINFO_num(policies); ++i) {
    const std::string oid = OidText(sk_POLICYINFO_value(policies, i)->policyid);
    const char* found = nullptr;
    if (oid == uasn1::OIDDomainValidated) found = "DV";
    else if (oid == uasn1::OIDOrganizationValidated) found = "OV";
    else if (oid == uasn1::OIDExtendedValidation) found = "EV";
    else if (oid == uasn1::OIDCodeSigning) found = "CS";
    else if (oid == uasn1::OIDExtendedValidationCodeSigning) found = "EVCS";
    else if (uasn1::HasPrefix(oid, uasn1::OIDSMIMEPrefix)) found = "SMIME";
    if (found) {
      result = AuditType(found);
      break;
    }
  }
  CERTIFICATEPOLICIES_free(policies);
  ERR_clear_error();
  return result;
}

int GetPublicKeyLen(const EVP_PKEY* key) {
  switch (KindOf(key)) {
    case KeyKind::kRSA:
    case KeyKind::kECNist:
    case KeyKind::kECSM2:
    case KeyKind::kECOther:
      // EVP_PKEY_get_bits gives the modulus size for RSA and the curve size for EC, for example
      // 256 for P-256.
      return EVP_PKEY_get_bits(key);
    case KeyKind::kDSA: {
      BIGNUM* y = nullptr;
      // The DSA length is the bit count of the public value y, and a missing value gives 0.
      // Ed25519 and X25519 fall to the default and also give 0.
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PUB_KEY, &y) != 1) {
        ERR_clear_error();
        return 0;
      }
      int bits = BN_num_bits(y);
      BN_free(y);
      return bits;
    }
    default:
      return 0;
  }
}

// ---- methods ----

std::string Certificate::GetCertName() const {
  // Falls back from common name to organization to organizational unit; if all three are empty,
  // the name is empty.
  if (!Subject.CommonName.empty()) return Subject.CommonName;
  if (!Subject.Organization.empty()) return Subject.Organization;
  return Subject.OrganizationalUnit;
}

// A root here is a CA whose signature verifies against itself, with the name, constraint and
// key-usage checks included.
bool Certificate::IsRoot() const { return IsCA && CheckSignatureFrom(*this).has_value(); }

base::Status Certificate::CheckSignatureFrom(const Certificate& parent) const {
  // Forms must match and both records need an X509; these failures all share one generic error,
  // checked before the names.
  if (IsSM2 != parent.IsSM2 || !cert_ || !parent.cert_) return base::Fail("cert type not match");
  base::Status result;
  // Names are compared as DER bytes, so equal names with different encodings do not match.
  if (DerOfName(X509_get_issuer_name(cert_.get())) != DerOfName(X509_get_subject_name(parent.cert_.get()))) {
    result = base::Fail("children`s issuer not match parent`s subject");
  } else {
    result = LibraryCheck(cert_.get(), Raw, parent.cert_.get(), IsSM2);
  }
  // The diagnostic runs only at trace level and only for the three refusal kinds, which are
  // recognised through their sentinel causes.
  if (!result && base::log::Enabled(base::log::Level::kTrace)) {
    const base::Error& err = result.error();
    if (err.Is(kErrUnsupported) || err.Is(kErrInsecure) || err.Is(kErrASN1)) {
      std::fprintf(stderr, "err:%s,intermediate hash:%s, intermediateca hash:%s\n", err.message().c_str(),
                   SHA1Hash.c_str(), parent.SHA1Hash.c_str());
    }
  }
  return result;
}

bool Certificate::IsExpired() const {
  // Only whole seconds are compared, and a certificate is still valid within its NotAfter second;
  // an unreadable NotAfter is the epoch, so it counts as expired.
  return NotAfter < std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::string Certificate::GetAuthorityKeyID() const { return utils::UpperHex(AuthorityKeyID); }
std::string Certificate::GetSubjectKeyID() const { return utils::UpperHex(SubjectKeyID); }

// Both return the first URI of the matching access method, or empty text when there is none or no
// X509.
std::string Certificate::GetIssuingCertificateURL() const { return AccessURL(cert_.get(), NID_ad_ca_issuers); }
std::string Certificate::GetOCSPUrl() const { return AccessURL(cert_.get(), NID_ad_OCSP); }

std::string Certificate::GetCRLDistributionPoint() const {
  if (!cert_) return "";
  auto* dps = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert_.get(), NID_crl_distribution_points, nullptr, nullptr));
  std::string url;
  // url.empty() stops the outer loop once a URI is found, so the first URI of the first full-name
  // point wins.
  for (int i = 0; dps && url.empty() && i < sk_DIST_POINT_num(dps); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(dps, i);
    // Type 0 is a full name list; relative names and points without a name are skipped.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
      if (gn->type == GEN_URI) {
        url = UriOf(gn);
        break;
      }
    }
  }
  CRL_DIST_POINTS_free(dps);
  ERR_clear_error();
  return url;
}

// Returns the raw DER of the issuer name, so GetIssuerSHA1Hash hashes the exact encoded bytes.
std::string Certificate::GetRawIssuer() const { return cert_ ? DerOfName(X509_get_issuer_name(cert_.get())) : ""; }
std::string Certificate::GetIssuerSHA1Hash() const { return utils::SHA1Hash(GetRawIssuer()); }
// The returned key belongs to the record's X509 and must not be freed by the caller.
EVP_PKEY* Certificate::GetPublicKey() const { return cert_ ? PublicKeyOf(cert_.get()) : nullptr; }

DomainType Certificate::GetDomainType() const {
  std::vector<std::string> names;
  // The common name always takes the first slot, even when empty; SANs add only new, non-empty
  // names.
  names.push_back(Subject.CommonName);
  for (const auto& san : SANs) {
    if (san.empty() || std::find(names.begin(), names.end(), san) != names.end()) continue;
    names.push_back(san);
  }
  // For example, CN "*.example.com" with SANs that only repeat it gives kWildcard.
  if (names.size() == 1) return names[0].starts_with("*.") ? DomainType::kWildcard : DomainType::kSingle;
  if (names.size() == 2) {
    auto www = SingleOrWildcard("www.", names[0], names[1]);
    if (!www) return DomainType::kUndetermined;
    if (*www) return DomainType::kSingle;
    auto wild = SingleOrWildcard("*.", names[0], names[1]);
    if (!wild) return DomainType::kUndetermined;
    if (*wild) return DomainType::kWildcard;
  }
  // Three or more names, or a pair that matched neither pattern, are multi; any wildcard among
  // them makes the result kMultiWildcard.
  for (const auto& n : names) {
    if (n.starts_with("*.")) return DomainType::kMultiWildcard;
  }
  return DomainType::kMulti;
}

std::pair<std::vector<int>, std::vector<std::string>> Certificate::GetPlatformNames() const {
  std::pair<std::vector<int>, std::vector<std::string>> out;
  for (const auto& [bits, name] : platform::PlatformName()) {
    // An entry is listed only when all of its bits are set in Platforms; the output keeps
    // PlatformName's order, with bits and names at matching indexes.
    if ((Platforms & bits) == bits) {
      out.first.push_back(bits);
      out.second.push_back(name);
    }
  }
  return out;
}

}  // namespace vediv
