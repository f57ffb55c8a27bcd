/*
 * Lists the exportable certificates of the user's identity store and installs a stored certificate
 * by id; each failure sets a code from codes and sends its error text to the log only.
 */
#include "internal/services/syscert.h"

#include <cstdint>
#include <string>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/tlcore/cert_install.h"
#include "pkg/base/log.h"
#include "pkg/helper/certstore/certstore.h"

namespace services {

void HandleSysCertsList(server::Context& c, internal::ServiceResponse& resp) {
  auto certs = certstore::GetSysExportableCerts();
  if (!certs) {
    base::log::Error("services.HandleListSysCerts.List: {}", certs.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  // The array is set before the loop, so an empty store answers [] rather than null.
  resp.data = nlohmann::ordered_json::array();
  for (const auto& cert : *certs) resp.data.push_back(cert);
}

void HandleOneClickInstallCert(server::Context& c, internal::ServiceResponse& resp) {
  auto id = server::ParseInt(c.PostForm("cert_id"));
  base::log::Debug("HandleOneClickInstallCert: {} {}", id ? "" : id.error().message(), id ? *id : 0);
  if (!id || *id == 0) {
    resp.code = codes::ParamIDErr;
    return;
  }
  const std::string is_ca = c.PostForm("is_ca");
  if (is_ca.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  // Any is_ca text other than exactly "true", such as "True" or "1", installs the certificate as a
  // non-CA one.
  auto st = tlcore::InstallCert(*id, is_ca == "true");
  if (!st) {
    base::log::Debug("HandleOneClickInstallCert installcert err : {}", st.error().message());
    resp.code = codes::InstallCertErr;
    return;
  }
  resp.data = "安装证书成功！";
}

}  // namespace services
