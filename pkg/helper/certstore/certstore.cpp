/*
 * Reads and writes the user's NSS database of identities. Every public entry goes through
 * OpenSlot, which runs Init once per process under a mutex and logs into the internal key slot
 * with the empty password; callers release that slot through SlotRef when the scope ends.
 * Identities keeps only slot certificates that have a private key and wraps a duplicate of each in
 * an NSSIdentity. NSSIdentity parses NSS's DER into OpenSSL objects, builds and caches the chain,
 * and exports through an encrypted PKCS#8 round trip into PKCS#12. Import passes PKCS#12 data and
 * a UTF-16 password to NSS's decoder.
 */
#include "pkg/helper/certstore/certstore.h"

#include <cert.h>
#include <nss.h>
#include <p12.h>
#include <p12plcy.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secerr.h>
#include <secmod.h>
#include <secport.h>
#include <keyhi.h>
#include <secasn1.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>

#include "config/config.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/convert.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/pkcs12.h"

namespace certstore {
namespace {

// NSS's current error in the store's status form "OSStatus(<code>): <message>",
// with NSS's code and message; the message is empty when NSS has none.
base::Error NSSError() {
  // The code is read before any other call can replace it; a null text from PR_ErrorToString gives
  // a message that ends after the colon.
  const PRErrorCode code = PORT_GetError();
  const char* text = PR_ErrorToString(code, PR_LANGUAGE_I_DEFAULT);
  return base::Error("OSStatus(" + std::to_string(code) + "): " + (text != nullptr ? text : ""));
}

// init_mu guards init_ctx, and a non-null init_ctx means Init has succeeded, so later calls return
// at once.
std::mutex init_mu;
NSSInitContext* init_ctx = nullptr;  // never shut down: NSS stays up for the process

// A slot reference released at scope end.
struct SlotRef {
  PK11SlotInfo* slot = nullptr;
  ~SlotRef() {
    if (slot != nullptr) PK11_FreeSlot(slot);
  }
};

// The one password NSS is ever given when it asks for the database's: the
// empty one, once (a database with another password stays locked).
char* EmptyPassword(PK11SlotInfo*, PRBool retry, void*) { return retry ? nullptr : PORT_Strdup(""); }

// Initialises NSS on the configured database once. A failure is retried on
// the next call. The default database is created, with an empty password,
// when it is missing; a configured one must exist.
base::Status Init() {
  // The lock makes concurrent first callers initialise only once; a failed attempt leaves init_ctx
  // null, so the next call tries again.
  std::lock_guard<std::mutex> lock(init_mu);
  if (init_ctx != nullptr) return {};
  const std::string db = config::NSSDB();
  std::string dir = db;
  // The "sql:" prefix is removed only for the file checks, so "sql:/x/nssdb" is checked as
  // "/x/nssdb", while NSS still receives db with its prefix.
  if (dir.rfind("sql:", 0) == 0) dir = dir.substr(4);
  // Only the default database is created, and only when cert9.db is missing from its folder.
  const bool create = db == config::DefaultNSSDB() && !std::filesystem::exists(dir + "/cert9.db");
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::Fail("create NSS database folder: " + ec.message());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  // A configured database that is missing is opened read-only, so that NSS
  // reports it (with its own text) instead of creating one.
  const bool missing = !create && !std::filesystem::exists(dir + "/cert9.db");
  // NSS requires length to hold the structure's size.
  NSSInitParameters params{};
  params.length = sizeof(params);
  NSSInitContext* ctx =
      NSS_InitContext(db.c_str(), "", "", SECMOD_DB, &params,
                      NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE | NSS_INIT_NOMODDB |
                          (missing ? NSS_INIT_READONLY : 0));
  // Even when NSS manages to open a missing database read-only, it is shut again and the
  // bad-database code is set, so the error path below reports it.
  if (ctx != nullptr && missing) {
    NSS_ShutdownContext(ctx);
    PORT_SetError(SEC_ERROR_BAD_DATABASE);
    ctx = nullptr;
  }
  if (ctx == nullptr) return base::Fail(NSSError());
  // A freshly created database gets an empty user PIN, so later logins with "" succeed.
  if (create) {
    PK11SlotInfo* slot = PK11_GetInternalKeySlot();
    if (slot != nullptr) {
      if (PK11_NeedUserInit(slot)) PK11_InitPin(slot, "", "");
      PK11_FreeSlot(slot);
    }
  }
  // The callback is process-wide and is installed only after a successful open.
  PK11_SetPasswordFunc(EmptyPassword);
  // The PKCS#12 ciphers NSS may use (a policy of NSS alone).
  for (long cipher : {PKCS12_RC2_CBC_40, PKCS12_RC2_CBC_128, PKCS12_RC4_40, PKCS12_RC4_128, PKCS12_DES_56,
                      PKCS12_DES_EDE3_168, PKCS12_AES_CBC_128, PKCS12_AES_CBC_192, PKCS12_AES_CBC_256}) {
    SEC_PKCS12EnableCipher(cipher, PR_TRUE);
  }
  // init_ctx is set last, so every earlier failure leaves Init retryable.
  init_ctx = ctx;
  return {};
}

// The database's key slot, logged in. A database with a password is locked:
// only the empty password is tried, and its failure is the error.
base::Result<PK11SlotInfo*> OpenSlot() {
  TL_RETURN_IF_ERROR(Init());
  PK11SlotInfo* slot = PK11_GetInternalKeySlot();
  if (slot == nullptr) return base::Fail(NSSError());
  // The login with "" is attempted only when the slot needs one and is not already logged in.
  if (PK11_NeedLogin(slot) && !PK11_IsLoggedIn(slot, nullptr)) {
    if (PK11_CheckUserPassword(slot, "") != SECSuccess) {
      // When NSS left no code, the bad-password code is set so that the status carries a code; the
      // error is taken before the slot is freed.
      if (PORT_GetError() == 0) PORT_SetError(SEC_ERROR_BAD_PASSWORD);
      base::Error err = NSSError();
      PK11_FreeSlot(slot);
      return base::Fail(err);
    }
  }
  // The caller owns this slot reference and must free it; the callers here do so through SlotRef.
  return slot;
}

base::Result<certutil::X509Ref> ParseDER(const SECItem& der) {
  const unsigned char* p = der.data;
  // d2i_X509 advances the local copy p, so der itself is left unchanged.
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.len));
  if (x == nullptr) return base::Fail("error getting certificate from identity");
  return certutil::X509Ref(x, X509_free);
}

