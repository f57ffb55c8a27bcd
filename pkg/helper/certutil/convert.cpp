/*
 * Converts a certificate, its chain and an optional private key between PEM, JKS and PKCS#12 (pfx)
 * forms. Each reader (ParseRaw, ParsePem, ParseJks, ParsePfx) fills one CertKeyPair with a leaf, a
 * chain and maybe a key, and FinalCheck then requires a certificate or a key, and matching
 * public-key hashes when both are present. Convert checks the format names, picks a reader by
 * SrcFormat, then builds output files with ConvertPem, ConvertJks and ConvertPfx according to
 * DstFormat, and can pack them into one zip. ReadPKCS12 walks a PKCS#12 file with OpenSSL and
 * checks every iteration count before any key is derived from it. unmarshal parses only the outer
 * PFX DER structure and does not use OpenSSL.
 */
#include "pkg/helper/certutil/convert.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <array>
#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/encoder.h"
#include "pkg/helper/certutil/jks.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/pkcs12.h"
#include "pkg/helper/certutil/provider.h"
#include "pkg/helper/filename.h"
#include "zip/zip.h"

namespace certutil {
namespace {

// Format names compared against SrcFormat and DstFormat. kAll is accepted only as a destination
// and selects every bundle.
constexpr std::string_view kPEM = "pem", kJKS = "jks", kPFX = "pfx", kAll = "all";

base::Error ErrMoreThanOneKey() { return base::Error("found more than one private key"); }

// OPENSSL_cleanse overwrites the bytes in place so the compiler cannot drop the write. The string
// keeps its size, but its contents are no longer the secret.
void Cleanse(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// The first certificate becomes the leaf; later ones join the chain only
// when they are CA certificates.
void AddCert(CertKeyPair& pair, Certificate cert) {
  if (!pair.Cert) {
    pair.Cert = std::move(cert);
  } else if (cert.IsCA) {
    pair.Chain.push_back(std::move(cert));
  }
}

// A lone certificate or a lone key passes this check. It fails only when both are absent, or when
// both are present and their PubKeySHA1 values differ.
base::Status FinalCheck(const CertKeyPair& pair) {
  if (!pair.Cert && !pair.Key) return base::Fail(ErrNoCertKeyFound);
  if (pair.Cert && pair.Key && pair.Cert->PubKeySHA1 != pair.Key->PubKeySHA1) {
    return base::Fail(ErrCertKeyNotMatch);
  }
  return {};
}

// Turns a parsed key object into a PrivateKey record. Any failure is prefixed with context so the
// caller can tell which path failed.
base::Result<PrivateKey> KeyRecord(const KeyObject& key, std::string_view context = "parse private keyiiiii") {
  auto rec = ParsePrivateKeyi(key);
  if (!rec) return base::Fail(context, rec.error());
  return rec;
}

// A private key from DER (PKCS#1, SEC 1 or PKCS#8) as a record.
base::Result<PrivateKey> KeyFromDER(std::string_view der) {
  // Two steps: the DER is first parsed into a key object, and only then turned into a record with
  // KeyRecord.
  auto key = ParsePrivateKey(der);
  if (!key) return base::Fail("parse private key", key.error());
  return KeyRecord(*key);
}

// ---- PKCS#12 reading ----

// What a PKCS#12 file holds: PKCS#8 keys and certificate DER, in file order.
struct PKCS12Contents {
  // Each entry is one DER blob: PKCS#8 for keys and X.509 for certificates.
  std::vector<std::string> keys;
  std::vector<std::string> certs;
  // Key DER is wiped when the contents go away. Certificates are public and are left as they are.
  ~PKCS12Contents() {
    for (std::string& k : keys) Cleanse(k);
  }
};

using SafeBagsPtr = base::OsslPtr<STACK_OF(PKCS12_SAFEBAG), [](STACK_OF(PKCS12_SAFEBAG)* s) {
  sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
}>;
using AuthSafesPtr = base::OsslPtr<STACK_OF(PKCS7), [](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); }>;

// i2d allocates raw itself. The buffer holds plaintext key bytes, so it is cleared before being
// freed. An empty result means failure, and every caller treats it that way.
std::string PKCS8DER(const PKCS8_PRIV_KEY_INFO* p8) {
  unsigned char* raw = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &raw);
  if (len <= 0) return {};
  std::string der(reinterpret_cast<char*>(raw), static_cast<size_t>(len));
  OPENSSL_clear_free(raw, static_cast<size_t>(len));
  return der;
}

// Appends the keys and X.509 certificates of one bag list to out, recursing into nested
// safe-contents bags. Depth starts at 0 and fails at 4, so at most three nested levels are read.
base::Status CollectBags(const STACK_OF(PKCS12_SAFEBAG)* bags, const char* pass, int passlen, int depth,
                         PKCS12Contents& out) {
  if (depth > 3) return base::Fail("pkcs12: safe contents nested too deeply");
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        std::string der = PKCS8DER(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (der.empty()) return base::Fail("pkcs12: unreadable key bag");
        out.keys.push_back(std::move(der));
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        const X509_ALGOR* alg = nullptr;
        // The bag's PBE parameters are checked first, so a huge iteration count is refused before
        // PKCS12_decrypt_skey derives a key with it.
        X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
        if (auto st = CheckPBEIterations(alg); !st) return base::Fail("pkcs12: key bag", st.error());
        base::Pkcs8InfoPtr p8(PKCS12_decrypt_skey(bag, pass, passlen));
        if (!p8) {
          // Clears the OpenSSL error queue so the failed decryption is reported only as
          // ErrInvalidPassword and leaves no stale entries behind.
          ERR_clear_error();
          return base::Fail(ErrInvalidPassword);
        }
        std::string der = PKCS8DER(p8.get());
        if (der.empty()) return base::Fail("pkcs12: unreadable key bag");
        out.keys.push_back(std::move(der));
        break;
      }
      case NID_certBag: {
        // Only X.509 certificate bags are kept. Other certificate types are skipped without error.
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        base::X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
        unsigned char* der = nullptr;
        int len = x ? i2d_X509(x.get(), &der) : -1;
        if (len <= 0) return base::Fail("pkcs12: unreadable certificate bag");
        out.certs.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(len));
        OPENSSL_free(der);
        break;
      }
      case NID_safeContentsBag:
        // A nested bag reuses the same password and the same output, in file order.
        TL_RETURN_IF_ERROR(CollectBags(PKCS12_SAFEBAG_get0_safes(bag), pass, passlen, depth + 1, out));
        break;
      default:
        break;  // CRLs, secrets: not needed
    }
  }
  return {};
}

