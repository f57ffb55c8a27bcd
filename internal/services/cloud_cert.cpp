/*
 * Three thin cloud certificate routes. Each reads its integer fields through IntOrZero, calls one
 * tlcore function and, on failure, logs through LogRouteFailure and answers with a route-specific
 * code.
 */
#include "internal/services/cloud_cert.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/cert_chain.h"
#include "internal/tlcore/cloud_cert.h"

namespace services {
namespace {

// A decimal integer, or 0 when the text is missing or malformed.
int64_t IntOrZero(std::string_view text) { return server::ParseInt(text).value_or(0); }

}  // namespace

void HandlePushCertToCloud(server::Context& c, internal::ServiceResponse& resp) {
  // api_key_id defaults to 0 without a check; only cert_id is refused when it is zero.
  const int64_t api_key_id = IntOrZero(c.PostForm("api_key_id"));
  const std::string cert_name = c.PostForm("cert_name");
  const int64_t cert_id = IntOrZero(c.PostForm("cert_id"));
  if (cert_id == 0) {
    resp.code = codes::GetCertInfoErr;
    return;
  }
  auto exported = tlcore::ExportChainAndKey(cert_id);
  if (!exported) {
    LogRouteFailure("HandlePushCertToCloud", "ExportChainAndKey", exported.error());
    resp.code = codes::GetCertInfoErr;
    return;
  }
  dns_model::PushToCloudParams params;
  params.KeyId = api_key_id;
  // The exported key fills Domain, the chain fills SubDomainHuawei and cert_name fills RecordType.
  // Both exported values are moved out, since exported is not read afterwards.
  params.Domain = std::move(exported->key);
  params.SubDomainHuawei = std::move(exported->chain);
  params.RecordType = cert_name;
  auto id = tlcore::PushCertToCloud(params);
  if (!id) {
    LogRouteFailure("HandlePushCertToCloud", "PushCertToCloud", id.error());
    resp.code = codes::UploadCertErr;
    // On failure the answer carries the upload code together with a message formatted from the
    // error text.
    resp.data = codes::PushToCloudFailed.FString(id.error().message());
    return;
  }
  // Success leaves resp.code as it was and puts the cloud id, behind a "cloudResponseId:" prefix,
  // into data.
  resp.data = "cloudResponseId:" + *id;
}

void HandleGetCertListFromCloud(server::Context& c, internal::ServiceResponse& resp) {
  auto list = tlcore::GetCertListFromCloud(IntOrZero(c.Query("key_id")), IntOrZero(c.Query("page")),
                                           IntOrZero(c.Query("page_size")));
  if (!list) {
    LogRouteFailure("HandleGetCertListFromCloud", "GetCertListFromCloud", list.error());
    resp.code = codes::GetCertListErr;
    return;
  }
  resp.data = *list;
}

void HandleImportCloudCert(server::Context& c, internal::ServiceResponse& resp) {
  auto notes = tlcore::ImportCloudCert(IntOrZero(c.PostForm("key_id")), IntOrZero(c.PostForm("cert_id")));
  if (!notes) {
    LogRouteFailure("HandleImportCloudCert", "ImportCloudCert", notes.error());
    resp.code = codes::ImportCloudCertErr;
    return;
  }
  // An empty notes value leaves data unset instead of storing an empty value.
  if (!notes->empty()) resp.data = *notes;
}

}  // namespace services
