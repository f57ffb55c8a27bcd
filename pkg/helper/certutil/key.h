// Private keys: the key object, the key record and their PEM forms.
//
// A key object is an RSA key, an ECDSA key (P-224, P-256, P-384, P-521), an
// SM2 key or an ML-DSA key held by the post-quantum tool (PQCPrivateKey). The
// record PrivateKey carries what the keystore needs of a key: its identity
// (the SHA-1 of its unencrypted PEM text), its size and its PEM text.
//
// Each kind has its own unencrypted form:
//
//   RSA     "RSA PRIVATE KEY"        PKCS#1 RSAPrivateKey
//   ECDSA   "EC PRIVATE KEY"         SEC 1: version 1, private value padded to
//                                    the curve's length, named curve, point
//   SM2     "PRIVATE KEY"            SM2 PKCS#8: id-ecPublicKey with the SM2
//                                    curve; inside, SEC 1 with the private
//                                    value without leading zero octets, the
//                                    curve and the uncompressed point
//   ML-DSA  "<Algo> PRIVATE KEY"     the tool's PKCS#8 bytes unchanged
//
// These encodings are written here byte by byte rather than left to OpenSSL,
// which writes some of them differently (SM2 above all): the bytes are a
// key's identity and must never change. Stored keys are the same forms
// encrypted under the master key: legacy PEM encryption (AES-256-CBC,
// "DEK-Info") for RSA, ECDSA and ML-DSA, encrypted PKCS#8 (PBES2,
// PBKDF2-HMAC-SHA1, 2048 iterations, AES-256-CBC) for SM2.
//
// Passwords are byte strings taken with their length: the 32-byte master key
// may hold zero bytes. Everything here works on its arguments only and may
// run on any thread.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/ossl.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/pqc.h"

namespace certutil {

// Named errors of the toolkit, compared by identity and never wrapped.
inline const base::Error ErrInvalidPassword = base::Error::Sentinel("invalid password");
inline const base::Error ErrCertKeyNotMatch = base::Error::Sentinel("cert key not match");
inline const base::Error ErrNoCertKeyFound = base::Error::Sentinel("no cert key found");
inline const base::Error ErrNoFilesFound = base::Error::Sentinel("no files found");
inline const base::Error ErrNoKeyFound = base::Error::Sentinel("no key found");
inline const base::Error ErrNoJksAliasFound = base::Error::Sentinel("no jks alias found");
inline const base::Error ErrNoPasswordForExport = base::Error::Sentinel("no password for export");
inline const base::Error ErrWrongKeyLength = base::Error::Sentinel("wrong key length");
inline const base::Error ErrCertChainNotMatch = base::Error::Sentinel("cert chain not match");

enum class KeyKind {
  kNone,    // empty key object
  kRSA,
  kECDSA,   // EC key on P-224, P-256, P-384 or P-521
  kSM2,     // EC key on the SM2 curve, whichever OpenSSL key type holds it
  kMLDSA,
  kOther,   // any other key OpenSSL holds (Ed25519, X25519 from PKCS#8 ...)
};

// The kind of an OpenSSL key (private or public); kNone for nullptr.
KeyKind KindOf(const EVP_PKEY* key);

// A key object: an OpenSSL key or an ML-DSA key. Copies share the OpenSSL
// key, which is never changed once it is held here.
class KeyObject {
 public:
  KeyObject() = default;
  // Takes ownership.
  explicit KeyObject(base::EvpPkeyPtr key);
  explicit KeyObject(PQCPrivateKey key);