// Reads every key and certificate of a PKCS#12 file. A MAC or a bag that
// does not verify or decrypt with password gives ErrInvalidPassword. An
// empty password is tried both as no password and as the empty text, as
// tools write either.
base::Result<PKCS12Contents> ReadPKCS12(std::string_view data, std::string_view password) {
  TL_RETURN_IF_ERROR(LoadProviders());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  // d2i advances p past the structure. Any bytes after it are not checked.
  base::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) return base::Fail("pkcs12: " + base::OpensslErrorText());
  // Every iteration count is read before anything is derived with it.
  if (PKCS12_mac_present(p12.get())) {
    const ASN1_INTEGER* mac_iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &mac_iterations, p12.get());
    if (auto st = CheckIterationCount(mac_iterations); !st) return base::Fail("pkcs12: MAC", st.error());
  }
  const char* pass = password.data();
  int passlen = static_cast<int>(password.size());
  if (password.empty()) {
    // Empty password example: with no MAC, or a MAC that verifies with a null password, pass
    // becomes null. If instead the MAC verifies with "" of length 0, pass becomes "". Otherwise
    // the password is wrong.
    if (!PKCS12_mac_present(p12.get()) || PKCS12_verify_mac(p12.get(), nullptr, 0)) {
      pass = nullptr;
    } else if (PKCS12_verify_mac(p12.get(), "", 0)) {
      pass = "";
    } else {
      ERR_clear_error();
      return base::Fail(ErrInvalidPassword);
    }
  } else if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), pass, passlen)) {
    ERR_clear_error();
    return base::Fail(ErrInvalidPassword);
  }
  AuthSafesPtr safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return base::Fail("pkcs12: " + base::OpensslErrorText());
  PKCS12Contents out;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    SafeBagsPtr bags;
    // Plain data safes are unpacked directly. Password-encrypted safes are decrypted with the
    // password chosen above.
    switch (OBJ_obj2nid(p7->type)) {
      case NID_pkcs7_data:
        bags.reset(PKCS12_unpack_p7data(p7));
        if (!bags) return base::Fail("pkcs12: " + base::OpensslErrorText());
        break;
      case NID_pkcs7_encrypted:
        // These pointers are checked before enc_data->algorithm is dereferenced for the
        // iteration-count check.
        if (p7->d.encrypted == nullptr || p7->d.encrypted->enc_data == nullptr) {
          return base::Fail("pkcs12: malformed encrypted data");
        }
        if (auto st = CheckPBEIterations(p7->d.encrypted->enc_data->algorithm); !st) {
          return base::Fail("pkcs12: encrypted data", st.error());
        }
        bags.reset(PKCS12_unpack_p7encdata(p7, pass, passlen));
        if (!bags) {
          ERR_clear_error();
          return base::Fail(ErrInvalidPassword);
        }
        break;
      default:
        // continue skips CollectBags, so such safes add nothing to the output.
        continue;  // enveloped data: public-key protected, not supported
    }
    TL_RETURN_IF_ERROR(CollectBags(bags.get(), pass, passlen, 0, out));
  }
  return out;
}

