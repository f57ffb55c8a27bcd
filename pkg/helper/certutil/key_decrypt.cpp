/*
 * Decrypts private keys that come as PEM text or as encrypted PKCS#8 DER, and passes the plaintext
 * DER to ParsePrivateKey. PEM input goes through DecryptPrivateKeyPEMToBlock. It picks the first
 * block whose type contains "PRIVATE KEY" and, if that block has a DEK-Info header, undoes legacy
 * PEM encryption in DecryptPEMBlock; DecryptPrivateKeyPEM and DecryptPrivateKey build on it.
 * Encrypted PKCS#8 goes through DecryptPKCS8PrivateKey, which first limits the key-derivation cost
 * with CheckPBEIterations and then lets OpenSSL decrypt. A wrong password is reported as
 * ErrDecryptionPassword, and unreadable or too costly KDF parameters as ErrKDFIterations.
 */
#include "pkg/helper/certutil/key_decrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>

#include <fmt/format.h>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/hex.h"
#include "pkg/helper/certutil/provider.h"

namespace certutil {
namespace {

// The ciphers of legacy PEM encryption, by their "DEK-Info" names.
constexpr std::array<std::string_view, 5> kPEMCiphers = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC",
                                                         "AES-192-CBC", "AES-256-CBC"};

// Wipes every byte of the string in place; its size stays the same.
void Cleanse(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// N * r * p of scrypt parameters, each read as an unsigned number.
base::Status CheckScryptCost(const ASN1_TYPE* params) {
  // Unpacks the SEQUENCE held in the KDF's parameter field; a missing or differently shaped
  // parameter gives nullptr.
  base::OsslPtr<SCRYPT_PARAMS, SCRYPT_PARAMS_free> sp(
      static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), params)));
  uint64_t n = 0, r = 0, p = 0;
  if (!sp || ASN1_INTEGER_get_uint64(&n, sp->costParameter) != 1 ||
      ASN1_INTEGER_get_uint64(&r, sp->blockSize) != 1 ||
      ASN1_INTEGER_get_uint64(&p, sp->parallelizationParameter) != 1) {
    // Empties OpenSSL's error queue, since the failure is reported here by its own message.
    ERR_clear_error();
    return base::Fail("unreadable scrypt parameters", ErrKDFIterations);
  }
  // Each factor alone is checked first, so the product cannot overflow.
  const uint64_t limit = static_cast<uint64_t>(kMaxScryptCost);
  // For N=16384, r=8, p=1 the product compared with kMaxScryptCost is 131072.
  if (n > limit || r > limit || p > limit || n * r > limit || n * r * p > limit) {
    return base::Fail(fmt::format("scrypt cost N={} r={} p={}, more than {}", n, r, p, kMaxScryptCost),
                      ErrKDFIterations);
  }
  return {};
}

}  // namespace

// A missing count passes, as does any count up to kMaxKDFIterations; a value that does not fit in
// int64 counts as unreadable.
base::Status CheckIterationCount(const ASN1_INTEGER* iterations) {
  if (iterations == nullptr) return {};
  int64_t count = 0;
  if (ASN1_INTEGER_get_int64(&count, iterations) != 1) {
    ERR_clear_error();
    return base::Fail("unreadable iteration count", ErrKDFIterations);
  }
  if (count > kMaxKDFIterations) {
    return base::Fail(fmt::format("{} iterations, more than {}", count, kMaxKDFIterations), ErrKDFIterations);
  }
  return {};
}

// Reads the iteration count or scrypt cost from an EncryptedPrivateKeyInfo's algorithm identifier
// before any key derivation runs. A nullptr algorithm passes unchecked, as do schemes it does not
// recognise, which are left to the decryption itself.
base::Status CheckPBEIterations(const X509_ALGOR* alg) {
  if (alg == nullptr) return {};
  const ASN1_OBJECT* oid = nullptr;
  int param_type = 0;
  const void* param = nullptr;
  X509_ALGOR_get0(&oid, &param_type, &param, alg);
  const int nid = OBJ_obj2nid(oid);
  const ASN1_TYPE* params = alg->parameter;
  if (nid == NID_pbes2) {
    base::OsslPtr<PBE2PARAM, PBE2PARAM_free> pbe2(
        static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), params)));
    if (!pbe2 || pbe2->keyfunc == nullptr) {
      ERR_clear_error();
      return base::Fail("unreadable PBES2 parameters", ErrKDFIterations);
    }
    const int kdf_nid = OBJ_obj2nid(pbe2->keyfunc->algorithm);
    // Within PBES2 the key-derivation function decides the check: scrypt is limited by N*r*p,
    // PBKDF2 by its iteration count, and any other function passes.
    if (kdf_nid == NID_id_scrypt) return CheckScryptCost(pbe2->keyfunc->parameter);
    if (kdf_nid != NID_id_pbkdf2) return {};
    base::OsslPtr<PBKDF2PARAM, PBKDF2PARAM_free> kdf(static_cast<PBKDF2PARAM*>(
        ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!kdf) {
      ERR_clear_error();
      return base::Fail("unreadable PBKDF2 parameters", ErrKDFIterations);
    }
    return CheckIterationCount(kdf->iter);
  }
  // PBES1 and the PKCS#12 schemes share one parameter form.
  if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1) return {};
  base::OsslPtr<PBEPARAM, PBEPARAM_free> pbe(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), params)));
  if (!pbe) {
    ERR_clear_error();
    return base::Fail("unreadable PBE parameters", ErrKDFIterations);
  }
  return CheckIterationCount(pbe->iter);
}

