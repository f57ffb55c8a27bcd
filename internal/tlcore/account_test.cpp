#include "internal/tlcore/account.h"