// ---- bundles ----

const X509* X509Of(const Certificate& c) { return c.Raw.X509 ? c.Raw.X509.get() : c.Raw.SM2.get(); }
// Returns whichever raw handle is set, preferring X509 over SM2.
X509Ref X509RefOf(const Certificate& c) { return c.Raw.X509 ? c.Raw.X509 : c.Raw.SM2; }

// SM2 keys are held in SM2Key and all other keys in Key. IsSM2 selects between them.
const KeyObject& KeyObjectOf(const PrivateKey& key) { return key.IsSM2 ? key.SM2Key : key.Key; }

// The leaf's common name with its first "*" made "_".
std::string CommonNameStem(const Certificate& leaf) {
  std::string cn = leaf.Subject.CommonName;
  // Only the first star changes: "*.a.*.com" becomes "_.a.*.com" before SafeNamePart sees it.
  if (size_t star = cn.find('*'); star != std::string::npos) cn[star] = '_';
  return cn;
}

// The stem of every file name of a bundle: safe as a path piece.
std::string Stem(const Certificate& leaf) { return zip::SafeNamePart(CommonNameStem(leaf)); }

std::string CertPEM(const Certificate& c) { return pem::EncodeToMemory(pem::Block{"CERTIFICATE", {}, c.Raw.Raw}); }

// Leaf first, then the chain.
std::vector<X509Ref> CertRefs(const CertKeyPair& pair) {
  // pair.Cert must be set. Every caller checks this before calling.
  std::vector<X509Ref> refs{X509RefOf(*pair.Cert)};
  for (const Certificate& c : pair.Chain) refs.push_back(X509RefOf(c));
  return refs;
}

}  // namespace

// ---- readers ----

base::Result<CertKeyPair> CertConverter::ParseRaw() const {
  // Each file is tried first as a DER certificate. If that fails, it must parse as a DER key or
  // the whole read fails. A later key replaces an earlier one, and IsSM2 follows the last
  // certificate read.
  CertKeyPair pair;
  for (const FileContent& f : Files) {
    if (auto cert = ParseCertificate(f.FileData)) {
      pair.IsSM2 = cert->IsSM2;
      AddCert(pair, std::move(*cert));
      continue;
    }
    TL_ASSIGN_OR_RETURN(pair.Key, KeyFromDER(f.FileData));
  }
  TL_RETURN_IF_ERROR(FinalCheck(pair));
  return pair;
}

