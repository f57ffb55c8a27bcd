// Schema versions of the keystore's content (configs.version).
//
// Keystores made now are at version 5; older ones at 1 to 4 are brought to 5
// on opening by MigrateDB, after the tables and columns were created. The
// steps change data only:
//   to 2: an account at the maker's free-certificate service ("orvinta",
//         whatever its status) turns the certificate-application menu on
//   to 3: every secret without a kind yet gets its kind, describing text and
//         the nonce older versions sealed it under (ext_type, ext_info, salt)
//   to 4: the keystore gets an identifier: the installation's, else a new one
//   to 5: one-click applications that failed while publishing DNS records get
//         issue status 7 instead of 5
// The whole migration is one transaction: a failure leaves the file as it
// was, at its old version, and the next opening tries again.
#pragma once

#include <string_view>

#include "pkg/base/result.h"

namespace model {

inline constexpr int64_t kSchemaVersion = 5;

// Brings the open keystore to version 5. No configs row, version 0 and
// version 5 need nothing; a version above 5 is left as it is. Errors:
// "db: migrate db failed: ..." (reading configs) or
// "db: migrate to vN failed: ..." for the failing step.
base::Status MigrateDB();

// True when the open keystore has a configs row at version 5.
bool CheckDBVersionConsistency();

// The nonce under which keystores before version 3 sealed every secret.
std::string_view LegacyNonce();

}  // namespace model