bool IsEncryptedPEMBlock(const pem::Block& block) { return block.headers.contains("DEK-Info"); }

// The DEK-Info value is "<cipher>,<hex IV>", for example "AES-256-CBC," followed by 32 hex digits
// for a 16-byte IV. The key comes from EVP_BytesToKey with MD5, one round and the first eight
// bytes of the IV as salt. That is why an IV shorter than eight bytes is refused.
base::Result<std::string> DecryptPEMBlock(const pem::Block& block, std::string_view password) {
  auto it = block.headers.find("DEK-Info");
  if (it == block.headers.end()) return base::Fail("pem: no DEK-Info header in block");
  std::string_view dek = it->second;
  size_t comma = dek.find(',');
  if (comma == std::string_view::npos) return base::Fail("pem: malformed DEK-Info header");
  std::string_view name = dek.substr(0, comma);
  bool known = false;
  // Only the five names in kPEMCiphers reach EVP_CIPHER_fetch; any other header value is refused
  // before OpenSSL sees it.
  for (std::string_view c : kPEMCiphers) known = known || c == name;
  if (!known) return base::Fail("pem: unknown encryption mode");
  TL_RETURN_IF_ERROR(LoadProviders());  // DES-CBC lives in the legacy provider
  base::EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, std::string(name).c_str(), nullptr));
  if (!cipher) return base::Fail(fmt::format("pem: cipher {}: {}", name, base::OpensslErrorText()));
  auto iv = HexDecode(dek.substr(comma + 1));
  if (!iv) return base::Fail("pem: malformed DEK-Info header");
  const size_t block_size = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher.get()));
  if (iv->size() != static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher.get())) || iv->size() < 8)
    return base::Fail("pem: incorrect IV size");
  const std::string& data = block.bytes;
  if (data.empty() || data.size() % block_size != 0)
    return base::Fail("pem: encrypted PEM data is not a multiple of the block size");

  unsigned char key[EVP_MAX_KEY_LENGTH];
  int key_len = EVP_BytesToKey(cipher.get(), EVP_md5(),
                               reinterpret_cast<const unsigned char*>(iv->data()),
                               reinterpret_cast<const unsigned char*>(password.data()),
                               static_cast<int>(password.size()), 1, key, nullptr);
  base::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Padding is off, so DecryptUpdate writes exactly data.size() bytes and no final step is called;
  // the extra block of room is spare space.
  std::string plain(data.size() + block_size, '\0');
  int n1 = 0;
  bool ok = key_len > 0 && ctx &&
            EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key,
                                reinterpret_cast<const unsigned char*>(iv->data()), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n1,
                              reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size())) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    Cleanse(plain);
    return base::Fail(fmt::format("pem: decrypt: {}", base::OpensslErrorText()));
  }
  plain.resize(static_cast<size_t>(n1));
  // PKCS#7 padding: a wrong password almost always leaves an invalid one.
  size_t pad = plain.empty() ? 0 : static_cast<unsigned char>(plain.back());
  // For example, 48 ciphertext bytes under AES give 48 plain bytes. A last byte of 5 requires the
  // last five bytes to all equal 5 and leaves 43 bytes; a last byte of 0 or above 16 fails.
  bool pad_ok = pad >= 1 && pad <= block_size && pad <= plain.size();
  for (size_t i = 0; pad_ok && i < pad; ++i)
    pad_ok = static_cast<unsigned char>(plain[plain.size() - 1 - i]) == pad;
  if (!pad_ok) {
    Cleanse(plain);
    // Bad padding is returned as ErrDecryptionPassword, so callers can tell a wrong password from
    // a malformed block.
    return base::Fail(ErrDecryptionPassword);
  }
  // Wipes the padding bytes before shrinking, since resize leaves them in the buffer's spare
  // capacity.
  OPENSSL_cleanse(plain.data() + plain.size() - pad, pad);
  plain.resize(plain.size() - pad);
  return plain;
}