// Every PEM block of every file is decoded in turn. Block types are matched by substring, so "X
// CERTIFICATE" and "X PRIVATE KEY" variants are all handled, and any other block type is skipped.
base::Result<CertKeyPair> CertConverter::ParsePem() const {
  CertKeyPair pair;
  for (const FileContent& f : Files) {
    std::string_view rest = f.FileData;
    while (!rest.empty()) {
      auto decoded = pem::Decode(rest);
      if (!decoded) return base::Fail("invalid pem");
      rest = decoded->rest;
      pem::Block& block = decoded->block;
      if (block.type.find("CERTIFICATE") != std::string::npos) {
        auto cert = ParseCertificate(block.bytes);
        if (!cert) return base::Fail("parse certificate", cert.error());
        pair.IsSM2 = cert->IsSM2;
        AddCert(pair, std::move(*cert));
      } else if (block.type.find("PRIVATE KEY") != std::string::npos) {
        const bool legacy_encrypted = IsEncryptedPEMBlock(block);
        if (legacy_encrypted) {
          auto plain = DecryptPEMBlock(block, DecodePassword);
          if (!plain) return base::Fail(ErrInvalidPassword);
          // The old block bytes are wiped before the decrypted plaintext replaces them.
          Cleanse(block.bytes);
          block.bytes = std::move(*plain);
        } else if (block.type.find("ENCRYPTED") != std::string::npos) {
          // Encrypted PKCS#8 of any kind: SM2 keys as this system stores
          // them, RSA and ECDSA keys as other tools write them.
          auto key = DecryptPKCS8PrivateKey(block.bytes, DecodePassword);
          if (!key) {
            // A refused iteration count keeps its own error. Password failures, and errors whose
            // text starts with "pkcs8:", become ErrInvalidPassword instead.
            const bool refused_count = base::Is(key.error(), ErrKDFIterations);
            if (!refused_count &&
                (base::Is(key.error(), ErrDecryptionPassword) || key.error().message().starts_with("pkcs8:"))) {
              return base::Fail(ErrInvalidPassword);
            }
            return base::Fail("parse private key", key.error());
          }
          // The error context depends on the key kind, so an SM2 key failure is labelled apart
          // from other keys.
          TL_ASSIGN_OR_RETURN(pair.Key, KeyRecord(*key, key->Kind() == KeyKind::kSM2 ? "parse sm2 private key"
                                                                                    : "parse private keyiiiii"));
          continue;
        }
        auto key = KeyFromDER(block.bytes);
        // The plaintext DER is wiped right after parsing, whether or not the parse succeeded.
        Cleanse(block.bytes);
        // Legacy PEM encryption has no integrity check: about one wrong
        // password in 256 still leaves valid padding, and only the key that
        // fails to parse shows it was wrong.
        if (!key && legacy_encrypted) return base::Fail(ErrInvalidPassword);
        if (!key) return base::Fail(key.error());
        // A later key block replaces an earlier one. This path has no more-than-one-key check,
        // unlike JKS and PKCS#12.
        pair.Key = std::move(*key);
      }
    }
  }
  TL_RETURN_IF_ERROR(FinalCheck(pair));
  return pair;
}

base::Result<CertKeyPair> CertConverter::ParseJks() const {
  if (Files.empty()) return base::Fail(ErrNoFilesFound);
  // Only the first file is read as a keystore.
  auto store = jks::KeyStore::Load(Files.front().FileData, DecodePassword);
  if (!store) {
    // A wrong store password shows up as a failed integrity digest.
    if (base::Is(store.error(), jks::ErrInvalidDigest)) return base::Fail(ErrInvalidPassword);
    return base::Fail(store.error());
  }
  CertKeyPair pair;
  std::vector<std::string> aliases = store->Aliases();
  // Key entries first, so the leaf is the key's own certificate whatever
  // the aliases are called; then trusted certificates.
  for (const std::string& alias : aliases) {
    if (!store->IsPrivateKeyEntry(alias)) continue;
    auto entry = store->GetPrivateKeyEntry(alias, DecodePassword);
    if (!entry) {
      // A key-entry decryption failure is recognised by its message text and reported as a wrong
      // password.
      if (entry.error().message().find("decrypt private key:") != std::string::npos) {
        return base::Fail(ErrInvalidPassword);
      }
      return base::Fail(entry.error());
    }
    // A second key entry fails the read. Its key bytes are wiped before returning.
    if (pair.Key) {
      Cleanse(entry->PrivateKey);
      return base::Fail(ErrMoreThanOneKey());
    }
    auto key = ParsePrivateKey(entry->PrivateKey);
    Cleanse(entry->PrivateKey);
    if (!key) return base::Fail(key.error());
    TL_ASSIGN_OR_RETURN(pair.Key, KeyRecord(*key));
    for (const jks::Certificate& c : entry->CertificateChain) {
      TL_ASSIGN_OR_RETURN(Certificate cert, ParseCertificate(c.Content));
      // IsSM2 follows the first certificate only, which is the entry's own leaf.
      if (!pair.Cert) pair.IsSM2 = cert.IsSM2;
      AddCert(pair, std::move(cert));
    }
  }
  for (const std::string& alias : aliases) {
    if (!store->IsTrustedCertificateEntry(alias)) continue;
    auto entry = store->GetTrustedCertificateEntry(alias);
    // Trusted entries that cannot be fetched are skipped, but ones that fail to parse stop the
    // read.
    if (!entry) continue;
    TL_ASSIGN_OR_RETURN(Certificate cert, ParseCertificate(entry->Cert.Content));
    AddCert(pair, std::move(cert));
  }
  TL_RETURN_IF_ERROR(FinalCheck(pair));
  return pair;
}

