#include "internal/tlcore/fix.h"

namespace tlcore {

base::Status FixCertAddCertUsage() { return {}; }

}  // namespace tlcore
