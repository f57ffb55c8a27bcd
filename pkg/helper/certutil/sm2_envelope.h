// SM2 enveloped private keys (the GM/T 0009 digital envelope).
//
// An SM2 certificate holder may receive the private key of its encryption
// key pair as an envelope: the 32-byte private value encrypted with SM4 (ECB,
// no padding) under a symmetric key, the symmetric key SM2-encrypted to the
// holder's signing public key. The envelope is the DER of
//
//   SEQUENCE {
//     SEQUENCE { OBJECT IDENTIFIER, ... }          symmetric algorithm (SM4 assumed)
//     SEQUENCE { INTEGER x, INTEGER y,             SM2 ciphertext of the
//                OCTET STRING hash,                symmetric key: C1, C3, C2
//                OCTET STRING ciphertext }
//     BIT STRING                                   encryption public key 04||x||y
//     BIT STRING                                   encrypted private value
//   }
//
// in standard base64. Elements after those named, and bytes after the outer
// SEQUENCE, are ignored. Works on its arguments only; any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/key.h"

namespace certutil {

// What an opened envelope gives. Holds a private key: never logged.
struct GMEnvelopedKey {
  // SM2 PKCS#8 PEM of the encryption key: "PRIVATE KEY" without a password,
  // "ENCRYPTED PRIVATE KEY" with one.
  std::string PEM;
  // Upper-case hexadecimal SHA-1 of the encryption public key's SM2
  // SubjectPublicKeyInfo DER (PubKeySHA1 of key and certificate records).
  std::string PubKeySHA1;
};

// Opens the base64 envelope with the SM2 signing key. Errors: base64 and DER
// decoding (logged, texts of the decoders), a public-key field under 65 bytes
// or a private-key field under 32 bytes, SM2 decryption (logged; a wrong
// signing key ends here), a symmetric key that is not 16 bytes, and a
// decrypted private value that does not give the envelope's public key (a
// damaged or forged envelope is never taken for a key).
base::Result<GMEnvelopedKey> GMPrivateKeyDecrypt(const KeyObject& sign_key,
                                                 std::string_view envelope,
                                                 std::string_view password);

}  // namespace certutil