// An encoding failure yields an empty string, which ExportSysPFXCerts checks for.
std::string DERBytes(const X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// A password as PKCS#12 wants it: UTF-16 big-endian with a zero terminator.
std::string UCS2Password(std::string_view utf8) {
  std::string out;
  auto put = [&out](unsigned u) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  };
  // Example: "é" is C3 A9; C3 gives cp=0x03 with one extra byte, and A9 adds 0x29, so cp=0xE9 and
  // the bytes 00 E9 are written. A sequence cut short at the end keeps the bits read so far.
  for (std::size_t i = 0; i < utf8.size();) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    unsigned cp = c;
    int extra = 0;
    if (c >= 0xF0) cp = c & 0x07, extra = 3;
    else if (c >= 0xE0) cp = c & 0x0F, extra = 2;
    else if (c >= 0xC0) cp = c & 0x1F, extra = 1;
    ++i;
    for (int k = 0; k < extra && i < utf8.size(); ++k, ++i) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
    // Code points above the BMP become a surrogate pair: U+1F600 gives 0xF600 after the
    // subtraction, so D83D and then DE00 are written.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  // The terminator is always added, so an empty password becomes the two bytes 00 00.
  put(0);
  return out;
}

// A nickname for certificates of imported PKCS#12 data that bring none, or
// whose nickname is taken: the subject's common name (or "imported
// certificate") with a counter when that is taken too.
SECItem* NicknameCollision(SECItem* old_nickname, PRBool* cancel, void* arg) {
  *cancel = PR_FALSE;
  auto* cert = static_cast<CERTCertificate*>(arg);
  std::string base = "imported certificate";
  if (old_nickname != nullptr && old_nickname->data != nullptr && old_nickname->len > 0) {
    base.assign(reinterpret_cast<char*>(old_nickname->data), old_nickname->len);
  } else if (cert != nullptr) {
    char* cn = CERT_GetCommonName(&cert->subject);
    if (cn != nullptr) {
      base = cn;
      PORT_Free(cn);
    }
  }
  std::string name = base;
  // The names tried are base, then "base #2", "base #3" and so on; a name already held by a
  // certificate with the same subject is kept as it is.
  for (int n = 2; n < 1000; ++n) {
    CERTCertificate* other = CERT_FindCertByNickname(CERT_GetDefaultCertDB(), name.c_str());
    if (other == nullptr) break;
    const bool same = cert != nullptr && SECITEM_ItemsAreEqual(&other->derSubject, &cert->derSubject);
    CERT_DestroyCertificate(other);
    if (same) break;  // certificates of one subject share a nickname
    name = base + " #" + std::to_string(n);
  }
  // One extra byte holds the zero terminator, which len does not count; the item is allocated by
  // NSS and handed back to NSS's decoder.
  SECItem* item = SECITEM_AllocItem(nullptr, nullptr, static_cast<unsigned>(name.size()) + 1);
  if (item == nullptr) return nullptr;
  std::copy(name.begin(), name.end(), item->data);
  item->data[name.size()] = 0;
  item->len = static_cast<unsigned>(name.size());
  return item;
}

