// Self-signed certificates that a TLS server presents to answer the
// TLS-SNI-01, TLS-SNI-02 and TLS-ALPN-01 challenges. Nothing here touches
// the network; only the account key's key authorization goes in.
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "pkg/base/ossl.h"
#include "pkg/third/acme/acmev1/acme.h"

namespace acmev1 {
namespace {

using SysTime = std::chrono::system_clock::time_point;

// id-pe-acmeIdentifier: the extension of a TLS-ALPN-01 certificate.
constexpr char kAcmeIdentifierOID[] = "1.3.6.1.5.5.7.1.30.1";

// The raw 32 digest bytes, not hex: DigestName turns them into names, and TLSALPN01ChallengeCert
// puts them into the extension as they are.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// The SHA-256 of text as 64 lower-case hex digits, split in halves.
std::pair<std::string, std::string> DigestName(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two digits, high nibble first, so byte 0xa7 gives "a7" and the 32 bytes give
  // 64 digits.
  for (unsigned char b : Sha256(text)) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  // Each half is 32 digits, one DNS label apiece; for TLS-SNI-01 the name a.b.acme.invalid is then
  // 32 + 1 + 32 + 13 = 78 characters long.
  return {hex.substr(0, 32), hex.substr(32)};
}

base::Error SslError(std::string_view what) {
  return base::Error("acme: " + std::string(what) + ": " + base::OpensslErrorText());
}

// X509V3_EXT_i2d DER-encodes value with the method OpenSSL registers for nid, so value must be
// that nid's structure and stays the caller's to free; -1 appends, so extensions keep the order of
// the calls.
base::Status AddExtension(X509* cert, int nid, bool critical, void* value) {
  base::X509ExtensionPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::Fail(SslError("certificate extension"));
  return {};
}

// Adds basic constraints, key usage, extended key usage, subject names and then the extra
// extensions, in that order and each only when the template asks for it. The first failure is
// returned; extensions already added stay on cert, which CreateSelfSigned then discards.
base::Status AddExtensions(X509* cert, const CertTemplate& t) {
  if (t.BasicConstraintsValid) {
    base::OsslPtr<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
    bc->ca = t.IsCA ? 0xff : 0;
    TL_RETURN_IF_ERROR(AddExtension(cert, NID_basic_constraints, true, bc.get()));
  }
  if (t.KeyUsage != 0) {
    base::OsslPtr<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(ASN1_BIT_STRING_new());
    // KU_* values are the DER bits as OpenSSL reads them back: bit 0 is 0x80
    // of the first byte, bit 8 (decipherOnly) 0x80 of the second.
    for (int bit = 0; bit < 9; ++bit) {
      // Traced for the default template: KU_DIGITAL_SIGNATURE (0x80) matches bit 0, and
      // KU_KEY_ENCIPHERMENT (0x20) matches bit 2, since 0x80 >> 2 is 0x20.
      const int mask = bit < 8 ? (0x80 >> bit) : 0x8000;
      if ((t.KeyUsage & mask) != 0 && ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) {
        return base::Fail(SslError("key usage"));
      }
    }
    TL_RETURN_IF_ERROR(AddExtension(cert, NID_key_usage, true, ku.get()));
  }
  if (!t.ExtKeyUsage.empty()) {
    base::OsslPtr<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
    for (const auto& oid : t.ExtKeyUsage) {
      // With no_name set to 1 only dotted numeric OIDs are accepted, so a short name such as
      // "serverAuth" fails here.
      ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
      if (obj == nullptr || sk_ASN1_OBJECT_push(eku.get(), obj) == 0) {
        ASN1_OBJECT_free(obj);
        return base::Fail(SslError("extended key usage"));
      }
    }
    TL_RETURN_IF_ERROR(AddExtension(cert, NID_ext_key_usage, false, eku.get()));
  }
  if (!t.DNSNames.empty()) {
    base::GeneralNamesPtr names(GENERAL_NAMES_new());
    for (const auto& dns : t.DNSNames) {
      GENERAL_NAME* gn = GENERAL_NAME_new();
      ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
      if (gn == nullptr || ia5 == nullptr || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
        GENERAL_NAME_free(gn);
        ASN1_IA5STRING_free(ia5);
        return base::Fail(SslError("subject alternative name"));
      }
      GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
      sk_GENERAL_NAME_push(names.get(), gn);
    }
    TL_RETURN_IF_ERROR(AddExtension(cert, NID_subject_alt_name, false, names.get()));
  }
  for (const auto& extra : t.ExtraExtensions) {
    // Value is the extension's complete DER content, already encoded by the caller (an OCTET
    // STRING for acmeIdentifier), and gets wrapped once more as the extension's octet string.
    base::Asn1ObjectPtr obj(OBJ_txt2obj(extra.OID.c_str(), 1));
    base::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
    if (!obj || !value ||
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(extra.Value.data()),
                              static_cast<int>(extra.Value.size())) != 1) {
      return base::Fail(SslError("extra extension"));
    }
    base::X509ExtensionPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), extra.Critical ? 1 : 0, value.get()));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::Fail(SslError("extra extension"));
  }
  return {};
}