  KeyKind Kind() const;
  bool empty() const { return Kind() == KeyKind::kNone; }
  // The OpenSSL key; nullptr for ML-DSA keys and empty objects.
  EVP_PKEY* evp() const { return evp_.get(); }
  // The ML-DSA key; nullptr for every other kind.
  const PQCPrivateKey* pqc() const { return pqc_ ? &*pqc_ : nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> evp_;
  std::optional<PQCPrivateKey> pqc_;
};

// A key as the keystore sees it. Holds a private key: never written to JSON
// or logs.
struct PrivateKey {
  std::string Hash;        // upper-case hex SHA-1 of PEM: the key's identity
  std::string Info;        // GenPrivateKeyInfo(Type, Len), "RSA:2048"
  int Type = 0;            // algorithm code: 1 RSA, 3 ECDSA, 4 SM2, 5 ML-DSA
  int Len = 0;             // modulus bits, curve bits, or 44/65/87
  std::string PEM;         // the unencrypted PEM text in the kind's own form
  bool IsSM2 = false;
  bool IsPQC = false;
  KeyObject SM2Key;        // SM2 keys only
  KeyObject Key;           // RSA, ECDSA and ML-DSA keys; empty for SM2
  std::string KeyRaw;      // the DER inside PEM
  std::string PubKeySHA1;  // upper-case hex SHA-1 of the public key (below)

  // PrivateKeyToPEM of the key (SM2Key for SM2 records) with PKCS#8 off.
  base::Result<std::string> EncodeToPEM(std::string_view password) const;
  // The same with PKCS#8 on.
  base::Result<std::string> EncodeToPKCS8PEM(std::string_view password) const;
  // The public key's PEM text (PublickKeyToPEMBlock); an error for ML-DSA.
  base::Result<std::string> EncodePublicKey() const;
};

// The record of a key object. Fails with the localised "不支持的秘钥类型"
// for a kind outside the four, and with the encoder's error.
base::Result<PrivateKey> ParsePrivateKeyi(const KeyObject& key);

// Reads key DER in one of the forms PKCS#1 RSAPrivateKey, SEC 1
// ECPrivateKey on a NIST curve, or PKCS#8 holding RSA, ECDSA on a NIST curve,
// SM2 (the form above among others), Ed25519 or X25519. The DER must be one
// whole element. Anything else fails with "unsupported private key format".
base::Result<KeyObject> ParsePrivateKey(std::string_view der);

// The key as a PEM block; an empty password means no encryption.
//
//   kind    PKCS#8 off                   PKCS#8 on      with a password
//   RSA     "RSA PRIVATE KEY", PKCS#1    "PRIVATE KEY"  legacy encryption of that block
//   ECDSA   "EC PRIVATE KEY", SEC 1      "PRIVATE KEY"  legacy encryption of that block
//   SM2     "PRIVATE KEY", SM2 PKCS#8    (same)         "ENCRYPTED PRIVATE KEY"
//   ML-DSA  "<Algo> PRIVATE KEY"         (same)         legacy encryption of that block
//
// Other kinds fail with the localised "不支持的秘钥类型".
base::Result<pem::Block> PrivateKeyToBlock(const KeyObject& key, std::string_view password,
                                           bool pkcs8);

// PrivateKeyToBlock written as PEM text, headers included.
base::Result<std::string> PrivateKeyToPEM(const KeyObject& key, std::string_view password,
                                          bool pkcs8);

// The public part of an RSA ("RSA PUBLIC KEY", PKCS#1 RSAPublicKey), ECDSA
// ("EC PUBLIC KEY", SubjectPublicKeyInfo) or SM2 ("PUBLIC KEY", SM2
// SubjectPublicKeyInfo) key, which may be a private key. Any other kind fails
// with "unsupport public key format".
base::Result<pem::Block> PublickKeyToPEMBlock(const EVP_PKEY* key);

// "<canonical name of code>:<size>", such as "RSA:2048" or "ML-DSA:0"; the
// name is empty for unknown codes.
std::string GenPrivateKeyInfo(int code, int size);

struct KeyTypeAndStrength {
  int type = 0;            // algorithm code
  int len = 0;             // see PrivateKey::Len
  std::string pub_sha1;    // upper-case hex SHA-1 of the SubjectPublicKeyInfo
                           // DER; of the tool's public-key bytes for ML-DSA
};

// All zero and empty for kinds outside the four and for public keys that
// cannot be written.
KeyTypeAndStrength GetPrivateKeyTypeAndStrength(const KeyObject& key);

// The SubjectPublicKeyInfo DER of an ECDSA or SM2 key: id-ecPublicKey, the
// named curve and the uncompressed point. Fails for other kinds.
base::Result<std::string> MarshalECPublicKey(const EVP_PKEY* key);

}  // namespace certutil