class NSSIdentity : public Identity {
 public:
  // The identity takes over the certificate reference, and Close destroys it.
  explicit NSSIdentity(CERTCertificate* ref) : ref_(ref) {}
  ~NSSIdentity() override { Close(); }

  base::Result<certutil::X509Ref> Certificate() override {
    if (ref_ == nullptr) return base::Fail("error getting certificate from identity");
    // Each call parses the certificate again and replaces crt_; unlike the chain, it is not
    // cached.
    TL_ASSIGN_OR_RETURN(crt_, ParseDER(ref_->derCert));
    return crt_;
  }

  base::Result<std::vector<certutil::X509Ref>> CertificateChain() override {
    if (!chain_.empty()) return chain_;
    if (ref_ == nullptr) return base::Fail("error getting certificate from identity");
    // The chain is built for SSL-client use and includes the root; it lists the leaf first.
    CERTCertificateList* list = CERT_CertChainFromCert(ref_, certUsageSSLClient, PR_TRUE);
    if (list == nullptr) return base::Fail(NSSError());
    std::vector<certutil::X509Ref> chain;
    // Any entry that cannot be parsed fails the whole call, and nothing is cached.
    for (int i = 0; i < list->len; ++i) {
      auto x = ParseDER(list->certs[i]);
      if (!x) {
        CERT_DestroyCertificateList(list);
        return base::Fail(x.error());
      }
      chain.push_back(*x);
    }
    CERT_DestroyCertificateList(list);
    chain_ = std::move(chain);
    return chain_;
  }

  void Close() override {
    if (ref_ != nullptr) CERT_DestroyCertificate(ref_);
    // Resetting ref_ makes a second Close and the destructor do nothing, and every later method
    // fails with the missing-certificate error.
    ref_ = nullptr;
  }

  base::Status Delete() override {
    if (ref_ == nullptr) return base::Fail("error getting certificate from identity");
    // Certificate and key are removed from the token, but ref_ is still held until Close.
    if (PK11_DeleteTokenCertAndKey(ref_, nullptr) != SECSuccess) return base::Fail(NSSError());
    return {};
  }

