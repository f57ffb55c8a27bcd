/*
 * Works with USB tokens through token::Instance under one process-wide mutex. An upload passes
 * through three steps. ReadMaterial sorts each file into certificates and keys, or into the
 * summary's password and failure lists. Pair matches keys to certificates by a SHA-256 of the
 * public key and drops what cannot be written. ImportTokenCertFiles logs in once and writes each
 * entry that is not on the token yet. The other operations each load the module, and those that
 * log in log out through a Defer that runs while the lock is still held.
 */
#include "internal/tlcore/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "codes/codes.h"
#include "internal/tlcore/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/convert.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore {
namespace {

// The process-wide token lock.
std::mutex token_mu;

std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  // EVP_Digest fills md and sets n to the digest length, 32 for SHA-256; the string holds raw
  // bytes, not hex.
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The SHA-256 of a key's SubjectPublicKeyInfo: the CKA_ID of the objects
// written for it. Empty when the key has no such form.
std::string KeyID(const certutil::KeyObject& key) {
  if (key.evp() == nullptr) return "";
  unsigned char* der = nullptr;
  // i2d_PUBKEY allocates der holding the SubjectPublicKeyInfo. Pair hashes the certificate's
  // SubjectPublicKeyInfo the same way, so a key and its certificate get equal ids.
  int n = i2d_PUBKEY(key.evp(), &der);
  if (n <= 0) return "";
  std::string id = Sha256(std::string_view(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  return id;
}

// Runs at the end of the scope unless dismissed.
template <typename F>
struct Defer {
  F f;
  // The action runs in the destructor, so it happens on every return path after the Defer is
  // declared. A Defer declared after a lock_guard is destroyed before it, so the action runs under
  // the lock.
  ~Defer() { f(); }
};
template <typename F>
Defer(F) -> Defer<F>;

// ---- Upload material ------------------------------------------------------------

struct MaterialKey {
  certutil::KeyObject Key;
  std::string Name;  // the file's name, else the key's kind and size
  std::string ID;    // KeyID()
  // Set by Pair when any certificate matches this key; keys left unset are reported as failed
  // under Name.
  bool Used = false;
};

struct Material {
  std::vector<certutil::Certificate> Certs;
  std::vector<MaterialKey> Keys;
};

std::string KeyName(const CertFile& f, const certutil::KeyObject& key) {
  if (!f.Name.empty()) return f.Name;
  // Pasted text has no name, so the key's parsed record supplies its Info; the name is empty when
  // that parse fails.
  auto record = certutil::ParsePrivateKeyi(key);
  return record ? record->Info : "";
}

void AddKey(Material& m, const CertFile& f, certutil::KeyObject key) {
  MaterialKey k;
  k.Name = KeyName(f, key);
  k.ID = KeyID(key);
  k.Key = std::move(key);
  m.Keys.push_back(std::move(k));
}

void NeedPassword(model::ImportCertAndKeyResponse& out, const CertFile& f, std::string what) {
  // Lists the file by name together with the kind of material. It returns void, so callers can end
  // with return NeedPassword(...).
  out.NeedPassword.push_back(model::KeyID{f.Name, std::move(what)});
}

// One private-key block of PEM text.
void ReadPEMKey(const certutil::pem::Block& block, const CertFile& f, std::string_view password, Material& m,
                model::ImportCertAndKeyResponse& out) {
  const bool pkcs8_encrypted = block.type == "ENCRYPTED PRIVATE KEY";
  const bool legacy_encrypted = certutil::IsEncryptedPEMBlock(block);
  base::Result<certutil::KeyObject> key = base::Fail("no key");
  if (pkcs8_encrypted || legacy_encrypted) {
    // An encrypted block is not attempted without a password; the file is reported as needing one.
    if (password.empty()) return NeedPassword(out, f, block.type);
    if (pkcs8_encrypted) {
      key = certutil::DecryptPKCS8PrivateKey(block.bytes, password);
    } else {
      auto plain = certutil::DecryptPEMBlock(block, password);
      key = plain ? certutil::ParsePrivateKey(*plain) : base::Result<certutil::KeyObject>(base::Fail(plain.error()));
      // The decrypted DER is wiped only after the key has been parsed from it.
      if (plain) OPENSSL_cleanse(plain->data(), plain->size());
    }
    // A wrong password also reports the file as needing a password, not as a failed key.
    if (!key && base::Is(key.error(), certutil::ErrDecryptionPassword)) return NeedPassword(out, f, block.type);
  } else {
    key = certutil::ParsePrivateKey(block.bytes);
  }
  if (!key) {
    base::log::Error("tlcore.ImportTokenCertFiles: key of {}: {}", f.Name, key.error().message());
    out.KeyFail.push_back(f.Name);
    return;
  }
  AddKey(m, f, std::move(*key));
}

void ReadPEM(const CertFile& f, std::string_view password, Material& m, model::ImportCertAndKeyResponse& out) {
  for (const auto& block : certutil::pem::DecodeAll(f.Content)) {
    if (block.type == "CERTIFICATE") {
      auto cert = certutil::ParseCertificate(block.bytes);
      if (!cert) {
        base::log::Error("tlcore.ImportTokenCertFiles: certificate of {}: {}", f.Name, cert.error().message());
        out.CertFail.push_back(f.Name);
        continue;
      }
      m.Certs.push_back(std::move(*cert));
    } else if (block.type.find("PRIVATE KEY") != std::string::npos) {
      ReadPEMKey(block, f, password, m, out);
    }
  }
}

bool IsPKCS12(std::string_view der) {
  certutil::PfxPdu pdu;
  // A structural parse only, with no password, to tell PKCS#12 apart from other binary input.
  return certutil::unmarshal(der, &pdu).has_value();
}

void ReadPKCS12(const CertFile& f, std::string_view password, Material& m, model::ImportCertAndKeyResponse& out) {
  certutil::CertConverter conv;
  conv.SrcFormat = "pfx";
  conv.Files = {certutil::FileContent{f.Name, f.Content}};
  conv.DecodePassword = std::string(password);
  auto pair = conv.ParsePfx();
  if (!pair) {
    // The tests show that an empty password ends here too, reported as needing "PKCS#12"; other
    // errors fail the file as a certificate.
    if (base::Is(pair.error(), certutil::ErrInvalidPassword)) return NeedPassword(out, f, "PKCS#12");
    base::log::Error("tlcore.ImportTokenCertFiles: PKCS#12 {}: {}", f.Name, pair.error().message());
    out.CertFail.push_back(f.Name);
    return;
  }
  if (pair->Cert) m.Certs.push_back(*pair->Cert);
  for (auto& c : pair->Chain) m.Certs.push_back(std::move(c));
  // An SM2 key is taken as it is; Pair later rejects it along with the other non-RSA keys.
  if (pair->Key) AddKey(m, f, pair->Key->IsSM2 ? pair->Key->SM2Key : pair->Key->Key);
}

Material ReadMaterial(const std::vector<CertFile>& files, std::string_view password,
                      model::ImportCertAndKeyResponse& out) {
  Material m;
  for (const auto& f : files) {
    // The order of the checks matters. Any PEM marker makes the whole file PEM. Binary input is
    // tried as a DER certificate, then a DER key, then PKCS#12. Anything else is dropped with no
    // summary entry.
    if (f.Content.find("-----BEGIN") != std::string::npos) {
      ReadPEM(f, password, m, out);
    } else if (f.Content.empty()) {
      continue;
    } else if (auto cert = certutil::ParseCertificate(f.Content)) {
      m.Certs.push_back(std::move(*cert));
    } else if (auto key = certutil::ParsePrivateKey(f.Content)) {
      AddKey(m, f, std::move(*key));
    } else if (IsPKCS12(f.Content)) {
      ReadPKCS12(f, password, m, out);
    }
  }
  return m;
}

// A certificate to write, with its key when the material has it.
struct Entry {
  certutil::Certificate Cert;
  std::string ID;  // SHA-256 of the certificate's public key
  // Points into Material::Keys, so the Material must outlive the entries and its key list must not
  // grow after Pair.
  const MaterialKey* Key = nullptr;
};

std::vector<Entry> Pair(Material& m, model::ImportCertAndKeyResponse& out) {
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (auto& cert : m.Certs) {
    const std::string& cn = cert.Subject.CommonName;
    // A certificate seen earlier in the same upload, compared by SHA-1, goes to cert_exist and is
    // not paired again. For example, b.pem and b.p12 both carrying b give one entry and one
    // cert_exist.
    if (!seen.insert(cert.SHA1).second) {
      out.CertExist.push_back(cn);
      continue;
    }
    Entry e{cert, Sha256(cert.Raw.RawSubjectPublicKeyInfo), nullptr};
    for (auto& k : m.Keys) {
      // Keys without an id never match.
      if (!k.ID.empty() && k.ID == e.ID) {
        // A key given twice is written once.
        if (e.Key == nullptr) e.Key = &k;
        // Every matching copy counts as used, so the spare copies are not reported under key_fail.
        k.Used = true;
      }
    }
    if (e.Key == nullptr && cert.IsCA) continue;  // chain material
    // A non-RSA key fails both the certificate and the key, named by common name, and nothing of
    // that pair is written.
    if (e.Key != nullptr && e.Key->Key.Kind() != certutil::KeyKind::kRSA) {
      out.CertFail.push_back(cn);
      out.KeyFail.push_back(cn);
      continue;
    }
    entries.push_back(std::move(e));
  }
  // Keys that no certificate claimed fail under their Name, for example "lone.key".
  for (const auto& k : m.Keys) {
    if (!k.Used) out.KeyFail.push_back(k.Name);
  }
  return entries;
}

// Used when module loading or login fails: every entry fails, and its key fails too when it has
// one.
void FailAll(const std::vector<Entry>& entries, model::ImportCertAndKeyResponse& out) {
  for (const auto& e : entries) {
    out.CertFail.push_back(e.Cert.Subject.CommonName);
    if (e.Key) out.KeyFail.push_back(e.Cert.Subject.CommonName);
  }
}

}  // namespace

base::Result<certutil::CertificateRequest> CreateTokenCSR(std::optional<certutil::CsrRequest> request,
                                                          int64_t slot_id, const std::string& pin) {
  // The request is taken by value, so filling its zero fields below leaves the caller's copy
  // alone; a missing request fails before the token is touched.
  if (!request) return base::Fail(codes::Message("CSR请求参数错误").Tr());
  if (request->SignHash == 0) request->SignHash = DefaultSignHashAlgo;
  if (request->KeyAlgo == 0) request->KeyAlgo = DefeultPubKeyAlgo;
  if (request->KeyStrength == 0) request->KeyStrength = DefeultPubKeyStrength;

  std::lock_guard lock(token_mu);
  auto inst = token::New();
  if (!inst) return base::Fail("pkcs11 new fail", inst.error());
  token::Instance& in = **inst;
  // A failed login returns before the Defer exists, so no logout is attempted.
  if (auto st = in.UserLogin(static_cast<CK_SLOT_ID>(slot_id), pin); !st) {
    return base::Fail("pkcs11 login fail", st.error());
  }
  Defer logout{[&in] {
    if (auto st = in.UserLogout(); !st) base::log::Error("CreateTokenCSR.UserLogout: {}", st.error().message());
  }};
  // Each call makes a new pair under the same label. The handles are stored in the instance, which
  // then signs the request as a CsrSigner with that private key.
  auto pair = in.GenerateRSAKeyPair(token::kKeyPairLabel, true);
  if (!pair) return base::Fail("pkcs11 generate key pair fail", pair.error());
  in.PubObj = pair->first;
  in.PvkObj = pair->second;
  auto der = request->CreateX509(static_cast<const certutil::CsrSigner&>(in));
  if (!der) return base::Fail("csrreq create fail", der.error());
  return certutil::ParseCertificateRequest(*der);
}

base::Result<std::vector<token::Token>> GetTokenList() {
  std::lock_guard lock(token_mu);
  auto inst = token::New();
  if (!inst) return base::Fail("pkcs11 new fail", inst.error());
  auto tokens = (*inst)->GetTokenList(true);
  if (!tokens) return base::Fail("pkcs11 GetSlotList fail", tokens.error());
  return tokens;
}

base::Result<std::vector<certutil::Certificate>> GetTokenCertList(int64_t slot_id) {
  std::lock_guard lock(token_mu);
  auto inst = token::New();
  if (!inst) return base::Fail("pkcs11 new fail", inst.error());
  auto certs = (*inst)->GetCertList(static_cast<CK_SLOT_ID>(slot_id));
  (void)(*inst)->Release();
  if (!certs) return base::Fail("pkcs11 get cert list fail", certs.error());
  return certs;
}

base::Status ImportTokenCert(std::string_view label, std::string_view pin, int64_t slot_id, std::string_view cert_der,
                             std::string_view key_der) {
  std::lock_guard lock(token_mu);
  auto inst = token::New();
  if (!inst) return base::Fail("pkcs11 new fail", inst.error());
  token::Instance& in = **inst;
  if (auto st = in.UserLogin(static_cast<CK_SLOT_ID>(slot_id), pin); !st) {
    base::log::Debug("slotid: {}", slot_id);
    return base::Fail("pkcs11 login fail", st.error());
  }
  // Logout errors are dropped here, while CreateTokenCSR logs them.
  Defer logout{[&in] { (void)in.UserLogout(); }};
  if (auto written = in.ImportCertificateWithKey(label, cert_der, key_der); !written) {
    return base::Fail("pkcs11 import cert fail", written.error());
  }
  return {};
}

model::ImportCertAndKeyResponse ImportTokenCertFiles(const std::vector<CertFile>& files, std::string_view password,
                                                     std::string_view label, std::string_view pin, int64_t slot_id) {
  model::ImportCertAndKeyResponse out;
  Material material = ReadMaterial(files, password, out);
  std::vector<Entry> entries = Pair(material, out);
  // Reading and pairing need no token, so they run before the lock. An upload with nothing to
  // write returns without loading the module.
  if (entries.empty()) return out;

  std::lock_guard lock(token_mu);
  auto inst = token::New();
  if (!inst) {
    base::log::Error("tlcore.ImportTokenCertFiles: pkcs11 new fail: {}", inst.error().message());
    FailAll(entries, out);
    return out;
  }
  token::Instance& in = **inst;
  if (auto st = in.UserLogin(static_cast<CK_SLOT_ID>(slot_id), pin); !st) {
    base::log::Debug("slotid: {}", slot_id);
    base::log::Error("tlcore.ImportTokenCertFiles: pkcs11 login fail: {}", st.error().message());
    FailAll(entries, out);
    return out;
  }
  Defer logout{[&in] { (void)in.UserLogout(); }};

  for (const auto& e : entries) {
    const std::string& cn = e.Cert.Subject.CommonName;
    // The certificate is matched by its exact DER (CKA_VALUE), stopping at one hit; if the search
    // itself fails, the certificate is written as if it were absent.
    auto present = in.FindObjectsWith(CKO_CERTIFICATE, CKA_VALUE, e.Cert.Raw.Raw, 1);
    if (present && !present->empty()) {
      out.CertExist.push_back(cn);
    } else if (auto written = in.CreateCertificateObject(label, e.Cert); !written) {
      base::log::Error("tlcore.ImportTokenCertFiles: pkcs11 import cert fail: {}", written.error().message());
      out.CertFail.push_back(cn);
      // A certificate that could not be written also fails its key, which is then not tried.
      if (e.Key) out.KeyFail.push_back(cn);
      continue;
    } else {
      out.Cert.push_back(cn);
    }
    // A certificate already on the token still goes on to its key. In the second test upload,
    // b.example.com is cert_exist while its key is written.
    if (e.Key == nullptr) continue;
    // Keys are looked up by CKA_ID, the same SHA-256 id they are written with, so a key written by
    // an earlier upload is found again.
    auto key_present = in.FindObjectsWith(CKO_PRIVATE_KEY, CKA_ID, e.ID, 1);
    if (key_present && !key_present->empty()) {
      out.KeyExist.push_back(cn);
    } else if (auto written = in.CreatePrivateKeyObject(label, e.ID, e.Key->Key); !written) {
      base::log::Error("tlcore.ImportTokenCertFiles: pkcs11 import key fail: {}", written.error().message());
      out.KeyFail.push_back(cn);
    } else {
      out.Key.push_back(cn);
    }
  }
  return out;
}

}  // namespace tlcore