// The digest a key signs certificates with: that of its JWS algorithm for
// RSA and the NIST curves, SHA-256 for other curves, none for keys that
// hash internally (Ed25519).
const EVP_MD* SigningDigest(const EVP_PKEY* key) {
  if (auto h = acmejws::jwsHasher(key)) return h->md;
  // X509_sign needs a null digest for Ed25519 and Ed448, which hash the message themselves.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 || EVP_PKEY_get_base_id(key) == EVP_PKEY_ED448) return nullptr;
  return EVP_sha256();
}

// Builds a version 3 certificate whose issuer is its own subject and signs it with key, so key
// must hold the private half; returns the DER bytes. Validity times pass through time_t, so they
// are whole seconds.
base::Result<std::string> CreateSelfSigned(const CertTemplate& t, EVP_PKEY* key) {
  base::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::Fail(SslError("certificate"));
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), t.SerialNumber) != 1) {
    return base::Fail(SslError("serial number"));
  }
  const auto to_time_t = [](SysTime tp) { return std::chrono::system_clock::to_time_t(tp); };
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), to_time_t(t.NotBefore)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), to_time_t(t.NotAfter)) == nullptr) {
    return base::Fail(SslError("validity"));
  }
  // With an empty CommonName the subject and issuer stay empty names; the set calls below store
  // copies, so name is freed at scope end.
  base::X509NamePtr name(X509_NAME_new());
  // Set as a plain UTF8String: the challenge names (78 characters and more)
  // are longer than the common-name bound OpenSSL checks on other forms.
  if (!t.CommonName.empty() &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(t.CommonName.data()),
                                 static_cast<int>(t.CommonName.size()), -1, 0) != 1) {
    return base::Fail(SslError("subject"));
  }
  if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return base::Fail(SslError("certificate"));
  }
  TL_RETURN_IF_ERROR(AddExtensions(cert.get(), t));
  if (X509_sign(cert.get(), key, SigningDigest(key)) <= 0) return base::Fail(SslError("sign certificate"));
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates a buffer of len bytes, which is copied into out and then
  // freed with OPENSSL_free.
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return base::Fail(SslError("encode certificate"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Serial 1, valid from now for 24 hours, not a CA, digital signature and key encipherment, server
// authentication; DNS names and common name stay empty for tlsChallengeCert to fill.
CertTemplate defaultTLSChallengeCertTemplate(SysTime now) {
  CertTemplate t;
  t.SerialNumber = 1;
  t.NotBefore = now;
  t.NotAfter = now + std::chrono::hours(24);
  t.BasicConstraintsValid = true;
  t.IsCA = false;
  t.KeyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
  t.ExtKeyUsage = {"1.3.6.1.5.5.7.3.1"};  // server authentication
  return t;
}

// Options apply in order: a second key option fails, and a later template replaces an earlier one,
// so {WithTemplate(a), WithKey(k), WithTemplate(b)} uses b with k. Without a key, each call makes
// a new P-256 key. names always replaces the template's DNS names, and its first entry becomes the
// common name.
base::Result<TLSCertificate> tlsChallengeCert(const std::vector<std::string>& names,
                                              const std::vector<CertOption>& opts) {
  CertTemplate tmpl = defaultTLSChallengeCertTemplate(std::chrono::system_clock::now());
  std::shared_ptr<EVP_PKEY> key;
  for (const auto& opt : opts) {
    if (const auto* k = std::get_if<certOptKey>(&opt)) {
      if (key) return base::Fail("acme: duplicate key option");
      key = k->Key;
    } else {
      tmpl = std::get<certOptTemplate>(opt).Template;
    }
  }
  if (!key) {
    key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    if (!key) return base::Fail(SslError("generate key"));
  }
  tmpl.DNSNames = names;
  tmpl.CommonName = names.empty() ? "" : names.front();
  TL_ASSIGN_OR_RETURN(std::string der, CreateSelfSigned(tmpl, key.get()));
  return TLSCertificate{{std::move(der)}, key};
}

// The key authorization comes first, so an account key keyAuth cannot use fails before any
// certificate is made; the name returned is the certificate's only DNS name and its common name.
base::Result<std::pair<TLSCertificate, std::string>> Client::TLSSNI01ChallengeCert(
    std::string_view token, const std::vector<CertOption>& opts) const {
  TL_ASSIGN_OR_RETURN(std::string ka, acmejws::keyAuth(Key.get(), token));
  const auto [a, b] = DigestName(ka);
  const std::string name = a + "." + b + ".acme.invalid";
  TL_ASSIGN_OR_RETURN(TLSCertificate cert, tlsChallengeCert({name}, opts));
  return std::pair{std::move(cert), name};
}

// Two names: sanA from the token's digest, sanB from the key authorization's; sanA is listed
// first, so it is also the common name and the name returned.
base::Result<std::pair<TLSCertificate, std::string>> Client::TLSSNI02ChallengeCert(
    std::string_view token, const std::vector<CertOption>& opts) const {
  const auto [ta, tb] = DigestName(token);
  const std::string sanA = ta + "." + tb + ".token.acme.invalid";
  TL_ASSIGN_OR_RETURN(std::string ka, acmejws::keyAuth(Key.get(), token));
  const auto [ka1, ka2] = DigestName(ka);
  const std::string sanB = ka1 + "." + ka2 + ".ka.acme.invalid";
  TL_ASSIGN_OR_RETURN(TLSCertificate cert, tlsChallengeCert({sanA, sanB}, opts));
  return std::pair{std::move(cert), sanA};
}

base::Result<TLSCertificate> Client::TLSALPN01ChallengeCert(std::string_view token, const std::string& domain,
                                                            const std::vector<CertOption>& opts) const {
  TL_ASSIGN_OR_RETURN(std::string ka, acmejws::keyAuth(Key.get(), token));
  // DER OCTET STRING of the 32 digest bytes.
  const std::string value = std::string("\x04\x20", 2) + Sha256(ka);
  // Template options are taken out here so the acmeIdentifier extension lands on the last template
  // given, or the default; key options pass through, keeping the duplicate-key check in
  // tlsChallengeCert.
  CertTemplate tmpl = defaultTLSChallengeCertTemplate(std::chrono::system_clock::now());
  std::vector<CertOption> new_opts;
  for (const auto& opt : opts) {
    if (const auto* t = std::get_if<certOptTemplate>(&opt)) {
      tmpl = t->Template;
    } else {
      new_opts.push_back(opt);
    }
  }
  tmpl.ExtraExtensions.push_back(Extension{kAcmeIdentifierOID, true, value});
  // Appended last, so it overrides every template in tlsChallengeCert: the test's {T7, key, T42}
  // becomes {key, copy of T42 with the extension}, and the caller's T42 is left unchanged.
  new_opts.push_back(certOptTemplate{std::move(tmpl)});
  return tlsChallengeCert({domain}, new_opts);
}

}  // namespace acmev1
