// Installs PKCS#12 data into the user's identity store (certstore.h).
#pragma once

#include <string_view>

#include "pkg/base/result.h"

namespace certinst {

// "Import cert to KeyChain fail: <cause>" on failure.
base::Status ImportCert(std::string_view pfx, std::string_view password);

}  // namespace certinst
