// The keystore encoders of the platform export: a JKS keystore and an SM2
// PKCS#12 file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"

namespace certutil {

// Groups the two encoders; holds nothing. Safe from any thread.
struct CertEncoder {
  // A JKS keystore (jks.h) whose store and key entry are both protected by
  // password. With a key (any kind key.h encodes): one private-key entry
  // under alias holding the key's unencrypted PKCS#8 form and certs (leaf
  // first, possibly none) as its chain. With an empty key: one
  // trusted-certificate entry per certificate, the first under alias, the
  // one at position i (from 1) under the decimal text of i ("2", "3" ...).
  // Aliases are written in lower case; entries are created now.
  base::Result<std::string> EncodeToJKS(const std::vector<X509Ref>& certs, std::string_view alias,
                                        const KeyObject& key, std::string_view password) const;

  // A PKCS#12 file in the legacy profile (pkcs12.h) of an SM2 key, the leaf
  // (certs[0]) and the further certificates as CA certificates. An empty
  // list or a key that is not SM2 is refused.
  base::Result<std::string> EncodeSM2ToPFX(const std::vector<X509Ref>& certs, const KeyObject& key,
                                           std::string_view password) const;
};

}  // namespace certutil
