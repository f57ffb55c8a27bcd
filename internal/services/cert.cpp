/*
 * Service handlers for certificates and CA certificates. Each reads query or form fields, checks
 * them before any storage access, then calls the core or model layer for the table that is_ca
 * picks. RenderList and RowRoute hold the shared result path: a failed core call is logged under
 * its handler and step name and answered SystemErr, and a success puts the core's value in data.
 * Routes that act on one row pass both tables' operations to RowRoute, which chooses one by is_ca.
 */
#include "internal/services/cert.h"

#include <string>

#include "codes/codes.h"
#include "internal/paging.h"
#include "internal/server/binding.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/ca_cert.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/model.h"
#include "internal/tlcore/remind.h"
#include "model/queries.h"
#include "pkg/base/log.h"

namespace services {
namespace {

// Only the exact text "true" counts; "True", "1" or an empty value pick the plain certificate
// table.
bool IsCA(std::string_view value) { return value == "true"; }

// The step name goes only to the log; the error text never reaches resp.
void RenderList(internal::ServiceResponse& resp, std::string_view handler, std::string_view step,
                const base::Result<tlcore::CertList>& list) {
  if (!list) {
    LogRouteFailure(handler, step, list.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *list;
}

// A trash or delete route over the row named by the query's id, on the
// table is_ca picks.
void RowRoute(server::Context& c, internal::ServiceResponse& resp, std::string_view handler,
              base::Status (*cert_op)(int64_t), std::string_view cert_step, base::Status (*ca_op)(int64_t),
              std::string_view ca_step, codes::Code success) {
  // The step name is chosen along with the operation, so the log names the call that actually ran.
  const bool ca = IsCA(c.Query("is_ca"));
  RenderRowOperation(c, resp, handler, ca ? ca_step : cert_step, ca ? ca_op : cert_op, success);
}

}  // namespace

// Each named type is a single bit, and 63 has every bit from 1 to 32 set, so "all" and an empty
// value match every named type.
std::optional<int64_t> CertTypeMask(std::string_view cert_type) {
  if (cert_type.empty() || cert_type == "all") return 63;
  if (cert_type == "web") return 2;
  if (cert_type == "mail") return 8;
  if (cert_type == "code") return 16;
  if (cert_type == "doc") return 32;
  return std::nullopt;
}

void HandleGetCertList(server::Context& c, internal::ServiceResponse& resp) {
  // Paging is checked first, so a request with both bad paging and a bad cert_type answers
  // PaggingErr.
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  // key, order_by and order pass to the core unchecked; an empty value is passed as empty.
  const std::string key = c.Query("key");
  const std::string order_by = c.Query("order_by");
  const std::string order = c.Query("order");
  const bool ca = IsCA(c.Query("is_ca"));
  // An unknown cert_type such as "ssl" answers ParamErr.
  auto mask = CertTypeMask(c.Query("cert_type"));
  if (!mask) {
    resp.code = codes::ParamErr;
    return;
  }
  if (ca) {
    RenderList(resp, "HandleGetCertList", "GetCACertList",
               tlcore::GetCACertList(paging->page, paging->page_size, *mask, key, order_by, order));
  } else {
    RenderList(resp, "HandleGetCertList", "GetCertList",
               tlcore::GetCertList(paging->page, paging->page_size, *mask, key, order_by, order));
  }
}

void HandleGetCertDetail(server::Context& c, internal::ServiceResponse& resp) {
  auto id = NonZeroQueryID(c, "id");
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  // is_ca is read only through IsCA; any text other than "true" reads the plain table.
  auto detail = tlcore::GetCertDetail(*id, IsCA(c.Query("is_ca")));
  if (!detail) {
    LogRouteFailure("HandleGetCertDetail", "GetCertDetail", detail.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *detail;
}

void HandleUpdateCertTag(server::Context& c, internal::ServiceResponse& resp) {
  // Unlike the other row routes, id, tags and is_ca come from the POST form, not the query.
  const std::string tags = c.PostForm("tags");
  const bool ca = IsCA(c.PostForm("is_ca"));
  // The id text from the form is parsed by PositiveID before RenderIDOperation runs the update for
  // the chosen table.
  RenderIDOperation(PositiveID(c.PostForm("id")), resp, "HandleUpdateCertTag", ca ? "UpdateCACertTag" : "UpdateCertTag",
                    [&](int64_t id) { return ca ? model::UpdateCACertTag(id, tags) : model::UpdateCertTag(id, tags); },
                    codes::ModifySuccess);
}

void HandleDeleteCert(server::Context& c, internal::ServiceResponse& resp) {
  RowRoute(c, resp, "HandleDeleteCert", tlcore::DeleteCert, "DeleteCert", tlcore::DeleteCACert, "DeleteCACert",
           codes::DeleteSuccess);
}

void HandleCertReturnAlert(server::Context& c, internal::ServiceResponse& resp) {
  // No is_ca is read; the reminder is set through the plain certificate call only.
  auto id = PositiveID(c.Query("id"));
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  // The failure is logged before it is classified, so an already expired certificate is logged
  // too.
  if (base::Status st = tlcore::SetCertExpiredRemind(*id); !st) {
    LogRouteFailure("HandleCertReturnAlert", "SetCertExpiredRemind", st.error());
    if (base::Is(st.error(), tlcore::ErrCertAlreadyExpired)) {
      // An expired certificate and a calendar that cannot be opened get their own codes; every
      // other failure answers SystemErr.
      resp.code = codes::CertExpired;
    } else if (base::Is(st.error(), tlcore::ErrSetCertCalendarRemind)) {
      resp.code = codes::OpenCalendarErr;
    } else {
      resp.code = codes::SystemErr;
    }
    return;
  }
  // Success answers a translated notice as data rather than a success code.
  resp.data = codes::Message("即将使用系统默认日历程序打开").Tr();
}

void HandleGetIssuerCA(server::Context& c, internal::ServiceResponse& resp) {
  // sign_algo is passed unchecked; an empty or unknown value reaches the core as it is.
  RenderList(resp, "HandleGetIssuerCA", "GetExistKeyCACert", tlcore::GetExistKeyCACert(c.Query("sign_algo")));
}

void HandleCertClone(server::Context& c, internal::ServiceResponse& resp) {
  auto id = NonZeroQueryID(c, "id");
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  // use_old_key is true only for the exact text "true".
  auto form = tlcore::CertClone(*id, c.Query("use_old_key") == "true");
  if (!form) {
    LogRouteFailure("HandleCertClone", "CertClone", form.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *form;
}

void HandleGetSignCertList(server::Context& c, internal::ServiceResponse& resp) {
  auto list = tlcore::GetAllSignCerts();
  if (!list) {
    LogRouteFailure("HandleGetSignCertList", "GetAllSignCerts", list.error());
    resp.code = codes::SystemErr;
    return;
  }
  // The list is wrapped in an object under "sign_cert_list" rather than being the data itself.
  resp.data = nlohmann::ordered_json{{"sign_cert_list", *list}};
}

void HandleGetCSRRelatedCert(server::Context& c, internal::ServiceResponse& resp) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  // The CSR's id is read from csr_id, after paging is checked.
  auto id = NonZeroQueryID(c, "csr_id");
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  RenderList(resp, "HandleGetCSRRelatedCert", "GetRelatedCertWithCSR",
             tlcore::GetRelatedCertWithCSR(*id, paging->page, paging->page_size));
}

void HandleGetTrashCertList(server::Context& c, internal::ServiceResponse& resp) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  if (IsCA(c.Query("is_ca"))) {
    RenderList(resp, "HandleGetTrashCertList", "GetTrashCACertList",
               tlcore::GetTrashCACertList(paging->page, paging->page_size));
  } else {
    RenderList(resp, "HandleGetTrashCertList", "GetTrashCertList",
               tlcore::GetTrashCertList(paging->page, paging->page_size));
  }
}

void HandlePutBackCert(server::Context& c, internal::ServiceResponse& resp) {
  RowRoute(c, resp, "HandlePutBackCert", tlcore::PutBackCert, "PutBackCert", tlcore::PutBackCACert,
           "PutBackCACert", codes::PutBackSuccess);
}

void HandleDeleteCertFromTrash(server::Context& c, internal::ServiceResponse& resp) {
  RowRoute(c, resp, "HandleDeleteCertFromTrash", tlcore::DeleteCertFromTrash, "DeleteCertFromTrash",
           tlcore::DeleteCACertFromTrash, "DeleteCACertFromTrash", codes::DeleteSuccess);
}

void HandleEmptyCertTrash(server::Context& c, internal::ServiceResponse& resp) {
  const bool ca = IsCA(c.Query("is_ca"));
  // is_ca picks which trash is emptied, and the step name in the log follows it.
  base::Status st = ca ? tlcore::EmptyCACertTrash() : tlcore::EmptyCertTrash();
  if (!st) {
    LogRouteFailure("HandleEmptyCertTrash", ca ? "EmptyCACertTrash" : "EmptyCertTrash", st.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

}  // namespace services
