// Installing a stored certificate, with its chain and private key, into the
// user's identity store (pkg/helper/certstore).
#pragma once

#include <cstdint>

#include "pkg/base/result.h"

namespace tlcore {

// The certificate of row id (of the CA-certificate table when ca), its chain
// up to the root and its decrypted key, packed as PKCS#12 in memory and
// imported into the user's store. The core's errors (SM2 certificate,
// missing row or key) come back unchanged, the store's as
// "Import cert to KeyChain fail: <cause>".
base::Status InstallCert(int64_t id, bool ca);

}  // namespace tlcore