base::Result<CertKeyPair> CertConverter::ParsePfx() const {
  if (Files.empty()) return base::Fail(ErrNoFilesFound);
  TL_ASSIGN_OR_RETURN(PKCS12Contents contents, ReadPKCS12(Files.front().FileData, DecodePassword));
  // A file with two or more keys is refused, because the pair holds only one key.
  if (contents.keys.size() > 1) return base::Fail(ErrMoreThanOneKey());
  CertKeyPair pair;
  if (!contents.keys.empty()) {
    TL_ASSIGN_OR_RETURN(pair.Key, KeyFromDER(contents.keys.front()));
  }
  std::vector<Certificate> certs;
  for (const std::string& der : contents.certs) {
    TL_ASSIGN_OR_RETURN(Certificate cert, ParseCertificate(der));
    certs.push_back(std::move(cert));
  }
  // The leaf is the certificate of the key; the first one when none matches
  // (the final check then reports the mismatch).
  size_t leaf = 0;
  // Example: certs [CA, server] with a key matching the server certificate gives leaf = 1 and
  // chain = [CA]. Unlike AddCert, non-CA certificates are also kept in the chain.
  for (size_t i = 0; pair.Key && i < certs.size(); ++i) {
    if (certs[i].PubKeySHA1 == pair.Key->PubKeySHA1) {
      leaf = i;
      break;
    }
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    if (i == leaf) {
      pair.IsSM2 = certs[i].IsSM2;
      pair.Cert = std::move(certs[i]);
    }
  }
  for (size_t i = 0; i < certs.size(); ++i) {
    if (i != leaf) pair.Chain.push_back(std::move(certs[i]));
  }
  // Logs only the addresses of the key and leaf, or null, plus the chain size, so no key material
  // reaches the log.
  base::log::Info("ParsePfx: key={}, cert={}, chain={}", fmt::ptr(pair.Key ? &*pair.Key : nullptr),
                  fmt::ptr(pair.Cert ? &*pair.Cert : nullptr), pair.Chain.size());
  TL_RETURN_IF_ERROR(FinalCheck(pair));
  return pair;
}

// ---- bundles ----

std::vector<FileContent> CertConverter::ConvertPem(const CertKeyPair& pair, std::string_view) const {
  // Writes nginx files with the leaf and chain in one file, and apache files with leaf and chain
  // kept apart. The apache chain file is written only when the chain is not empty, and the key
  // goes into both folders only when present.
  const std::string n = Stem(*pair.Cert);
  std::string leaf = CertPEM(*pair.Cert);
  std::string chain;
  for (const Certificate& c : pair.Chain) chain += CertPEM(c);
  std::vector<FileContent> out;
  out.push_back({"nginx/" + n + "_cert_chain.pem", leaf + chain});
  out.push_back({"apache/" + n + "_cert.pem", leaf});
  if (!pair.Chain.empty()) out.push_back({"apache/" + n + "_chain.pem", chain});
  if (pair.Key) {
    out.push_back({"nginx/" + n + "_key.key", pair.Key->PEM});
    out.push_back({"apache/" + n + "_key.key", pair.Key->PEM});
  }
  return out;
}

