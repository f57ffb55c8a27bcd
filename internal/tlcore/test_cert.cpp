/*
 * Builds test certificates from a TestCertTemp by writing their DER by hand: X.509 for RSA and
 * ECDSA keys, SM2 for SM2 keys. Each is stored with its new private key. CreateTestCert checks the
 * template with CheckTemplate first, then either self-signs a CA that has no parent or obtains an
 * issuer through getTestCA. getTestCA tries the given parent row, then an active stored test CA
 * found by the common names below, and otherwise creates and stores a root or intermediate from
 * getTLCATemp. createTestCert makes the key and hands it to Build, which assembles the
 * to-be-signed part with its extensions in a fixed order and signs it; Store parses the result
 * back and saves it. A template with name constraints never reuses a stored CA: its constraints
 * are copied into a fresh CA chain that is flagged limited.
 */
#include "internal/tlcore/test_cert.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <memory>
#include <variant>

#include <fmt/format.h>

#include "codes/codes.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/log.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/sigalg.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

namespace der = certutil::der;
using SA = certutil::SignatureAlgorithm;

// Passed as the last argument of FindTestCACerts when getTestCA looks for a stored test CA to
// reuse.
constexpr uint64_t kActive = 1;

// getTestCA looks up stored test CAs by these common names through LookupCommonName, and
// getTLCATemp gives new CAs the same ones, so a renamed constant no longer matches the CAs already
// stored under the old name.
constexpr std::string_view kRootCN = "Tessellock Test Root CA";
constexpr std::string_view kRootOU = "Tessellock Test Root - For Test Use Only";
constexpr std::string_view kSM2RootCN = "Tessellock Test SM2 Root CA";
constexpr std::string_view kSM2RootOU = "Tessellock Test SM2 Root - For Test Use Only";
constexpr std::string_view kRSACACN = "Tessellock Test RSA CA";
constexpr std::string_view kECCCACN = "Tessellock Test ECC CA";
constexpr std::string_view kSM2CACN = "Tessellock Test SM2 CA";
constexpr std::string_view kSM2CAOU = "Tessellock Test SM2 Mid CA - For Test Use Only";

// Indexed by a template's extended key usage codes; TestExtKeyUsageOID turns a code into one of
// these dotted texts, and any code outside the 14 entries into an empty view.
constexpr std::array<std::string_view, 14> kExtKeyUsageOIDs = {
    "2.5.29.37.0",
    "1.3.6.1.5.5.7.3.1",
    "1.3.6.1.5.5.7.3.2",
    "1.3.6.1.5.5.7.3.3",
    "1.3.6.1.5.5.7.3.4",
    "1.3.6.1.5.5.7.3.5",
    "1.3.6.1.5.5.7.3.6",
    "1.3.6.1.5.5.7.3.7",
    "1.3.6.1.5.5.7.3.8",
    "1.3.6.1.5.5.7.3.9",
    "1.3.6.1.4.1.311.10.3.3",
    "2.16.840.1.113730.4.1",
    "1.3.6.1.4.1.311.2.1.22",
    "1.3.6.1.4.1.311.61.1.1",
};

// Key-usage bits of the CA templates: digital signature, certificate and CRL
// signing.
constexpr int kCAKeyUsage = 1 | 32 | 64;

// The certificate forms: X.509 (RSA and ECDSA keys) and SM2.
enum class Form { kX509, kSM2 };

// ---- DER pieces ----------------------------------------------------------------------

std::string Extension(std::string_view oid, bool critical, const std::string& value) {
  // Builds the Extension SEQUENCE: the OID, the critical BOOLEAN only when true (DER leaves a
  // FALSE default out), and the already encoded value wrapped in an OCTET STRING.
  std::vector<std::string> parts = {der::Oid(oid)};
  if (critical) parts.push_back(der::Boolean(true));
  parts.push_back(der::OctetString(value));
  return der::Sequence(parts);
}

// A GeneralName of IA5 text under the context tag n (1 rfc822Name, 2
// dNSName, 6 uniformResourceIdentifier).
base::Result<std::string> IA5Name(int n, std::string_view text) {
  // Any byte at or above 0x80, such as part of a UTF-8 sequence, is refused, since IA5 text is
  // 7-bit.
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return base::Fail(fmt::format("x509: \"{}\" cannot be encoded as an IA5String", text));
  }
  // The text becomes the contents of a primitive context tag; the tag number alone tells which
  // kind of name it is.
  return der::Encode(der::ContextTag(n, false), text);
}

