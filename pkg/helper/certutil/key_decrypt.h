// Readers of stored private keys.
//
// The keystore stores every private key as PEM text encrypted with the
// 32-byte master key as pass phrase: legacy PEM encryption ("DEK-Info") for
// RSA, ECDSA and ML-DSA keys, encrypted SM2 PKCS#8 for SM2 keys (key.h).
// These readers turn such text back into a plain block, plain text or a key
// object. Passwords are byte strings taken with their length (the master key
// may hold zero bytes); an empty password is used as it is.
//
// All functions work on their arguments only and may run on any thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/pem.h"

namespace certutil {

// No block whose type contains "PRIVATE KEY" in a PEM text.
inline const base::Error ErrNoAvailablePrivateKey = base::Error::Sentinel("no avaible private key");
// Legacy PEM or PKCS#8 decryption found a wrong password (bad padding or a
// result that is no key).
inline const base::Error ErrDecryptionPassword =
    base::Error::Sentinel("decryption password incorrect");

// True when the block is legacy-encrypted (has a "DEK-Info" header).
bool IsEncryptedPEMBlock(const pem::Block& block);

// Legacy PEM decryption of an encrypted block's bytes: the cipher the
// "DEK-Info" header names (DES-CBC, DES-EDE3-CBC, AES-128-CBC, AES-192-CBC,
// AES-256-CBC), the key derived from the password and the IV's first 8
// bytes with MD5 (OpenSSL's derivation), PKCS#7 padding removed. A wrong
// password gives ErrDecryptionPassword; a malformed header its own error.
base::Result<std::string> DecryptPEMBlock(const pem::Block& block, std::string_view password);

// The first block of text whose type contains "PRIVATE KEY" (earlier blocks
// of other types are skipped; ErrNoAvailablePrivateKey when there is none).
// Without "DEK-Info" the block is returned as decoded, headers included (so
// an "ENCRYPTED PRIVATE KEY" block comes back still encrypted); with it, a
// block of the same type holding the decrypted bytes and no headers, or the
// decryption's error.
base::Result<pem::Block> DecryptPrivateKeyPEMToBlock(std::string_view text,
                                                     std::string_view password);

// DecryptPrivateKeyPEMToBlock written as PEM text.
base::Result<std::string> DecryptPrivateKeyPEM(std::string_view text, std::string_view password);

// The key object of DecryptPrivateKeyPEMToBlock's block: for a type that
// contains "ML-DSA" a PQCPrivateKey with the block's bytes, the type up to
// its first blank as algorithm and no public key; otherwise ParsePrivateKey
// of the bytes, its error unchanged.
base::Result<KeyObject> DecryptPrivateKey(std::string_view text, std::string_view password);

// The most iterations a password-based key derivation of an outside key or
// PKCS#12 file may ask for. OpenSSL and keytool write 2048, some tools
// 600,000; a count far beyond only keeps a request thread busy (3x10^14
// rounds run for days), so it is refused before anything is derived.
inline constexpr int64_t kMaxKDFIterations = 10'000'000;

// The most work scrypt parameters of an outside key may ask for, as N * r *
// p. OpenSSL writes N=16384, r=8, p=1 (2^17) and derives with at most 32 MiB,
// which allows N * r up to 2^18; a large p still multiplies the time (N=2^15,
// r=1, p=2^17 runs for about 25 minutes), so the product is bounded; the
// limit itself takes about 1.5 seconds.
inline constexpr int64_t kMaxScryptCost = int64_t{1} << 22;

// An iteration count above kMaxKDFIterations, scrypt parameters above
// kMaxScryptCost, or either of them unreadable.
inline const base::Error ErrKDFIterations =
    base::Error::Sentinel("key derivation iteration count above the limit");

// Checks the iteration count of a password-based encryption algorithm before
// it is used: PBES1 and the PKCS#12 PBE schemes (their PBEParameter), PBES2
// with PBKDF2, and the cost of PBES2 with scrypt. Fails with ErrKDFIterations
// (wrapped with the figures) above kMaxKDFIterations or kMaxScryptCost, or
// for parameters that cannot be read; other algorithms
// pass, left to their decoder. A missing count (the PKCS#12 MAC's default)
// is 1.
base::Status CheckPBEIterations(const X509_ALGOR* alg);
base::Status CheckIterationCount(const ASN1_INTEGER* iterations);

// The key inside an encrypted PKCS#8 EncryptedPrivateKeyInfo (DER) of any
// kind ParsePrivateKey reads. Fails with "pkcs8: malformed encrypted private
// key", "pkcs8: " around ErrKDFIterations for an iteration count above the
// limit (checked first), ErrDecryptionPassword for a wrong password, or
// ParsePrivateKey's error.
base::Result<KeyObject> DecryptPKCS8PrivateKey(std::string_view der, std::string_view password);

// An encrypted SM2 PKCS#8 key (PBES2 as key.h writes it), given as PEM text
// (input of at least 10 bytes that starts with "-----BEGIN": its first block
// of any type; ErrNoAvailablePrivateKey when there is none) or as DER
// (anything else). Fails with ErrDecryptionPassword for a wrong password, or
// with "not an SM2 private key" when the decrypted key is of another kind.
base::Result<KeyObject> DecryptGMPrivateKeyPEM(std::string_view text_or_der,
                                               std::string_view password);

}  // namespace certutil
