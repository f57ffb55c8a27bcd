#include "pkg/helper/certutil/csr.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "codes/codes.h"
#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/der.h"

namespace certutil {
namespace {

using SA = SignatureAlgorithm;

constexpr std::string_view kSM2ID = "1234567812345678";

// The key families a request can be signed with.
enum class Family { kRSA, kECDSA, kEd25519, kSM2, kMLDSA, kOther };

struct SigAlg {
  SA algorithm;
  std::string_view oid;
  bool null_params;  // RSA identifiers carry NULL parameters, the others none
  int hash;          // hash code; 0 for Ed25519, which hashes internally
  Family family;
};

constexpr std::array<SigAlg, 12> kSigAlgs = {{
    {SA::SHA1WithRSA, "1.2.840.113549.1.1.5", true, HashSHA1, Family::kRSA},
    {SA::SHA256WithRSA, "1.2.840.113549.1.1.11", true, HashSHA256, Family::kRSA},
    {SA::SHA384WithRSA, "1.2.840.113549.1.1.12", true, HashSHA384, Family::kRSA},
    {SA::SHA512WithRSA, "1.2.840.113549.1.1.13", true, HashSHA512, Family::kRSA},
    {SA::ECDSAWithSHA1, "1.2.840.10045.4.1", false, HashSHA1, Family::kECDSA},
    {SA::ECDSAWithSHA256, "1.2.840.10045.4.3.2", false, HashSHA256, Family::kECDSA},
    {SA::ECDSAWithSHA384, "1.2.840.10045.4.3.3", false, HashSHA384, Family::kECDSA},
    {SA::ECDSAWithSHA512, "1.2.840.10045.4.3.4", false, HashSHA512, Family::kECDSA},
    {SA::PureEd25519, "1.3.101.112", false, 0, Family::kEd25519},
    {SA::SM2WithSM3, "1.2.156.10197.1.501", false, HashSM3, Family::kSM2},
    {SA::SM2WithSHA1, "1.2.156.10197.1.502", false, HashSHA1, Family::kSM2},
    {SA::SM2WithSHA256, "1.2.156.10197.1.503", false, HashSHA256, Family::kSM2},
}};

const SigAlg& Find(SA algorithm) {
  for (const auto& a : kSigAlgs)
    if (a.algorithm == algorithm) return a;
  throw std::logic_error("signature algorithm without identifier");
}

const EVP_MD* Digest(int hash) {
  switch (hash) {
    case HashSHA1: return EVP_sha1();
    case HashSHA256: return EVP_sha256();
    case HashSHA384: return EVP_sha384();
    case HashSHA512: return EVP_sha512();
    case HashSM3: return EVP_sm3();
    default: return nullptr;
  }
}

base::Error OpensslError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, base::OpensslErrorText()));
}

Family FamilyOf(const EVP_PKEY* key) {
  switch (KindOf(key)) {
    case KeyKind::kRSA: return Family::kRSA;
    case KeyKind::kECDSA: return Family::kECDSA;
    case KeyKind::kSM2: return Family::kSM2;
    default: return EVP_PKEY_is_a(key, "ED25519") ? Family::kEd25519 : Family::kOther;
  }
}

// A key ready to sign a request: its SubjectPublicKeyInfo and how it signs
// the to-be-signed bytes under an algorithm.
struct SigningKey {
  Family family = Family::kOther;
  int bits = 0;
  std::string spki;
  std::function<base::Result<std::string>(const SigAlg&, std::string_view tbs)> sign;
};

base::Result<std::string> PublicKeyDER(const EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &out);
  if (n <= 0) return base::Fail(OpensslError("encode public key"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

using KeyRef = std::shared_ptr<EVP_PKEY>;

KeyRef Share(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return KeyRef(key, EVP_PKEY_free);
}

// An SM2-typed copy of an SM2 key, whichever OpenSSL type holds it: an EC
// key on the SM2 curve would otherwise sign plain ECDSA.
base::Result<KeyRef> AsSM2Key(EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "SM2")) return Share(key);
  OSSL_PARAM* params = nullptr;
  if (EVP_PKEY_todata(key, EVP_PKEY_KEYPAIR, &params) != 1) return base::Fail(OpensslError("SM2 key"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> owned(params, OSSL_PARAM_free);
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* out = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params) != 1) {
    return base::Fail(OpensslError("SM2 key"));
  }
  return KeyRef(out, EVP_PKEY_free);
}