// The KeyUsage BIT STRING of the bits (bit n as 2^n, n up to 8).
std::string KeyUsageBits(int bits) {
  // Two bytes hold bits 0 to 8, with named-bit order placing bit 0 at 0x80 of the first byte.
  // Example for 1|32|64: bits 0, 5 and 6 give 0x80|0x04|0x02 = 0x86, the empty second byte is
  // dropped, and the lowest set bit of 0x86 is bit 1, so one unused bit is declared.
  std::string bytes(2, '\0');
  for (int n = 0; n <= 8; ++n) {
    if (bits & (1 << n)) bytes[static_cast<size_t>(n / 8)] |= static_cast<char>(0x80 >> (n % 8));
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  // The trailing zero bits of the last byte are counted as unused; bits equal to 0 give no bytes
  // and 0 unused.
  int unused = 0;
  if (!bytes.empty()) {
    auto last = static_cast<unsigned char>(bytes.back());
    while (!(last & (1 << unused))) ++unused;
  }
  return der::BitString(bytes, unused);
}

// UTCTime for the years 1950 to 2049, GeneralizedTime for the other years
// from 1 to 9999; no encoding for times outside them.
base::Result<std::string> Time(int64_t unix_seconds) {
  // gmtime_r splits the seconds in UTC; a time it cannot represent fails here rather than yielding
  // a date.
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return base::Fail("x509: validity out of range");
  const int64_t year = int64_t{tm.tm_year} + 1900;
  if (year < 1 || year > 9999) return base::Fail("x509: validity out of range");
  // Example: 0 seconds is 1970-01-01, written as UTCTime 700101000000Z; a date in 2050 takes the
  // four-digit GeneralizedTime form, such as 20500101000000Z.
  if (year >= 1950 && year < 2050) {
    return der::Encode(der::kUTCTime, fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", year % 100, tm.tm_mon + 1,
                                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
  }
  return der::Encode(der::kGeneralizedTime, fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", year, tm.tm_mon + 1,
                                                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// Accepts only the PrintableString character set (letters, digits, space and ' ( ) + , - . / : =
// ?); an empty text passes.
bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
  });
}

// The subject name's DER: C, ST, L, street, postalCode, O, OU, CN and the
// e-mail address, one attribute per RDN, empty values left out.
base::Result<std::string> Subject(const TestCertTemp& t) {
  // Held by unique_ptr so that every early return frees the name.
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  const std::array<std::pair<int, const std::string*>, 8> fields = {{
      {NID_countryName, &t.Country},
      {NID_stateOrProvinceName, &t.Province},
      {NID_localityName, &t.Locality},
      {NID_streetAddress, &t.StreetAddress},
      {NID_postalCode, &t.PostalCode},
      {NID_organizationName, &t.Organization},
      {NID_organizationalUnitName, &t.OrganizationalUnit},
      {NID_commonName, &t.CommonName},
  }};
  auto add = [&](int nid, std::string_view value, int type) -> base::Status {
    const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
    if (X509_NAME_add_entry_by_NID(name.get(), nid, type, bytes, static_cast<int>(value.size()), -1, 0) != 1) {
      return base::Fail(fmt::format("x509: subject attribute {}: {}", OBJ_nid2sn(nid), base::OpensslErrorText()));
    }
    return {};
  };
  for (const auto& [nid, value] : fields) {
    if (value->empty()) continue;
    // A text of the printable set is a PrintableString, anything else UTF-8
    // (checked by OpenSSL).
    TL_RETURN_IF_ERROR(add(nid, *value, Printable(*value) ? V_ASN1_PRINTABLESTRING : MBSTRING_UTF8));
  }
  // The address goes into the subject only when EmailSubject is set, which CreateTestCert does for
  // e-mail certificates; Build puts a non-empty address into the alternative names either way.
  if (t.EmailSubject && !t.Email.empty()) {
    TL_RETURN_IF_ERROR(IA5Name(1, t.Email));  // the attribute is an IA5String: ASCII only
    TL_RETURN_IF_ERROR(add(NID_pkcs9_emailAddress, t.Email, V_ASN1_IA5STRING));
  }
  // i2d_X509_NAME allocates the output when out is null; the bytes are copied into a string before
  // OPENSSL_free.
  unsigned char* out = nullptr;
  int n = i2d_X509_NAME(name.get(), &out);
  if (n <= 0) return base::Fail("x509: subject: " + base::OpensslErrorText());
  std::string encoded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return encoded;
}

// An address and mask of a CIDR network text ("192.0.2.0/24", "2001:db8::/32"),
// the address masked.
base::Result<std::string> CIDR(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return base::Fail(fmt::format("invalid CIDR address: {}", text));
  std::string addr = text.substr(0, slash);
  std::string_view prefix = std::string_view(text).substr(slash + 1);
  unsigned char buf[16];
  size_t len = 0;
  // IPv4 is tried first; the address is 4 or 16 bytes, and the prefix limit is 32 or 128.
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    len = 16;
  } else {
    return base::Fail(fmt::format("invalid CIDR address: {}", text));
  }
  size_t bits = 0;
  // from_chars into an unsigned value refuses signs and other text; the checks also refuse an
  // empty prefix, trailing characters and a prefix beyond the address length, such as /33 for
  // IPv4.
  auto [ptr, ec] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), bits);
  if (prefix.empty() || ec != std::errc() || ptr != prefix.data() + prefix.size() || bits > len * 8)
    return base::Fail(fmt::format("invalid CIDR address: {}", text));
  std::string out(reinterpret_cast<char*>(buf), len);
  std::string mask(len, '\0');
  for (size_t i = 0; i < bits; ++i) mask[i / 8] |= static_cast<char>(0x80 >> (i % 8));
  for (size_t i = 0; i < len; ++i) out[i] &= mask[i];
  return out + mask;
}

// A single address for the alternative names: 4 bytes for IPv4, 16 for IPv6, no mask; a text with
// a prefix fails here.
base::Result<std::string> IPAddressBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return base::Fail(fmt::format("invalid IP address \"{}\"", text));
}

