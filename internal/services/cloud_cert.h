// Routes of the cloud certificate services. All sit behind the login check
// and answer the JSON envelope.
//
//   POST /cert/cloud/push    HandlePushCertToCloud       form api_key_id, cert_name, cert_id
//   GET  /cert/cloud/list    HandleGetCertListFromCloud  query key_id, page, page_size
//   POST /cert/cloud/import  HandleImportCloudCert       form key_id, cert_id
//
// Integer values are decimal; a missing or malformed one counts as 0 (the
// upload refuses a certificate id of 0).
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandlePushCertToCloud(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCertListFromCloud(server::Context& c, internal::ServiceResponse& resp);
void HandleImportCloudCert(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
