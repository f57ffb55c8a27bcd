// Routes of the TLS certificate scan. All sit behind the login check and
// answer the JSON envelope.
//
//   POST   /cert/scan         HandleCertScan        form id (poll); or form host, port, mode (start)
//   POST   /cert/scan/save    HandleSaveScanCert    form id, cert_hashs ("all" or leaf hashes joined by ",")
//   DELETE /cert/scan/cancel  HandleCancelScanCert  query id
//
// Only one scan exists at a time; starting one replaces the previous one,
// whose id is then refused (1161).
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandleCertScan(server::Context& c, internal::ServiceResponse& resp);
void HandleSaveScanCert(server::Context& c, internal::ServiceResponse& resp);
void HandleCancelScanCert(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