std::string Hash(int hash, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, Digest(hash), nullptr) != 1) {
    base::log::Panic("digest failed: {}", base::OpensslErrorText());
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// Signs tbs with an OpenSSL key under the digest of alg (none for Ed25519).
// SM2 always signs with SM3 and the SM2 ID; under SM2 with SHA-1 or SHA-256
// the message it signs is the SHA digest of tbs.
base::Result<std::string> EvpSign(EVP_PKEY* key, const SigAlg& alg, std::string_view tbs) {
  const EVP_MD* md = Digest(alg.hash);
  std::string prehashed;
  base::EvpPkeyCtxPtr sm2_ctx;  // outlives md_ctx, which borrows it
  base::EvpMdCtxPtr md_ctx(EVP_MD_CTX_new());
  if (md_ctx == nullptr) return base::Fail(OpensslError("sign request"));
  if (alg.family == Family::kSM2) {
    if (alg.hash != HashSM3) {
      prehashed = Hash(alg.hash, tbs);
      tbs = prehashed;
      md = EVP_sm3();
    }
    sm2_ctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (sm2_ctx == nullptr || EVP_PKEY_CTX_set1_id(sm2_ctx.get(), kSM2ID.data(), kSM2ID.size()) != 1)
      return base::Fail(OpensslError("sign request"));
    EVP_MD_CTX_set_pkey_ctx(md_ctx.get(), sm2_ctx.get());
  }
  const auto* in = reinterpret_cast<const unsigned char*>(tbs.data());
  size_t len = 0;
  if (EVP_DigestSignInit(md_ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(md_ctx.get(), nullptr, &len, in, tbs.size()) != 1)
    return base::Fail(OpensslError("sign request"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(md_ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, tbs.size()) != 1)
    return base::Fail(OpensslError("sign request"));
  sig.resize(len);
  return sig;
}

// The signing key of an OpenSSL private key.
base::Result<SigningKey> FromKeyObject(const KeyObject& key) {
  SigningKey sk;
  if (key.evp() == nullptr) {
    sk.family = key.pqc() ? Family::kMLDSA : Family::kOther;
    return sk;
  }
  sk.family = FamilyOf(key.evp());
  sk.bits = EVP_PKEY_get_bits(key.evp());
  KeyRef signer = Share(key.evp());
  if (sk.family == Family::kECDSA || sk.family == Family::kSM2) {
    TL_ASSIGN_OR_RETURN(sk.spki, MarshalECPublicKey(key.evp()));
    if (sk.family == Family::kSM2) {
      TL_ASSIGN_OR_RETURN(signer, AsSM2Key(key.evp()));
    }
  } else if (sk.family == Family::kRSA || sk.family == Family::kEd25519) {
    TL_ASSIGN_OR_RETURN(sk.spki, PublicKeyDER(key.evp()));
  }
  sk.sign = [signer](const SigAlg& alg, std::string_view tbs) { return EvpSign(signer.get(), alg, tbs); };
  return sk;
}

// The signing key of an outside signer: its public key decides the family.
base::Result<SigningKey> FromSigner(const CsrSigner& signer) {
  SigningKey sk;
  TL_ASSIGN_OR_RETURN(sk.spki, signer.PublicKeyInfo());
  const auto* p = reinterpret_cast<const unsigned char*>(sk.spki.data());
  base::EvpPkeyPtr pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(sk.spki.size())));
  if (pub == nullptr) return base::Fail(OpensslError("x509: signer's public key"));
  sk.family = FamilyOf(pub.get());
  sk.bits = EVP_PKEY_get_bits(pub.get());
  if (sk.family != Family::kRSA && sk.family != Family::kECDSA)
    return base::Fail("x509: a signer's key must be an RSA or ECDSA key");
  sk.sign = [&signer](const SigAlg& alg, std::string_view tbs) {
    return signer.SignDigest(alg.hash, Hash(alg.hash, tbs));
  };
  return sk;
}

// The signature algorithm of CreateX509: the one SignHash | KeyAlgo names,
// else the key's default.
base::Result<const SigAlg*> X509Algorithm(int requested, const SigningKey& key) {
  if (key.family != Family::kRSA && key.family != Family::kECDSA && key.family != Family::kEd25519)
    return base::Fail("x509: only RSA, ECDSA and Ed25519 keys supported");
  SA a = SA::Unknown;
  switch (requested) {
    case HashSHA1 | AlgoRSA: a = SA::SHA1WithRSA; break;
    case HashSHA1 | AlgoECDSA: a = SA::ECDSAWithSHA1; break;
    case HashSHA256 | AlgoRSA: a = SA::SHA256WithRSA; break;
    case HashSHA256 | AlgoECDSA: a = SA::ECDSAWithSHA256; break;
    case HashSHA384 | AlgoRSA: a = SA::SHA384WithRSA; break;
    case HashSHA384 | AlgoECDSA: a = SA::ECDSAWithSHA384; break;
    case HashSHA512 | AlgoRSA: a = SA::SHA512WithRSA; break;
    case HashSHA512 | AlgoECDSA: a = SA::ECDSAWithSHA512; break;
    default: break;
  }
  if (a == SA::Unknown) {
    switch (key.family) {
      case Family::kRSA: a = SA::SHA256WithRSA; break;
      case Family::kEd25519: a = SA::PureEd25519; break;
      default:
        a = key.bits > 384 ? SA::ECDSAWithSHA512 : key.bits > 256 ? SA::ECDSAWithSHA384 : SA::ECDSAWithSHA256;
    }
  }
  const SigAlg& alg = Find(a);
  if (alg.family != key.family) return base::Fail("x509: requested SignatureAlgorithm does not match private key type");
  return &alg;
}

// The signature algorithm of CreateSM2.
const SigAlg& SM2Algorithm(int requested) {
  switch (requested) {
    case HashSHA1 | AlgoSM2: return Find(SA::SM2WithSHA1);
    case HashSHA256 | AlgoSM2: return Find(SA::SM2WithSHA256);
    default: return Find(SA::SM2WithSM3);
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      n = 1, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
  });
}