// GeneralSubtrees under [n] of DNS, IP, e-mail and URI constraints; empty
// when all four lists are.
base::Result<std::string> Subtrees(int n, const std::vector<std::string>& dns, const std::vector<std::string>& ips,
                                   const std::vector<std::string>& emails, const std::vector<std::string>& uris) {
  std::vector<std::string> trees;
  // DNS and URI constraints first pass through genPermittedDomains, which strips every '*'. Each
  // entry becomes a GeneralSubtree that holds only its base name.
  for (const auto& d : genPermittedDomains(dns)) {
    TL_ASSIGN_OR_RETURN(std::string name, IA5Name(2, d));
    trees.push_back(der::Sequence({name}));
  }
  for (const auto& ip : ips) {
    TL_ASSIGN_OR_RETURN(std::string bytes, CIDR(ip));
    // The address and mask from CIDR sit in a primitive [7] iPAddress name.
    trees.push_back(der::Sequence({der::Encode(der::ContextTag(7, false), bytes)}));
  }
  for (const auto& e : emails) {
    TL_ASSIGN_OR_RETURN(std::string name, IA5Name(1, e));
    trees.push_back(der::Sequence({name}));
  }
  for (const auto& u : genPermittedDomains(uris)) {
    TL_ASSIGN_OR_RETURN(std::string name, IA5Name(6, u));
    trees.push_back(der::Sequence({name}));
  }
  // An empty result lets Build leave this side out, and leave out the whole extension when both
  // sides are empty.
  if (trees.empty()) return std::string();
  std::string content;
  for (const auto& t : trees) content += t;
  // The subtrees are concatenated under a constructed [n]: 0 for permitted, 1 for excluded.
  return der::Encode(der::ContextTag(n, true), content);
}

// ---- Keys and algorithms -------------------------------------------------------------

// The SubjectPublicKeyInfo DER of a new key (RSA in the standard form, ECDSA
// and SM2 as id-ecPublicKey with the named curve) and its 20-byte SHA-1.
struct PublicKey {
  std::string spki;
  std::string key_id;
};
// RSA keys are encoded by OpenSSL's i2d_PUBKEY, ECDSA and SM2 keys by MarshalECPublicKey; any
// other kind fails with ErrUnknowKeyType. The key id is the SHA-1 of the whole
// SubjectPublicKeyInfo DER, and a failing digest panics rather than returning an error.
base::Result<PublicKey> genSubjectKeyIDAndPubKey(const certutil::KeyObject& key) {
  PublicKey out;
  switch (key.Kind()) {
    case certutil::KeyKind::kRSA: {
      unsigned char* buf = nullptr;
      int n = i2d_PUBKEY(key.evp(), &buf);
      if (n <= 0) return base::Fail("x509: public key: " + base::OpensslErrorText());
      out.spki.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
      OPENSSL_free(buf);
      break;
    }
    case certutil::KeyKind::kECDSA:
    case certutil::KeyKind::kSM2: {
      TL_ASSIGN_OR_RETURN(out.spki, certutil::MarshalECPublicKey(key.evp()));
      break;
    }
    default:
      return base::Fail(ErrUnknowKeyType);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(out.spki.data(), out.spki.size(), digest, &n, EVP_sha1(), nullptr) != 1)
    base::log::Panic("sha1 failed: {}", base::OpensslErrorText());
  out.key_id.assign(reinterpret_cast<char*>(digest), n);
  return out;
}

// The signature algorithm of the template for a signing key: the one
// SignHash | SignAlgo names, else the key's default. An SM2 certificate
// names only the SM2 ones.
SA SignatureAlgorithmOf(const TestCertTemp& t, Form form, const certutil::KeyObject& signer) {
  using namespace certutil;
  // The hash and algorithm constants are combined by bitwise or, so each case below names one hash
  // and algorithm pair.
  const int requested = t.SignHash | t.SignAlgo;
  switch (requested) {
    // SM2 pairs are honoured in both forms.
    case HashSM3 | AlgoSM2: return SA::SM2WithSM3;
    case HashSHA1 | AlgoSM2: return SA::SM2WithSHA1;
    case HashSHA256 | AlgoSM2: return SA::SM2WithSHA256;
    default: break;
  }
  // RSA and ECDSA pairs count only in the X.509 form; in the SM2 form they fall through to the
  // signer's default.
  if (form == Form::kX509) {
    switch (requested) {
      case HashSHA1 | AlgoRSA: return SA::SHA1WithRSA;
      case HashSHA256 | AlgoRSA: return SA::SHA256WithRSA;
      case HashSHA384 | AlgoRSA: return SA::SHA384WithRSA;
      case HashSHA512 | AlgoRSA: return SA::SHA512WithRSA;
      case HashSHA1 | AlgoECDSA: return SA::ECDSAWithSHA1;
      case HashSHA256 | AlgoECDSA: return SA::ECDSAWithSHA256;
      case HashSHA384 | AlgoECDSA: return SA::ECDSAWithSHA384;
      case HashSHA512 | AlgoECDSA: return SA::ECDSAWithSHA512;
      default: break;
    }
  }
  // The fallback depends on the signer's key kind. ECDSA picks its hash by curve size: 256 bits
  // gives ECDSAWithSHA256, 384 gives ECDSAWithSHA384, anything above 384 gives ECDSAWithSHA512.
  // Other kinds take SM2WithSM3.
  switch (signer.Kind()) {
    case KeyKind::kRSA: return SA::SHA256WithRSA;
    case KeyKind::kECDSA: {
      int bits = EVP_PKEY_get_bits(signer.evp());
      return bits > 384 ? SA::ECDSAWithSHA512 : bits > 256 ? SA::ECDSAWithSHA384 : SA::ECDSAWithSHA256;
    }
    default: return SA::SM2WithSM3;
  }
}

