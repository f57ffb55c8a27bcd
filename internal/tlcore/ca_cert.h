// The CA certificates of the open keystore (ca_certs table): saving, lists
// and the trash.
//
// A CA certificate is stored once per SHA-1 of its DER; storing a trashed
// duplicate puts it back. Every save (new, restored or already active)
// merges the certificate into the CA brand store at once, so chains built
// afterwards can use it; trashing or deleting does not tell the store, which
// keeps the certificate until the next keystore opening.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/tlcore/cert.h"
#include "model/schema.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"

namespace tlcore {

// A new ca_certs row (not stored): status 1, access now, key_id 0.
model::CACert Cert2DBCACert(const certutil::Certificate& cert);

// Stores the row once (a stored row with its hash is read into row) and
// merges it into the brand store. Errors: "save ca cert to db: ...", "set
// ca cert status: ..." (flag still true), "parse ca cert: ...".
base::Result<SavedCert> SaveCACert(model::CACert& row);

// Stores a parsed CA certificate with its matching stored key. Refuses an
// end-entity certificate with "failed to save, cert is not CA, please use
// InsertCertToDB". No activity-log line.
base::Result<SavedCert> InsertCACertToDB(const certutil::Certificate& cert);

// Active CA certificates (the usage mask does not filter CA lists).
base::Result<CertList> GetCACertList(int64_t page, int64_t page_size, int64_t usage, std::string_view search,
                                     std::string_view sort_column, std::string_view sort_direction);
base::Result<CertList> GetTrashCACertList(int64_t page, int64_t page_size);
// Active CA certificates with a key and the public-key algorithm, newest first.
base::Result<CertList> GetExistKeyCACert(std::string_view algorithm);

base::Status DeleteCACert(int64_t id);
base::Status PutBackCACert(int64_t id);
// A missing row counts as success.
base::Status DeleteCACertFromTrash(int64_t id);
base::Status EmptyCACertTrash();

}  // namespace tlcore