// Scans PEM blocks in order and skips any whose type lacks "PRIVATE KEY", such as certificates in
// the same text. Only the first key block is used; if it fails to decrypt, no later block is
// tried. An unencrypted block comes back with its headers, while a decrypted one comes back with
// none, so DEK-Info does not stay with the plaintext.
base::Result<pem::Block> DecryptPrivateKeyPEMToBlock(std::string_view text,
                                                     std::string_view password) {
  std::string_view rest = text;
  while (auto decoded = pem::Decode(rest)) {
    rest = decoded->rest;
    pem::Block& block = decoded->block;
    if (block.type.find("PRIVATE KEY") == std::string::npos) continue;
    if (!IsEncryptedPEMBlock(block)) return std::move(block);
    TL_ASSIGN_OR_RETURN(std::string plain, DecryptPEMBlock(block, password));
    Cleanse(block.bytes);
    return pem::Block{block.type, {}, std::move(plain)};
  }
  // Reached when the text holds no decodable key block, empty text included.
  return base::Fail(ErrNoAvailablePrivateKey);
}

base::Result<std::string> DecryptPrivateKeyPEM(std::string_view text, std::string_view password) {
  TL_ASSIGN_OR_RETURN(pem::Block block, DecryptPrivateKeyPEMToBlock(text, password));
  // Re-encodes the chosen block as PEM text; the DER copy is wiped, but the returned text still
  // holds the key.
  auto out = pem::Encode(block);
  Cleanse(block.bytes);
  return out;
}

base::Result<KeyObject> DecryptPrivateKey(std::string_view text, std::string_view password) {
  TL_ASSIGN_OR_RETURN(pem::Block block, DecryptPrivateKeyPEMToBlock(text, password));
  // ML-DSA blocks are not parsed: the bytes are kept unchanged, and Algo is the type up to its
  // first space, so "ML-DSA-65 PRIVATE KEY" gives "ML-DSA-65".
  if (block.type.find("ML-DSA") != std::string::npos) {
    PQCPrivateKey key;
    key.PrivateKey = std::move(block.bytes);
    key.Algo = block.type.substr(0, block.type.find(' '));
    return KeyObject(std::move(key));
  }
  auto key = ParsePrivateKey(block.bytes);
  Cleanse(block.bytes);
  return key;
}

// Accepts PEM text, recognised only by a leading "-----BEGIN", or raw DER. From PEM only the first
// block is taken, whatever its type, and its contents must be encrypted PKCS#8. A decrypted key of
// any kind other than SM2 is refused.
base::Result<KeyObject> DecryptGMPrivateKeyPEM(std::string_view text_or_der,
                                               std::string_view password) {
  std::string der;
  if (text_or_der.size() >= 10 && text_or_der.starts_with("-----BEGIN")) {
    auto decoded = pem::Decode(text_or_der);
    if (!decoded) return base::Fail(ErrNoAvailablePrivateKey);
    der = std::move(decoded->block.bytes);
  } else {
    der = std::string(text_or_der);
  }
  TL_ASSIGN_OR_RETURN(KeyObject key, DecryptPKCS8PrivateKey(der, password));
  if (key.Kind() != KeyKind::kSM2) return base::Fail("not an SM2 private key");
  return key;
}

base::Result<KeyObject> DecryptPKCS8PrivateKey(std::string_view der, std::string_view password) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  base::OsslPtr<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size())));
  // The DER must be exactly one EncryptedPrivateKeyInfo; bytes left after it are refused just like
  // a decode failure.
  if (!sig || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    ERR_clear_error();
    return base::Fail("pkcs8: malformed encrypted private key");
  }
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig.get(), &alg, nullptr);
  // The KDF cost is checked before PKCS8_decrypt, so a too costly scheme fails with an error
  // wrapped under "pkcs8" without running the derivation.
  if (auto st = CheckPBEIterations(alg); !st) return base::Fail("pkcs8", st.error());
  // An empty password is passed as "" with length zero rather than as the view's data pointer.
  base::Pkcs8InfoPtr info(PKCS8_decrypt(sig.get(), password.empty() ? "" : password.data(),
                                        static_cast<int>(password.size())));
  if (!info) {
    ERR_clear_error();
    // Any failure of PKCS8_decrypt, a corrupt ciphertext included, is reported as a wrong
    // password.
    return base::Fail(ErrDecryptionPassword);
  }
  unsigned char* plain_raw = nullptr;
  // The decrypted PKCS#8 structure is written back to DER so ParsePrivateKey reads it like any
  // unencrypted key; OpenSSL's buffer is wiped as it is freed.
  int plain_len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &plain_raw);
  if (plain_len <= 0) return base::Fail(fmt::format("pkcs8: {}", base::OpensslErrorText()));
  std::string plain(reinterpret_cast<char*>(plain_raw), static_cast<size_t>(plain_len));
  OPENSSL_clear_free(plain_raw, static_cast<size_t>(plain_len));
  auto key = ParsePrivateKey(plain);
  Cleanse(plain);
  return key;
}

}  // namespace certutil