// The key object of a stored key row; nullopt when it is missing, does not
// decrypt or holds no certificate key.
std::optional<certutil::KeyObject> DecryptedKeyObject(int64_t key_id) {
  // An id of zero or below means no key; a failed decryption is only logged. Each nullopt makes
  // getTestCA fall back to lookup or creation.
  if (key_id <= 0) return std::nullopt;
  auto decrypted = GetDecryptKey(key_id);
  if (!decrypted) {
    base::log::Warning("test ca key {} unusable: {}", key_id, decrypted.error().message());
    return std::nullopt;
  }
  // The decrypted value is a variant; only a non-empty KeyObject counts.
  auto* key = std::get_if<certutil::KeyObject>(&*decrypted);
  if (key == nullptr || key->empty()) return std::nullopt;
  return *key;
}

// The algorithm name FindTestCACerts is queried with; an unknown algorithm gives an empty text.
std::string_view LookupAlgoName(int sign_algo) {
  switch (sign_algo) {
    case certutil::AlgoRSA: return "RSA";
    case certutil::AlgoDSA: return "DSA";
    case certutil::AlgoECDSA: return "ECDSA";
    case certutil::AlgoSM2: return "SM2";
    case certutil::AlgoMLDSA: return "ML-DSA";
    default: return "";
  }
}

// The common name of the stored test CA a template needs: the root for a CA,
// the intermediate otherwise; empty (found nowhere) for other algorithms.
std::string_view LookupCommonName(int sign_algo, bool ca) {
  // A CA template is issued by a root, any other by the intermediate of its algorithm; RSA and
  // ECDSA requests share the root common name.
  switch (sign_algo) {
    case certutil::AlgoRSA: return ca ? kRootCN : kRSACACN;
    case certutil::AlgoECDSA: return ca ? kRootCN : kECCCACN;
    case certutil::AlgoSM2: return ca ? kSM2RootCN : kSM2CACN;
    default: return "";
  }
}

// ---- Building ---------------------------------------------------------------------------