base::Result<std::string> DirectoryString(std::string_view value) {
  if (Printable(value)) return der::Encode(der::kPrintableString, value);
  if (!ValidUTF8(value)) return base::Fail("asn1: string not valid UTF-8");
  return der::Encode(der::kUtf8String, value);
}

// The subject as an RDN sequence, one attribute per RDN, empty fields left out.
base::Result<std::string> MarshalSubject(const CsrRequest& r) {
  const std::array<std::pair<std::string_view, const std::string*>, 8> fields = {{
      {"2.5.4.6", &r.Country},
      {"2.5.4.8", &r.Province},
      {"2.5.4.7", &r.Locality},
      {"2.5.4.9", &r.StreetAddress},
      {"2.5.4.17", &r.PostalCode},
      {"2.5.4.10", &r.Organization},
      {"2.5.4.11", &r.OrganizationalUnit},
      {"2.5.4.3", &r.CommonName},
  }};
  std::vector<std::string> rdns;
  for (const auto& [oid, value] : fields) {
    if (value->empty()) continue;
    TL_ASSIGN_OR_RETURN(std::string text, DirectoryString(*value));
    rdns.push_back(der::Set({der::Sequence({der::Oid(oid), text})}));
  }
  return der::Sequence(rdns);
}

std::vector<std::string> DNSNames(const CsrRequest& r) {
  std::vector<std::string> names = r.SANs;
  if (std::find(names.begin(), names.end(), r.CommonName) == names.end()) names.push_back(r.CommonName);
  return names;
}

std::vector<std::string> Emails(const CsrRequest& r) {
  if (r.Email.empty()) return {};
  return {r.Email};
}

base::Status CheckIA5(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::Fail(fmt::format("x509: \"{}\" cannot be encoded as an IA5String", s));
  }
  return {};
}

base::Result<std::string> IPBytes(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) != 1) return base::Fail(fmt::format("invalid IP address \"{}\"", text));
  static constexpr unsigned char kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kV4InV6, kV4InV6 + 12, buf)) return std::string(reinterpret_cast<char*>(buf + 12), 4);
  return std::string(reinterpret_cast<char*>(buf), 16);
}

// The subjectAltName value: e-mail addresses, DNS names, IP addresses.
base::Result<std::string> SubjectAltName(const std::vector<std::string>& dns, const std::vector<std::string>& emails,
                                         const std::vector<std::string>& ips) {
  std::string names;
  for (const auto& e : emails) {
    TL_RETURN_IF_ERROR(CheckIA5(e));
    names += der::Encode(der::ContextTag(1, false), e);
  }
  for (const auto& d : dns) {
    TL_RETURN_IF_ERROR(CheckIA5(d));
    names += der::Encode(der::ContextTag(2, false), d);
  }
  for (const auto& ip : ips) {
    TL_ASSIGN_OR_RETURN(std::string bytes, IPBytes(ip));
    names += der::Encode(der::ContextTag(7, false), bytes);
  }
  return der::Encode(der::kSequence, names);
}

