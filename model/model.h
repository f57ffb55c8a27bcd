// The storage layer in one include: the open keystore and its generic row
// operations (db.h), the records and table descriptors (schema.h), named
// queries (queries.h), schema migrations (migrate.h), the local
// configuration database (local_config.h) and fixed lookup data (fixed.h).
#pragma once

#include "model/db.h"
#include "model/fixed.h"
#include "model/local_config.h"
#include "model/migrate.h"
#include "model/queries.h"
#include "model/schema.h"
