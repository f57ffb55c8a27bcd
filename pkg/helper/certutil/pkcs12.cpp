/*
 * Builds a PKCS#12 file in DER from a private key, a leaf certificate and CA certificates. The
 * leaf and the CAs go into certificate bags inside one password-encrypted safe. The key is turned
 * into PKCS#8, shrouded into a key bag and placed in a second, plain-data safe. Both safes form
 * the authenticated safe, which then gets a password MAC. The leaf bag and the key bag carry the
 * same localKeyId, and the owning types below free OpenSSL stacks and bags on every early return.
 */
#include "pkg/helper/certutil/pkcs12.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <memory>

#include <fmt/format.h>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/provider.h"

namespace certutil {
namespace {

// These are the iteration count and salt length for both password-based encryptions. The MAC uses
// the same salt length but a single iteration.
constexpr int kIterations = 2048;
constexpr int kSaltLen = 8;
constexpr int kMacIterations = 1;

// Each deleter frees the stack and every element still in it, so a bag pushed onto a stack is
// owned by that stack.
struct SafeBagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const {
    sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free);
  }
};
struct Pkcs7sFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
using SafeBags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagsFree>;
using Pkcs7s = std::unique_ptr<STACK_OF(PKCS7), Pkcs7sFree>;
using SafeBagPtr = base::OsslPtr<PKCS12_SAFEBAG, PKCS12_SAFEBAG_free>;

base::Error OpensslError(std::string_view what) {
  return base::Error(fmt::format("pkcs12: {}: {}", what, base::OpensslErrorText()));
}

// Ownership moves to the stack only when the push succeeds, so release() comes after the check; on
// failure the SafeBagPtr still frees the bag. A null bag from a failed create gets the same error
// message.
base::Status Push(STACK_OF(PKCS12_SAFEBAG) * bags, SafeBagPtr bag, std::string_view what) {
  if (!bag || sk_PKCS12_SAFEBAG_push(bags, bag.get()) == 0) return base::Fail(OpensslError(what));
  bag.release();
  return {};
}

SafeBagPtr CertBag(const X509* cert) {
  return SafeBagPtr(PKCS12_SAFEBAG_create_cert(const_cast<X509*>(cert)));
}

}  // namespace

