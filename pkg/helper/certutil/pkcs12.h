// PKCS#12 files in the legacy profile that older Windows, Java and phone
// tools read:
//
//   certificates  one encrypted safe, pbeWithSHAAnd40BitRC2-CBC, leaf first
//   key           a PKCS#8 shrouded key bag, pbeWithSHAAnd3-KeyTripleDES-CBC
//   both          2048 iterations, a fresh random 8-byte salt each
//   key and leaf  a localKeyId attribute: the SHA-1 of the leaf's DER
//   integrity     HMAC-SHA-1 MAC, one iteration, random 8-byte salt
//
// Every algorithm is named here rather than left to OpenSSL's defaults,
// which differ between versions. The password is used as PKCS#12 does: a
// zero-terminated BMPString of its UTF-8 text.
//
// The key inside is the key's own PKCS#8 form (SM2 keys in the SM2 PKCS#8
// form of key.h). Loads the "legacy" provider (RC2) on first use. Works on
// its arguments only and may run on any thread.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"

namespace certutil {

// The PKCS#12 DER of key (RSA, ECDSA or SM2), the leaf certificate and the CA
// certificates in order (possibly none). A password holding a zero byte, or
// a key of another kind, is refused.
base::Result<std::string> EncodeLegacyPKCS12(const KeyObject& key, const X509* leaf,
                                             const std::vector<X509Ref>& cas,
                                             std::string_view password);

}  // namespace certutil
