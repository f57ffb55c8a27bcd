// OpenSSL provider set-up.
//
// The server needs both the "default" provider and the "legacy" one (RC2-40
// and 3DES in PKCS#12 files of older tools). Loading the legacy provider
// replaces OpenSSL's implicit default, so both are loaded explicitly.
#pragma once

#include "pkg/base/result.h"

namespace certutil {

// Loads the "default" and "legacy" providers into OpenSSL's default library
// context. Call once at start, before any other OpenSSL use; later calls do
// nothing and return the first call's result. Safe from any thread.
base::Status LoadProviders();

}  // namespace certutil