  // The key leaves NSS as an encrypted PKCS#8 structure under a random
  // password (PBES2, AES-256) and is opened by OpenSSL; the PKCS#12 file of
  // key, certificate and chain is then written in memory.
  base::Result<std::string> Export() override {
    if (ref_ == nullptr) return base::Fail("error getting certificate from identity");
    TL_ASSIGN_OR_RETURN(PK11SlotInfo * slot, OpenSlot());
    SlotRef hold{slot};
    TL_ASSIGN_OR_RETURN(auto chain, CertificateChain());
    if (chain.empty()) return base::Fail("error getting certificate from identity");
    SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(ref_, nullptr);
    if (key == nullptr) return base::Fail(NSSError());
    // The 24 random bytes become a 48-character lowercase hexadecimal password.
    unsigned char rnd[24];
    if (RAND_bytes(rnd, sizeof rnd) != 1) {
      SECKEY_DestroyPrivateKey(key);
      return base::Fail("random source failed");
    }
    std::string pass;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char ch : rnd) pass += {digits[ch >> 4], digits[ch & 0xF]};
    SECItem pw{siBuffer, reinterpret_cast<unsigned char*>(pass.data()), static_cast<unsigned>(pass.size())};
    SECKEYEncryptedPrivateKeyInfo* epki =
        PK11_ExportEncryptedPrivKeyInfo(slot, SEC_OID_AES_256_CBC, &pw, key, 10000, nullptr);
    SECKEY_DestroyPrivateKey(key);
    if (epki == nullptr) return base::Fail(NSSError());
    // The DER encoding lets OpenSSL read the structure as an X509_SIG.
    SECItem* der = SEC_ASN1EncodeItem(nullptr, nullptr, epki, SEC_ASN1_GET(SECKEY_EncryptedPrivateKeyInfoTemplate));
    SECKEY_DestroyEncryptedPrivateKeyInfo(epki, PR_TRUE);
    if (der == nullptr) return base::Fail(NSSError());
    const unsigned char* p = der->data;
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der->len));
    SECITEM_FreeItem(der, PR_TRUE);
    if (sig == nullptr) return base::Fail("identity key export: unreadable key");
    PKCS8_PRIV_KEY_INFO* p8 = PKCS8_decrypt(sig, pass.data(), static_cast<int>(pass.size()));
    X509_SIG_free(sig);
    OPENSSL_cleanse(pass.data(), pass.size());
    if (p8 == nullptr) return base::Fail("identity key export: key not decrypted");
    unsigned char* plain = nullptr;
    const int plain_len = i2d_PKCS8_PRIV_KEY_INFO(p8, &plain);
    PKCS8_PRIV_KEY_INFO_free(p8);
    if (plain_len <= 0) return base::Fail("identity key export: key not encoded");
    auto obj = certutil::ParsePrivateKey(std::string_view(reinterpret_cast<char*>(plain), plain_len));
    // OPENSSL_clear_free wipes the plaintext key bytes before freeing them.
    OPENSSL_clear_free(plain, static_cast<std::size_t>(plain_len));
    if (!obj) return base::Fail(obj.error());
    // The front of the chain is the leaf and the rest are its CA certificates; the bundle is
    // written under the empty password.
    std::vector<certutil::X509Ref> cas(chain.begin() + 1, chain.end());
    return certutil::EncodeLegacyPKCS12(*obj, chain.front().get(), cas, "");
  }

 private:
  CERTCertificate* ref_;
  certutil::X509Ref crt_;
  std::vector<certutil::X509Ref> chain_;
};

}  // namespace

base::Result<std::vector<std::unique_ptr<Identity>>> Store::Identities() {
  TL_ASSIGN_OR_RETURN(PK11SlotInfo * slot, OpenSlot());
  SlotRef hold{slot};
  std::vector<std::unique_ptr<Identity>> out;
  CERTCertList* list = PK11_ListCertsInSlot(slot);
  // A null list is an error only when memory ran out; any other cause gives an empty result.
  if (list == nullptr) {
    if (PORT_GetError() == SEC_ERROR_NO_MEMORY) return base::Fail(NSSError());
    return out;
  }
  for (CERTCertListNode* n = CERT_LIST_HEAD(list); !CERT_LIST_END(n, list); n = CERT_LIST_NEXT(n)) {
    // The key is looked up only to test that it exists, and it is released at once.
    SECKEYPrivateKey* key = PK11_FindKeyByAnyCert(n->cert, nullptr);
    if (key == nullptr) continue;  // a certificate without key is no identity
    SECKEY_DestroyPrivateKey(key);
    // The certificate is duplicated so that the identity outlives the list destroyed below.
    out.push_back(std::make_unique<NSSIdentity>(CERT_DupCertificate(n->cert)));
  }
  CERT_DestroyCertList(list);
  return out;
}

