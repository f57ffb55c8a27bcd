#include "internal/tlcore/csr.h"
