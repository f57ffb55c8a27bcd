// Repairs of stored data that run at every keystore opening.
#pragma once

#include "pkg/base/result.h"

namespace tlcore {

// Repair hook for the usage bits of stored certificates. Stored rows need no
// repair at present, so it changes nothing and always succeeds.
base::Status FixCertAddCertUsage();

}  // namespace tlcore