base::Result<std::vector<FileContent>> CertConverter::ConvertJks(const CertKeyPair& pair, std::string_view password,
                                                                 std::string_view alias,
                                                                 std::string_view dst) const {
  if (!pair.Cert) return base::Fail(ErrNoCertFound);
  // The tomcat/ folder is used only when every format is produced, so the names do not clash.
  const std::string folder = dst == kAll ? "tomcat/" : "";
  std::string data;
  if (pair.Key) {
    // With a key, the encoder writes one private-key entry holding the leaf and its chain.
    auto jks = CertEncoder{}.EncodeToJKS(CertRefs(pair), alias, KeyObjectOf(*pair.Key), password);
    if (!jks) return base::Fail(jks.error());
    data = std::move(*jks);
  } else {
    jks::KeyStore store;
    // All trusted entries share one creation time.
    int64_t now = jks::NowMillis();
    TL_RETURN_IF_ERROR(store.SetTrustedCertificateEntry(alias, {now, {"X509", pair.Cert->Raw.Raw}}));
    for (size_t i = 0; i < pair.Chain.size(); ++i) {
      // The chain gets aliases that start at 2: alias "site" with two chain certs gives "site",
      // "site_2" and "site_3".
      TL_RETURN_IF_ERROR(store.SetTrustedCertificateEntry(fmt::format("{}_{}", alias, i + 2),
                                                          {now, {"X509", pair.Chain[i].Raw.Raw}}));
    }
    TL_ASSIGN_OR_RETURN(data, store.Store(password));
  }
  std::vector<FileContent> out;
  out.push_back({folder + Stem(*pair.Cert) + ".jks", std::move(data)});
  // A readme file for this folder and alias is added next to the keystore.
  out.push_back(generateReadmeFile(folder, alias));
  return out;
}

base::Result<std::vector<FileContent>> CertConverter::ConvertPfx(const CertKeyPair& pair, std::string_view password,
                                                                 std::string_view dst) const {
  if (!pair.Cert) return base::Fail(ErrNoCertFound);
  if (!pair.Key) return base::Fail(ErrNoKeyFound);
  const std::string folder = dst == kAll ? "iis/" : "";
  // SM2 pairs go through EncodeSM2ToPFX with the full certificate list. All others use
  // EncodeLegacyPKCS12, with the leaf and the CA list passed apart.
  base::Result<std::string> pfx =
      pair.IsSM2 ? CertEncoder{}.EncodeSM2ToPFX(CertRefs(pair), pair.Key->SM2Key, password)
                 : [&] {
                     std::vector<X509Ref> cas;
                     for (const Certificate& c : pair.Chain) cas.push_back(X509RefOf(c));
                     return EncodeLegacyPKCS12(pair.Key->Key, X509Of(*pair.Cert), cas, password);
                   }();
  if (!pfx) return base::Fail(pfx.error());
  std::vector<FileContent> out;
  out.push_back({folder + Stem(*pair.Cert) + ".pfx", std::move(*pfx)});
  out.push_back(generateReadmeFile(folder, ""));
  return out;
}

// ---- conversion ----