// The extensionRequest attribute holding exts.
std::string ExtensionRequest(const std::vector<CsrExtension>& exts) {
  std::vector<std::string> encoded;
  for (const auto& e : exts) {
    std::vector<std::string> parts = {der::Oid(e.Id)};
    if (e.Critical) parts.push_back(der::Boolean(true));
    parts.push_back(der::OctetString(e.Value));
    encoded.push_back(der::Sequence(parts));
  }
  return der::Sequence({der::Oid(oidExtensionRequest), der::Set({der::Sequence(encoded)})});
}

std::string RequestInfo(std::string_view subject, std::string_view spki, const std::vector<std::string>& attributes) {
  std::string attrs;
  for (const auto& a : attributes) attrs += a;
  return der::Sequence({der::Integer(0), subject, spki, der::Encode(der::ContextTag(0, true), attrs)});
}

std::string SignedRequest(std::string_view info, std::string_view oid, bool null_params, std::string_view signature) {
  std::string alg = null_params ? der::Sequence({der::Oid(oid), der::Null()}) : der::Sequence({der::Oid(oid)});
  return der::Sequence({info, alg, der::BitString(signature)});
}

// The request of CreateX509 and CreateSM2, signed by key with alg; tmpl
// receives what was signed.
base::Result<std::string> BuildSigned(const CsrRequest& r, const SigningKey& key, const SigAlg& alg,
                                      CsrTemplate& tmpl) {
  TL_ASSIGN_OR_RETURN(tmpl.RawSubject, MarshalSubject(r));
  tmpl.DNSNames = DNSNames(r);
  tmpl.EmailAddresses = Emails(r);
  tmpl.SignatureAlgo = alg.algorithm;
  if (r.OCSPMustStaple > 0) {
    tmpl.ExtraExtensions.push_back(
        {std::string(OIDOCSPMustStaple), r.OCSPMustStaple == 2, std::string(OCSPMustStapleValue)});
  }
  TL_ASSIGN_OR_RETURN(std::string san, SubjectAltName(tmpl.DNSNames, tmpl.EmailAddresses, {}));
  std::vector<CsrExtension> exts = {{std::string(oidSubjectAltName), false, san}};
  exts.insert(exts.end(), tmpl.ExtraExtensions.begin(), tmpl.ExtraExtensions.end());
  std::string info = RequestInfo(tmpl.RawSubject, key.spki, {ExtensionRequest(exts)});
  TL_ASSIGN_OR_RETURN(std::string signature, key.sign(alg, info));
  return SignedRequest(info, alg.oid, alg.null_params, signature);
}

// The request of CreateX509, which keeps what it signed in X509Template.
base::Result<std::string> BuildX509(CsrRequest& r, const SigningKey& key) {
  TL_ASSIGN_OR_RETURN(const SigAlg* alg, X509Algorithm(r.SignHash | r.KeyAlgo, key));
  CsrTemplate tmpl;
  TL_ASSIGN_OR_RETURN(std::string der, BuildSigned(r, key, *alg, tmpl));
  r.X509Template = std::move(tmpl);
  return der;
}

// Logs err under prefix and returns it.
base::Error Logged(std::string_view prefix, base::Error err) {
  base::log::Error("{}{}", prefix, err.message());
  return err;
}

}  // namespace

std::string SignatureAlgorithmIdentifier(SignatureAlgorithm algorithm) {
  for (const auto& a : kSigAlgs) {
    if (a.algorithm == algorithm) {
      return a.null_params ? der::Sequence({der::Oid(a.oid), der::Null()}) : der::Sequence({der::Oid(a.oid)});
    }
  }
  return {};
}

base::Result<std::string> SignWithAlgorithm(const KeyObject& key, SignatureAlgorithm algorithm,
                                            std::string_view tbs) {
  const SigAlg* alg = nullptr;
  for (const auto& a : kSigAlgs)
    if (a.algorithm == algorithm) alg = &a;
  if (alg == nullptr) return base::Fail("x509: cannot sign with this signature algorithm");
  TL_ASSIGN_OR_RETURN(SigningKey sk, FromKeyObject(key));
  if (sk.family != alg->family || !sk.sign)
    return base::Fail("x509: requested SignatureAlgorithm does not match private key type");
  return sk.sign(*alg, tbs);
}

base::Result<std::string_view> GetECCurve(int size) {
  switch (size) {
    case 224: return std::string_view("P-224");
    case 256: return std::string_view("P-256");
    case 384: return std::string_view("P-384");
    case 521: return std::string_view("P-521");
    default: return base::Fail(ErrWrongKeyLength);
  }
}