// The certificate of the template with new_key as its key, signed as
// createTestCert describes.
base::Result<std::string> Build(const TestCertTemp& t, Form form, const certutil::Certificate* issuer,
                                const certutil::KeyObject& issuer_key, const certutil::KeyObject& new_key) {
  TL_ASSIGN_OR_RETURN(KeyUsages usages, genKeyUsageExtUsage(t));
  TL_ASSIGN_OR_RETURN(std::vector<std::string> policies, genCertPolicyIDs(t.PolicyID));
  TL_ASSIGN_OR_RETURN(PublicKey pub, genSubjectKeyIDAndPubKey(new_key));
  TL_ASSIGN_OR_RETURN(std::string subject, Subject(t));

  // The issuer signs only when its certificate, its key and its parsed form matching the new
  // certificate's form are all present. Otherwise the certificate is self-signed with its own key.
  const bool signed_by_issuer =
      issuer != nullptr && !issuer_key.empty() && (form == Form::kX509 ? issuer->Raw.X509 != nullptr
                                                                        : issuer->Raw.SM2 != nullptr);
  const certutil::KeyObject& signer = signed_by_issuer ? issuer_key : new_key;
  // An SM2 certificate refuses an RSA or ECDSA signer, whether that signer is the issuer or the
  // new key itself.
  if (form == Form::kSM2 && signer.Kind() != certutil::KeyKind::kSM2)
    return base::Fail("x509: an SM2 certificate must be signed with an SM2 key");
  const SA algorithm = SignatureAlgorithmOf(t, form, signer);
  const std::string algorithm_id = certutil::SignatureAlgorithmIdentifier(algorithm);

  // The validity starts or ends now, shifted by VaildDate months.
  const auto [not_before, not_after] = genCertBeforeAfter(t.VaildDate, std::time(nullptr));
  TL_ASSIGN_OR_RETURN(std::string not_before_der, Time(not_before));
  TL_ASSIGN_OR_RETURN(std::string not_after_der, Time(not_after));

  // Extensions, in a fixed order.
  std::vector<std::string> exts;
  // Only the nine bits KeyUsageBits can encode are kept; with no bit set the extension is left
  // out.
  if (int bits = usages.key_usage & 0x1ff; bits != 0) exts.push_back(Extension("2.5.29.15", true, KeyUsageBits(bits)));
  if (!usages.ext_key_usage.empty()) {
    std::vector<std::string> oids;
    // Each code must map to an OID; a single unknown code fails the whole build.
    for (int code : usages.ext_key_usage) {
      std::string_view oid = TestExtKeyUsageOID(code);
      if (oid.empty()) return base::Fail(fmt::format("x509: unknown extended key usage {}", code));
      oids.push_back(der::Oid(oid));
    }
    exts.push_back(Extension("2.5.29.37", false, der::Sequence(oids)));
  }
  // BasicConstraints with cA TRUE and no path length; a non-CA gets no BasicConstraints at all.
  if (t.IsCA) exts.push_back(Extension("2.5.29.19", true, der::Sequence({der::Boolean(true)})));
  // The subject key identifier is the SHA-1 from genSubjectKeyIDAndPubKey.
  exts.push_back(Extension("2.5.29.14", false, der::OctetString(pub.key_id)));
  // The authority key identifier carries the issuer's subject key id as a [0] keyIdentifier.
  // Self-signed certificates, and those whose issuer has no such id, get no authority key
  // identifier.
  if (signed_by_issuer && !issuer->Raw.SubjectKeyID.empty()) {
    exts.push_back(Extension("2.5.29.35", false,
                             der::Sequence({der::Encode(der::ContextTag(0, false), issuer->Raw.SubjectKeyID)})));
  }
  {
    std::vector<std::string> access;
    // OCSP and issuer URLs become AccessDescriptions, OCSP first; with neither URL the extension
    // is left out.
    if (!t.OCSPURL.empty()) {
      TL_ASSIGN_OR_RETURN(std::string uri, IA5Name(6, t.OCSPURL));
      access.push_back(der::Sequence({der::Oid("1.3.6.1.5.5.7.48.1"), uri}));
    }
    if (!t.IssuerURL.empty()) {
      TL_ASSIGN_OR_RETURN(std::string uri, IA5Name(6, t.IssuerURL));
      access.push_back(der::Sequence({der::Oid("1.3.6.1.5.5.7.48.2"), uri}));
    }
    if (!access.empty()) exts.push_back(Extension("1.3.6.1.5.5.7.1.1", false, der::Sequence(access)));
  }
  {
    std::string names;
    // Alternative names go in the order DNS names, e-mail, IP, URI. IPAddresses and URIs are
    // single texts here, each giving one name.
    for (const auto& d : t.SANs) {
      TL_ASSIGN_OR_RETURN(std::string n, IA5Name(2, d));
      names += n;
    }
    if (!t.Email.empty()) {
      TL_ASSIGN_OR_RETURN(std::string n, IA5Name(1, t.Email));
      names += n;
    }
    if (!t.IPAddresses.empty()) {
      TL_ASSIGN_OR_RETURN(std::string ip, IPAddressBytes(t.IPAddresses));
      names += der::Encode(der::ContextTag(7, false), ip);
    }
    if (!t.URIs.empty()) {
      TL_ASSIGN_OR_RETURN(std::string n, IA5Name(6, t.URIs));
      names += n;
    }
    // An empty subject makes the alternative names critical (RFC 5280).
    const bool empty_subject = subject == der::Sequence(std::vector<std::string>{});
    if (!names.empty()) exts.push_back(Extension("2.5.29.17", empty_subject, der::Encode(der::kSequence, names)));
  }
  if (!policies.empty()) {
    std::vector<std::string> infos;
    for (const auto& oid : policies) infos.push_back(der::Sequence({oid}));
    exts.push_back(Extension("2.5.29.32", false, der::Sequence(infos)));
  }
  {
    std::string permitted, excluded;
    // X.509 certificates carry all four permitted and excluded kinds; SM2 ones carry only
    // permitted DNS domains and no excluded subtrees.
    if (form == Form::kX509) {
      TL_ASSIGN_OR_RETURN(permitted, Subtrees(0, t.PermittedDNSDomains, t.PermittedIPRanges,
                                              t.PermittedEmailAddresses, t.PermittedURIDomains));
      TL_ASSIGN_OR_RETURN(excluded, Subtrees(1, t.ExcludedDNSDomains, t.ExcludedIPRanges,
                                             t.ExcludedEmailAddresses, t.ExcludedURIDomains));
    } else {
      TL_ASSIGN_OR_RETURN(permitted, Subtrees(0, t.PermittedDNSDomains, {}, {}, {}));
    }
    // The critical flag of the whole NameConstraints extension is PermittedDNSDomainsCritical; an
    // empty side adds nothing to the SEQUENCE.
    if (!permitted.empty() || !excluded.empty()) {
      exts.push_back(Extension("2.5.29.30", t.PermittedDNSDomainsCritical, der::Sequence({permitted, excluded})));
    }
  }
  if (!t.CRLDistributionPoints.empty()) {
    TL_ASSIGN_OR_RETURN(std::string uri, IA5Name(6, t.CRLDistributionPoints));
    // The URI nests as a constructed DistributionPoint [0], then a constructed fullName [0],
    // inside the one DistributionPoint SEQUENCE of the list.
    std::string point = der::Encode(der::ContextTag(0, true), der::Encode(der::ContextTag(0, true), uri));
    exts.push_back(Extension("2.5.29.31", false, der::Sequence({der::Sequence({point})})));
  }

  // The issuer name is the issuer's raw subject DER, or this certificate's own subject when it is
  // self-signed.
  const std::string issuer_name = signed_by_issuer ? issuer->Raw.RawSubject : subject;
  // GenSerialNum keeps the top bit clear, so the cast to int64_t stays positive.
  const uint64_t serial = GenSerialNum();
  // Explicit [0] INTEGER 2 marks version v3, which the extensions in [3] require; the same
  // algorithm identifier appears in the TBS and in the outer certificate.
  std::string tbs = der::Sequence({
      der::Explicit(0, der::Integer(2)),
      der::Integer(static_cast<int64_t>(serial)),
      algorithm_id,
      issuer_name,
      der::Sequence({not_before_der, not_after_der}),
      subject,
      pub.spki,
      der::Explicit(3, der::Sequence(exts)),
  });
  // The signer signs the TBS DER with the chosen algorithm, and the signature becomes the
  // certificate's BIT STRING.
  TL_ASSIGN_OR_RETURN(std::string signature, certutil::SignWithAlgorithm(signer, algorithm, tbs));
  return der::Sequence({tbs, algorithm_id, der::BitString(signature)});
}

