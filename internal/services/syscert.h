// Routes of the user's identity store (an NSS database on Linux). Both sit
// behind the login check and answer the JSON envelope with HTTP 200.
//
//   GET  /cert/syscert/list  HandleSysCertsList         the certificates of the store's identities
//   POST /cert/one/install   HandleOneClickInstallCert  form cert_id, is_ca
//
// Store and core error texts reach only the log.
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

// Data: the list of certificate records, [] when the store has none; a
// failure answers 1.
void HandleSysCertsList(server::Context& c, internal::ServiceResponse& resp);
// cert_id not an integer or 0: 1111; is_ca missing or empty: 1001 (the CA
// table exactly when it is "true"); install failure: 1208; success: data
// "安装证书成功！".
void HandleOneClickInstallCert(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