base::Result<std::vector<FileContent>> CertConverter::Convert() const {
  // Both format names are checked before any file is parsed, so a bad name fails fast.
  if (SrcFormat != kPEM && SrcFormat != kJKS && SrcFormat != kPFX) {
    return base::Fail(fmt::format("invalid src format: {}", SrcFormat));
  }
  if (DstFormat != kAll && DstFormat != kPEM && DstFormat != kJKS && DstFormat != kPFX) {
    return base::Fail(fmt::format("invalid dst format: {}", DstFormat));
  }
  if (Files.empty()) return base::Fail(ErrNoFilesFound);
  base::Result<CertKeyPair> read = SrcFormat == kJKS ? ParseJks() : SrcFormat == kPEM ? ParsePem() : ParsePfx();
  if (!read) return base::Fail(read.error());
  const CertKeyPair& pair = *read;
  // Every destination except pem needs a key. A pem export still needs a certificate, checked
  // next.
  if (DstFormat != kPEM && !pair.Key) return base::Fail(ErrNoKeyFound);
  if (!pair.Cert) return base::Fail(ErrNoCertFound);

  std::vector<FileContent> out;
  auto append = [&out](std::vector<FileContent> files) {
    for (FileContent& f : files) out.push_back(std::move(f));
  };
  // Output order is pem, then jks, then pfx. With "all", any failure drops everything built so
  // far.
  if (DstFormat == kPEM || DstFormat == kAll) append(ConvertPem(pair, DstFormat));
  if (DstFormat == kJKS || DstFormat == kAll) {
    // The alias is checked before the password, so a missing alias is reported first.
    if (JksAlias.empty()) return base::Fail(ErrNoJksAliasFound);
    if (EncodePassword.empty()) return base::Fail(ErrNoPasswordForExport);
    TL_ASSIGN_OR_RETURN(auto files, ConvertJks(pair, EncodePassword, JksAlias, DstFormat));
    append(std::move(files));
  }
  if (DstFormat == kPFX || DstFormat == kAll) {
    if (EncodePassword.empty()) return base::Fail(ErrNoPasswordForExport);
    TL_ASSIGN_OR_RETURN(auto files, ConvertPfx(pair, EncodePassword, DstFormat));
    append(std::move(files));
  }
  if (!ToZip) return out;

  // Keystores carry their own password: their archives are plain. Both arms
  // are views: with "" against a std::string the conditional would make a
  // temporary string that dies before the archive is written.
  const std::string_view zip_password =
      DstFormat == kJKS || DstFormat == kPFX ? std::string_view() : std::string_view(EncodePassword);
  // The files are moved into the zip input and are not copied.
  FileContents files(std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  TL_ASSIGN_OR_RETURN(FileContent archive,
                      ToZipFile(files, helper::GenFileName(CommonNameStem(*pair.Cert), "zip"), zip_password));
  std::vector<FileContent> zipped;
  zipped.push_back(std::move(archive));
  return zipped;
}

// ---- PKCS#12 recognition ----

base::Status unmarshal(std::string_view data, PfxPdu* out) {
  // Reads the PFX version, the authSafe content type with its optional [0] content, and the
  // optional MAC data. A null out only checks that the structure parses.
  der::Reader top(data);
  TL_ASSIGN_OR_RETURN(der::Reader pfx, top.Enter());  // bytes after the structure are ignored
  PfxPdu pdu;
  TL_ASSIGN_OR_RETURN(pdu.Version, pfx.ReadInt64());
  TL_ASSIGN_OR_RETURN(der::Reader ci, pfx.Enter());
  TL_ASSIGN_OR_RETURN(pdu.ContentType, ci.ReadOid());
  // Explicit [0] wrapper. e.raw keeps the whole inner element, tag and length included.
  TL_ASSIGN_OR_RETURN(auto content, ci.Optional(der::ContextTag(0, true)));
  if (content) {
    der::Reader inner(content->content);
    TL_ASSIGN_OR_RETURN(der::Element e, inner.Next());
    pdu.Content = std::string(e.raw);
  }
  if (pfx.Peek(der::kSequence)) {
    TL_ASSIGN_OR_RETURN(der::Reader mac, pfx.Enter());
    PfxPdu::MacData md;
    TL_ASSIGN_OR_RETURN(der::Reader digest_info, mac.Enter());
    TL_ASSIGN_OR_RETURN(der::Reader alg, digest_info.Enter());
    TL_ASSIGN_OR_RETURN(md.DigestAlgorithm, alg.ReadOid());
    TL_ASSIGN_OR_RETURN(std::string_view digest, digest_info.ReadOctetString());
    md.Digest = std::string(digest);
    TL_ASSIGN_OR_RETURN(std::string_view salt, mac.ReadOctetString());
    md.MacSalt = std::string(salt);
    // The iteration count is optional. When it is absent, md.Iterations keeps its initial value.
    if (mac.Peek(der::kInteger)) {
      TL_ASSIGN_OR_RETURN(md.Iterations, mac.ReadInt64());
    }
    pdu.Mac = std::move(md);
  }
  if (out != nullptr) *out = std::move(pdu);
  return {};
}

}  // namespace certutil