// Stores a certificate made here with its key as a test certificate (a CA
// flagged limited when constrained) and writes the activity line.
base::Result<std::pair<int64_t, certutil::Certificate>> Store(const std::string& der, const certutil::KeyObject& key,
                                                              bool limited) {
  // The DER is parsed back into a Certificate so the stored record has its parsed fields; the test
  // flags and brand are set on it before saving.
  TL_ASSIGN_OR_RETURN(certutil::Certificate cert, certutil::ParseCertificate(der));
  cert.IsTest = true;
  cert.IsLimit = limited;
  cert.BrandName = std::string(TestBrand);
  TL_ASSIGN_OR_RETURN(certutil::PrivateKey record, certutil::ParsePrivateKeyi(key));
  TL_ASSIGN_OR_RETURN(int64_t id, saveCertKeyPair(cert, record));
  // A failed activity log line only produces a warning; the stored certificate still counts.
  if (auto st = LoggingCreateTestCert(cert.Subject.CommonName); !st)
    base::log::Warning("test certificate log line: {}", st.error().message());
  return std::pair{id, std::move(cert)};
}

// Checks what can be checked before any key is made or anything stored.
base::Status CheckTemplate(const TestCertTemp& t) {
  // Runs the same helpers Build calls, early, so that CreateTestCert fails before any test CA is
  // made or stored.
  TL_ASSIGN_OR_RETURN(KeyUsages usages, genKeyUsageExtUsage(t));
  for (int code : usages.ext_key_usage) {
    if (TestExtKeyUsageOID(code).empty()) return base::Fail(fmt::format("x509: unknown extended key usage {}", code));
  }
  TL_RETURN_IF_ERROR(genCertPolicyIDs(t.PolicyID));
  const auto [not_before, not_after] = genCertBeforeAfter(t.VaildDate, std::time(nullptr));
  TL_RETURN_IF_ERROR(Time(not_before));
  TL_RETURN_IF_ERROR(Time(not_after));
  // The key's algorithm and size, as the key generator checks them.
  switch (t.PubAlgo) {
    // RSA sizes must appear in PublicKeyLens, and ECDSA sizes must name a curve GetECCurve knows;
    // SM2 takes any PubLen, and any other PubAlgo fails. Only PubAlgo is checked here, not
    // SignAlgo.
    case certutil::AlgoRSA: {
      const auto& sizes = certutil::PublicKeyLens.at(certutil::AlgoRSA);
      if (std::find(sizes.begin(), sizes.end(), t.PubLen) == sizes.end()) return base::Fail(certutil::ErrWrongKeyLength);
      break;
    }
    case certutil::AlgoECDSA: TL_RETURN_IF_ERROR(certutil::GetECCurve(t.PubLen)); break;
    case certutil::AlgoSM2: break;
    default: return base::Fail(codes::UnsupportKeyStrength.String());
  }
  return {};
}

}  // namespace

std::string_view TestExtKeyUsageOID(int code) {
  // Codes outside 0 to 13 give an empty view, which callers treat as an unknown extended key
  // usage.
  if (code < 0 || code >= static_cast<int>(kExtKeyUsageOIDs.size())) return {};
  return kExtKeyUsageOIDs[static_cast<size_t>(code)];
}

bool TestCertTemp::Constrained() const {
  // Any one of the eight lists being non-empty makes the template constrained;
  // PermittedDNSDomainsCritical alone does not.
  return !PermittedDNSDomains.empty() || !ExcludedDNSDomains.empty() || !PermittedIPRanges.empty() ||
         !ExcludedIPRanges.empty() || !PermittedEmailAddresses.empty() || !ExcludedEmailAddresses.empty() ||
         !PermittedURIDomains.empty() || !ExcludedURIDomains.empty();
}

base::Result<KeyUsages> genKeyUsageExtUsage(const TestCertTemp& t) {
  KeyUsages out;
  switch (t.CertUsage) {
    case kTestCertUsageCustom:
      // A custom template needs at least one key usage bit; the listed bits are or-ed together and
      // the extended usage codes are taken as given.
      if (t.KeyUsage.empty()) return base::Fail(ErrNoKeyUsage);
      for (int bit : t.KeyUsage) out.key_usage |= bit;
      out.ext_key_usage = t.ExtKeyUsage;
      break;
    // Preset usages give key usage bits as 2^n and extended usages as indexes into
    // kExtKeyUsageOIDs; a web certificate, for example, gets bits 0 and 2 with codes 1 and 2.
    case kTestCertUsageWeb: out = {1 | 4, {1, 2}}; break;
    case kTestCertUsageEmail: out = {1 | 4, {4, 2}}; break;
    case kTestCertUsageClient: out = {1, {2}}; break;
    case kTestCertUsageCodeSign: out = {1, {3}}; break;
    default: return base::Fail(codes::Message("不支持的证书用途").Tr());
  }
  return out;
}