base::Result<KeyObject> CreatePrivateKey(int algo, int size) {
  EVP_PKEY* key = nullptr;
  switch (algo) {
    case AlgoRSA: {
      const auto& sizes = PublicKeyLens.at(AlgoRSA);
      if (std::find(sizes.begin(), sizes.end(), size) == sizes.end()) return base::Fail(ErrWrongKeyLength);
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(size));
      break;
    }
    case AlgoECDSA: {
      TL_ASSIGN_OR_RETURN(std::string_view curve, GetECCurve(size));
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", std::string(curve).c_str());
      break;
    }
    case AlgoSM2:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
      break;
    default:
      return base::Fail(codes::UnsupportKeyStrength.String());
  }
  if (key == nullptr) return base::Fail(OpensslError("generate key"));
  return KeyObject(base::EvpPkeyPtr(key));
}

base::Result<std::vector<std::string>> buildCSRAttributes(const std::vector<std::string>& dns_names,
                                                          const std::vector<std::string>& emails,
                                                          const std::vector<std::string>& ips) {
  if (dns_names.empty() && emails.empty() && ips.empty()) return std::vector<std::string>{};
  for (const auto& d : dns_names)
    if (d.empty()) return base::Fail("DNS name cannot be empty");
  for (const auto& e : emails)
    if (e.empty()) return base::Fail("email address cannot be empty");
  TL_ASSIGN_OR_WRAP(std::string san, SubjectAltName(dns_names, emails, ips), "failed to marshal SAN values");
  return std::vector<std::string>{ExtensionRequest({{std::string(oidSubjectAltName), false, san}})};
}

base::Result<CsrResult> CsrRequest::CreateX509(const KeyObject& key) {
  KeyObject k = key;
  if (k.empty()) {
    auto generated = CreatePrivateKey(KeyAlgo, KeyStrength);
    if (!generated) return base::Fail(Logged("CreateX509: ", generated.error()));
    k = std::move(*generated);
  }
  TL_ASSIGN_OR_RETURN(SigningKey sk, FromKeyObject(k));
  TL_ASSIGN_OR_RETURN(std::string der, BuildX509(*this, sk));
  return CsrResult{std::move(der), std::move(k)};
}

base::Result<std::string> CsrRequest::CreateX509(const CsrSigner& signer) {
  TL_ASSIGN_OR_RETURN(SigningKey sk, FromSigner(signer));
  return BuildX509(*this, sk);
}

base::Result<CsrResult> CsrRequest::CreateSM2(const KeyObject& key) {
  KeyObject k = key;
  if (k.empty()) {
    TL_ASSIGN_OR_RETURN(k, CreatePrivateKey(KeyAlgo, KeyStrength));
  }
  if (k.Kind() != KeyKind::kSM2) return base::Fail("private key is not an SM2 key");
  TL_ASSIGN_OR_RETURN(SigningKey sk, FromKeyObject(k));
  CsrTemplate tmpl;
  TL_ASSIGN_OR_RETURN(std::string der, BuildSigned(*this, sk, SM2Algorithm(SignHash | KeyAlgo), tmpl));
  return CsrResult{std::move(der), std::move(k)};
}

base::Result<CsrResult> CsrRequest::CreatePQC(const KeyObject& key) {
  PQCPrivateKey pqc;
  if (!key.empty()) {
    if (key.pqc() == nullptr) return base::Fail("private key is not a PQC key");
    pqc = *key.pqc();
    // A key read back from storage has no public key, and the tool cannot
    // derive one: a request without it would be useless.
    if (pqc.PublicKey.der.empty()) return base::Fail(codes::Message("不支持的加密算法").Tr());
  } else {
    auto generated = GeneratePQCKey(AlgoName(KeyAlgo), KeyStrength);
    if (!generated) return base::Fail(Logged("CreatePQC: ", generated.error()));
    pqc = std::move(*generated);
  }
  auto subject = MarshalSubject(*this);
  if (!subject) return base::Fail(Logged("CreatePQC.Marhsal:subject: ", subject.error()));
  auto attributes = buildCSRAttributes(DNSNames(*this), Emails(*this), {});
  if (!attributes) return base::Fail(Logged("CreatePQC.Marhsal:attributes: ", attributes.error()));
  std::string oid = pqc.OID();
  if (oid.empty()) return base::Fail(Logged("CreatePQC.Marhsal:reqInfo: ", base::Error("unsupported algorithm: " + pqc.Algo)));
  std::string info = RequestInfo(*subject, pqc.PublicKey.der, *attributes);
  auto signature = pqc.Sign(info);
  if (!signature) return base::Fail(Logged("CreatePQC.Sign: ", signature.error()));
  std::string der = SignedRequest(info, oid, false, *signature);
  return CsrResult{std::move(der), KeyObject(std::move(pqc))};
}

}  // namespace certutil
