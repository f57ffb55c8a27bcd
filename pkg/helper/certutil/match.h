// Whether a certificate belongs to a private key.
//
// Both matchers compare public keys only; they never fail, answering false
// for anything they cannot compare. They work on their arguments only and
// may run on any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pkg/helper/certutil/key.h"

namespace certutil {

// RSA certificate and RSA key: equal moduli (exponents are not compared).
// ECDSA certificate and ECDSA key: equal X and Y (curves are not compared).
// Anything else (no public key, SM2, ML-DSA, mixed families): false.
bool MatchCertAndPrivateKey(const X509* cert, const KeyObject& key);

// A certificate of the SM2 reader and an SM2 key: true when the
// certificate's public key, held as an EC or an SM2 key, has the X and Y of
// the key's public point. No public key, or another key kind: false.
bool SM2MatchCertAndPrivateKey(const X509* cert, const KeyObject& key);

}  // namespace certutil