std::pair<int64_t, int64_t> genCertBeforeAfter(int months, int64_t now) {
  std::time_t t = static_cast<std::time_t>(now);
  std::tm tm{};
  // Months move the local calendar date, so 12 months from a date gives the same day and clock
  // time a year later; setting tm_isdst to -1 lets mktime settle daylight saving.
  localtime_r(&t, &tm);
  // mktime carries overflowing days and months into the next ones. Beyond
  // 20000 years the dates cannot be written anyway (Build refuses them); the
  // clamp keeps the month field from overflowing.
  constexpr int kMaxMonths = 12 * 20000;
  tm.tm_mon += std::clamp(months, -kMaxMonths, kMaxMonths);
  tm.tm_isdst = -1;
  const int64_t shifted = static_cast<int64_t>(std::mktime(&tm));
  // Negative months put the window in the past, ending now: -3 gives three months ago to now. Zero
  // months gives a window of zero length at now.
  if (months < 0) return {shifted, now};
  return {now, shifted};
}

uint64_t GenSerialNum() {
  while (true) {
    // Eight random bytes are read big-endian into 64 bits.
    const std::string bytes = helper::GenerateRandomKey(8);
    uint64_t v = 0;
    for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
    // The top bit is cleared so the serial is a positive INTEGER that fits int64_t; zero is drawn
    // again.
    v &= 0x7fffffffffffffffULL;
    if (v != 0) return v;
  }
}

std::vector<std::string> genPermittedDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  out.reserve(domains.size());
  // Every '*' is removed wherever it stands, so "*.a.test" becomes ".a.test"; each entry is
  // copied, and the input is left unchanged.
  for (std::string d : domains) {
    std::erase(d, '*');
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<std::string>> genCertPolicyIDs(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    size_t pos = 0;
    // Each dot-separated part must be a non-empty run of digits: "1.2.3" passes, while "", "1..2",
    // "1.2." and "1.a" fail with ErrNotStandardCertPolicy.
    while (true) {
      size_t dot = id.find('.', pos);
      std::string_view part = std::string_view(id).substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
      const bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return base::Fail(ErrNotStandardCertPolicy);
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    // OidFromText can still refuse a digits-only text, which fails the same way; accepted ids are
    // returned as complete OID DER.
    auto content = der::OidFromText(id);
    if (!content) return base::Fail(ErrNotStandardCertPolicy);
    out.push_back(der::Encode(der::kOid, *content));
  }
  return out;
}

TestCertTemp getTLCATemp(bool root, int sign_algo) {
  TestCertTemp t;
  // Defaults shared by every test CA: custom usage with bits 1, 32 and 64, 120 months of validity,
  // and an RSA 2048 key signed with SHA-256.
  t.IsCA = true;
  t.Country = "CN";
  t.Organization = std::string(TestBrand);
  t.OrganizationalUnit = std::string(kRootOU);
  t.Locality = "ShangHai";
  t.Province = "ShangHai";
  t.CertUsage = kTestCertUsageCustom;
  t.KeyUsage = {1, 32, 64};
  t.VaildDate = 120;
  t.PubAlgo = certutil::AlgoRSA;
  t.PubLen = 2048;
  t.SignHash = certutil::HashSHA256;
  t.SignAlgo = certutil::AlgoRSA;
  t.CommonName = std::string(kRootCN);
  auto sm2 = [&t](std::string_view cn, std::string_view ou) {
    t.CommonName = std::string(cn);
    t.OrganizationalUnit = std::string(ou);
    t.PubAlgo = certutil::AlgoSM2;
    t.PubLen = 256;
    t.SignHash = certutil::HashSM3;
    t.SignAlgo = certutil::AlgoSM2;
  };
  // Roots last 240 months. An ECDSA root gets a 256-bit ECDSA key signed with ECDSA, an SM2 root
  // gets the SM2 values, and any other algorithm keeps the RSA defaults.
  if (root) {
    t.VaildDate = 240;
    if (sign_algo == certutil::AlgoECDSA) {
      t.PubAlgo = certutil::AlgoECDSA;
      t.PubLen = 256;
      t.SignAlgo = certutil::AlgoECDSA;
    } else if (sign_algo == certutil::AlgoSM2) {
      sm2(kSM2RootCN, kSM2RootOU);
    }
    return t;
  }
  switch (sign_algo) {
    case certutil::AlgoRSA: t.CommonName = std::string(kRSACACN); break;
    // An ECDSA intermediate gets a 256-bit ECDSA key but keeps SignAlgo RSA, so its own issuer
    // lookup asks for the RSA-named root.
    case certutil::AlgoECDSA:
      t.CommonName = std::string(kECCCACN);
      t.PubAlgo = certutil::AlgoECDSA;
      t.PubLen = 256;
      break;
    case certutil::AlgoSM2: sm2(kSM2CACN, kSM2CAOU); break;
    default: break;
  }
  return t;
}

base::Result<TestCertTemp::Built> TestCertTemp::createTestCert(const certutil::Certificate* issuer,
                                                               const certutil::KeyObject& issuer_key) const {
  // The template is checked again here because getTestCA calls this for CA templates that
  // CreateTestCert never checked.
  TL_RETURN_IF_ERROR(CheckTemplate(*this));
  TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::CreatePrivateKey(PubAlgo, PubLen));
  // The form follows the key algorithm: SM2 keys make SM2 certificates, RSA and ECDSA keys make
  // X.509 ones.
  const Form form = PubAlgo == certutil::AlgoSM2 ? Form::kSM2 : Form::kX509;
  TL_ASSIGN_OR_RETURN(std::string der, Build(*this, form, issuer, issuer_key, key));
  return Built{std::move(der), std::move(key)};
}