base::Result<std::string> EncodeLegacyPKCS12(const KeyObject& key, const X509* leaf,
                                             const std::vector<X509Ref>& cas,
                                             std::string_view password) {
  KeyKind kind = key.Kind();
  // Only these three key kinds are accepted; any other kind, such as an ML-DSA key, fails before
  // any OpenSSL work.
  if (kind != KeyKind::kRSA && kind != KeyKind::kECDSA && kind != KeyKind::kSM2)
    return base::Fail("pkcs12: unsupported private key type");
  if (leaf == nullptr) return base::Fail("pkcs12: no certificate");
  // Every OpenSSL call below gets the password as a C string with length -1, so a zero byte inside
  // it would cut the password short. Such passwords are refused here instead.
  if (password.find('\0') != std::string_view::npos)
    return base::Fail("pkcs12: the password holds a zero byte");
  // Providers are loaded before any encryption, since the certificate safe uses RC2.
  TL_RETURN_IF_ERROR(LoadProviders());
  // A zero-terminated copy is needed, because a string_view need not end in a zero.
  const std::string pass(password);

  // localKeyId: SHA-1 of the leaf's DER.
  unsigned char key_id[EVP_MAX_MD_SIZE];
  unsigned int key_id_len = 0;
  // SHA-1 fills 20 of the EVP_MAX_MD_SIZE bytes, and key_id_len records that count.
  if (X509_digest(leaf, EVP_sha1(), key_id, &key_id_len) != 1)
    return base::Fail(OpensslError("leaf digest"));

  // Certificates: leaf with its localKeyId, then the CAs, in one RC2-40 safe.
  SafeBags cert_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!cert_bags) return base::Fail(OpensslError("certificate bags"));
  SafeBagPtr leaf_bag = CertBag(leaf);
  // The same key_id is added to the key bag below; the matching ids tie the key to this leaf.
  if (!leaf_bag || PKCS12_add_localkeyid(leaf_bag.get(), key_id, static_cast<int>(key_id_len)) != 1)
    return base::Fail(OpensslError("leaf bag"));
  TL_RETURN_IF_ERROR(Push(cert_bags.get(), std::move(leaf_bag), "leaf bag"));
  for (const X509Ref& ca : cas) {
    // A null CA entry fails the whole call rather than being skipped.
    if (!ca) return base::Fail("pkcs12: empty CA certificate");
    TL_RETURN_IF_ERROR(Push(cert_bags.get(), CertBag(ca.get()), "CA bag"));
  }

  // Key: our own PKCS#8 form, shrouded with 3DES.
  TL_ASSIGN_OR_RETURN(pem::Block block, PrivateKeyToBlock(key, {}, true));
  // The key's PKCS#8 DER, taken from the block PrivateKeyToBlock builds, is parsed back into
  // OpenSSL's own form.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(block.bytes.data());
  base::Pkcs8InfoPtr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.bytes.size())));
  // The DER copy of the private key is wiped right after parsing, before the check that may return
  // early.
  OPENSSL_cleanse(block.bytes.data(), block.bytes.size());
  if (!p8) return base::Fail(OpensslError("private key"));
  // With a length of -1, OpenSSL takes the password's length from its terminating zero.
  SafeBagPtr key_bag(PKCS12_SAFEBAG_create_pkcs8_encrypt_ex(
      NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass.c_str(), -1, nullptr, kSaltLen, kIterations,
      p8.get(), nullptr, nullptr));
  if (!key_bag || PKCS12_add_localkeyid(key_bag.get(), key_id, static_cast<int>(key_id_len)) != 1)
    return base::Fail(OpensslError("key bag"));
  SafeBags key_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!key_bags) return base::Fail(OpensslError("key bags"));
  TL_RETURN_IF_ERROR(Push(key_bags.get(), std::move(key_bag), "key bag"));

  // The certificate safe first, then the key safe.
  Pkcs7s safes(sk_PKCS7_new_null());
  if (!safes) return base::Fail(OpensslError("safes"));
  // The certificate safe must come first. Only it is encrypted; the second safe holds the already
  // shrouded key bag as plain data.
  for (int i = 0; i < 2; ++i) {
    PKCS7* safe = i == 0 ? PKCS12_pack_p7encdata_ex(NID_pbe_WithSHA1And40BitRC2_CBC, pass.c_str(),
                                                    -1, nullptr, kSaltLen, kIterations,
                                                    cert_bags.get(), nullptr, nullptr)
                         : PKCS12_pack_p7data(key_bags.get());
    // The stack owns safe only after a successful push, so on failure it is freed here; PKCS7_free
    // accepts null.
    if (safe == nullptr || sk_PKCS7_push(safes.get(), safe) == 0) {
      PKCS7_free(safe);
      return base::Fail(OpensslError(i == 0 ? "certificate safe" : "key safe"));
    }
  }
  base::Pkcs12Ptr p12(PKCS12_add_safes(safes.get(), NID_pkcs7_data));
  if (!p12) return base::Fail(OpensslError("authenticated safe"));
  // The MAC covers the finished authenticated safe, so it can only be set after PKCS12_add_safes.
  if (PKCS12_set_mac(p12.get(), pass.c_str(), -1, nullptr, kSaltLen, kMacIterations, EVP_sha1()) !=
      1)
    return base::Fail(OpensslError("MAC"));

  // The first call, with a null output, only measures the length. The second writes into a buffer
  // of exactly that size, and a different count is an error.
  int len = i2d_PKCS12(p12.get(), nullptr);
  if (len <= 0) return base::Fail(OpensslError("encode"));
  std::string out(static_cast<size_t>(len), '\0');
  unsigned char* q = reinterpret_cast<unsigned char*>(out.data());
  if (i2d_PKCS12(p12.get(), &q) != len) return base::Fail(OpensslError("encode"));
  return out;
}

}  // namespace certutil