base::Status Store::Import(std::string_view pfx, std::string_view password) {
  TL_ASSIGN_OR_RETURN(PK11SlotInfo * slot, OpenSlot());
  SlotRef hold{slot};
  std::string pw_bytes = UCS2Password(password);
  SECItem pw{siBuffer, reinterpret_cast<unsigned char*>(pw_bytes.data()), static_cast<unsigned>(pw_bytes.size())};
  SEC_PKCS12DecoderContext* dcx =
      SEC_PKCS12DecoderStart(&pw, slot, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (dcx == nullptr) return base::Fail(NSSError());
  // The data is copied because the decoder takes a non-const pointer.
  std::string data(pfx);
  // The steps run in order (decode, verify integrity, resolve nicknames through NicknameCollision,
  // import), and each runs only if all earlier ones succeeded.
  SECStatus rv = SEC_PKCS12DecoderUpdate(dcx, reinterpret_cast<unsigned char*>(data.data()), data.size());
  if (rv == SECSuccess) rv = SEC_PKCS12DecoderVerify(dcx);
  if (rv == SECSuccess) rv = SEC_PKCS12DecoderValidateBags(dcx, NicknameCollision);
  if (rv == SECSuccess) rv = SEC_PKCS12DecoderImportBags(dcx);
  base::Error err("");
  // The error is captured before SEC_PKCS12DecoderFinish can change NSS's error state; the
  // password bytes are zeroed on both outcomes.
  if (rv != SECSuccess) err = NSSError();
  SEC_PKCS12DecoderFinish(dcx);
  std::fill(pw_bytes.begin(), pw_bytes.end(), '\0');
  if (rv != SECSuccess) return base::Fail(err);
  return {};
}

base::Result<std::vector<certutil::Certificate>> GetSysExportableCerts() {
  Store store;
  TL_ASSIGN_OR_RETURN(auto ids, store.Identities());
  std::vector<certutil::Certificate> out;
  for (auto& id : ids) {
    auto crt = id->Certificate();
    // Closing right away is possible because the parsed X509Ref is an OpenSSL object apart from
    // the NSS reference.
    id->Close();
    // An identity whose certificate cannot be read is only logged and skipped, whereas a
    // ParseCertificate failure ends the whole call.
    if (!crt) {
      base::log::Debug("identity to certificate fail: {}", crt.error().message());
      continue;
    }
    TL_ASSIGN_OR_RETURN(auto record, certutil::ParseCertificate(DERBytes(crt->get())));
    out.push_back(std::move(record));
  }
  return out;
}

base::Result<std::vector<certutil::CertKeyPair>> ExportSysPFXCerts(const std::vector<std::string>& fingerprints) {
  Store store;
  TL_ASSIGN_OR_RETURN(auto ids, store.Identities());
  std::vector<certutil::CertKeyPair> out;
  for (auto& id : ids) {
    auto crt = id->Certificate();
    if (!crt) {
      base::log::Debug("identity to certificate fail: {}", crt.error().message());
      id->Close();
      continue;
    }
    const std::string der = DERBytes(crt->get());
    // SHA-1 gives 20 bytes, so hex holds 40 upper-case digits; a lowercase fingerprint never
    // matches.
    unsigned char md[20];
    unsigned int md_len = 0;
    std::string hex;
    if (der.empty() || !EVP_Digest(der.data(), der.size(), md, &md_len, EVP_sha1(), nullptr)) {
      id->Close();
      continue;
    }
    static const char digits[] = "0123456789ABCDEF";
    for (unsigned i = 0; i < md_len; ++i) {
      hex.push_back(digits[md[i] >> 4]);
      hex.push_back(digits[md[i] & 0xF]);
    }
    if (std::find(fingerprints.begin(), fingerprints.end(), hex) == fingerprints.end()) {
      id->Close();
      continue;
    }
    auto pfx = id->Export();
    id->Close();
    // A failed export ends the whole call, with the cause wrapped in the error.
    if (!pfx) return base::Fail("identity export fail", pfx.error());
    // The exported PKCS#12 data, under the empty password, is parsed back into a
    // certificate-and-key bundle.
    certutil::CertConverter conv;
    conv.SrcFormat = "pfx";
    conv.Files.push_back({"", std::move(*pfx)});
    conv.DecodePassword = "";
    TL_ASSIGN_OR_RETURN(auto pair, conv.ParsePfx());
    out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace certstore