base::Result<std::pair<certutil::Certificate, certutil::KeyObject>> TestCertTemp::getTestCA(int64_t parent_id) const {
  using Issuer = std::pair<certutil::Certificate, certutil::KeyObject>;
  // A parent row is used only when it exists and its key decrypts to a certificate key; otherwise
  // the search falls through to stored and new test CAs.
  if (parent_id > 0) {
    auto row = model::FindByID<model::CACert>(parent_id);
    if (row) {
      if (auto key = DecryptedKeyObject(row->key_id)) {
        TL_ASSIGN_OR_RETURN(certutil::Certificate cert, certutil::ParseCertificate(row->public_key));
        return Issuer{std::move(cert), std::move(*key)};
      }
    }
  }
  // A constrained template skips stored CAs and always gets a new CA that carries its constraints.
  const bool constrained = Constrained();
  if (!constrained) {
    // The first active stored test CA with the looked-up common name, algorithm, CA flag and SM2
    // flag is reused if its key decrypts. A lookup error fails the request, while an unusable key
    // leads to a new CA being created.
    auto found = model::FindTestCACerts(std::string(LookupCommonName(SignAlgo, IsCA)),
                                        std::string(LookupAlgoName(SignAlgo)), IsCA, SignAlgo == certutil::AlgoSM2,
                                        kActive);
    if (!found) return base::Fail("find test ca", found.error());
    if (!found->empty()) {
      const model::CACert& first = found->front();
      if (auto key = DecryptedKeyObject(first.key_id)) {
        TL_ASSIGN_OR_RETURN(certutil::Certificate cert, certutil::ParseCertificate(first.public_key));
        return Issuer{std::move(cert), std::move(*key)};
      }
    }
  }

  // getTLCATemp always sets IsCA, so the recursive getTestCA below asks for a root. The
  // requester's constraints are copied so that the new CA carries them.
  TestCertTemp ca = getTLCATemp(IsCA, SignAlgo);
  ca.PermittedDNSDomainsCritical = PermittedDNSDomainsCritical;
  ca.PermittedDNSDomains = PermittedDNSDomains;
  ca.ExcludedDNSDomains = ExcludedDNSDomains;
  ca.PermittedIPRanges = PermittedIPRanges;
  ca.ExcludedIPRanges = ExcludedIPRanges;
  ca.PermittedEmailAddresses = PermittedEmailAddresses;
  ca.ExcludedEmailAddresses = ExcludedEmailAddresses;
  ca.PermittedURIDomains = PermittedURIDomains;
  ca.ExcludedURIDomains = ExcludedURIDomains;

  Built built;
  // A CA request is issued by a new self-signed root; any other request gets a new intermediate
  // signed by a root that the recursion finds or makes.
  if (IsCA) {
    TL_ASSIGN_OR_WRAP(built, ca.createTestCert(nullptr, {}), "create ca cert failed");
  } else {
    TL_ASSIGN_OR_WRAP(Issuer root, ca.getTestCA(0), "get test ca failed");
    TL_ASSIGN_OR_WRAP(built, ca.createTestCert(&root.first, root.second), "create mid ca cert failed");
  }
  // A CA that cannot be stored would sign this one certificate and be lost:
  // its certificates could never chain again. Its failure ends the request.
  TL_ASSIGN_OR_WRAP(auto stored, Store(built.der, built.key, constrained), "store test ca failed");
  return Issuer{std::move(stored.second), std::move(built.key)};
}

base::Result<int64_t> CreateTestCert(TestCertTemp temp, int64_t parent_id) {
  // An e-mail certificate needs an address, which then also goes into the subject; any other usage
  // needs a common name.
  if (temp.CertUsage == kTestCertUsageEmail) {
    if (temp.Email.empty()) return base::Fail(ErrNoEmailForEmailCert);
    temp.EmailSubject = true;
  } else if (temp.CommonName.empty()) {
    return base::Fail(ErrNoCommonName);
  }
  // Template errors come before any test CA is made.
  TL_RETURN_IF_ERROR(CheckTemplate(temp));

  TestCertTemp::Built built;
  // A CA without a parent is self-signed directly; a CA with a parent_id, and every non-CA
  // certificate, needs an issuer from getTestCA.
  if (temp.IsCA && parent_id <= 0) {
    TL_ASSIGN_OR_RETURN(built, temp.createTestCert(nullptr, {}));
  } else {
    TL_ASSIGN_OR_RETURN(auto issuer, temp.getTestCA(parent_id));
    TL_ASSIGN_OR_RETURN(built, temp.createTestCert(&issuer.first, issuer.second));
  }
  // The requested certificate is stored with limited false, whatever its constraints, and its row
  // id is returned.
  TL_ASSIGN_OR_RETURN(auto stored, Store(built.der, built.key, false));
  return stored.first;
}

}  // namespace tlcore
