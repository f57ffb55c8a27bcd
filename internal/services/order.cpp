/*
 * Main-API handlers for ACME orders and ACME configurations. Each reads form, query or JSON
 * values, validates them, calls the tlcore or model layer and sets resp.code and resp.data,
 * leaving rendering to the caller. Submission normalises the domain list, authorisation method,
 * key type and OCSP choice against the chosen configuration before applying. Application and
 * completion run under a context detached from the request. JSON bodies go through BindBody, which
 * sets the 400 status itself; other failures are logged and mapped to codes.
 */
#include "internal/services/order.h"

#include <algorithm>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/paging.h"
#include "internal/server/binding.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/acme_conf.h"
#include "internal/tlcore/model.h"
#include "internal/tlcore/order.h"
#include "model/queries.h"
#include "pkg/base/log.h"
#include "pkg/helper/domain.h"

namespace services {
namespace {

// The maker's own brand needs an e-mail address for its certificates.
constexpr std::string_view kMakerProvider = "orvinta";

// Binds the whole JSON body into rec strictly: anything that does not decode
// answers HTTP 400 with 1000.
template <class R>
bool BindBody(server::Context& c, internal::ServiceResponse& resp, R& rec) {
  // A missing body, text that is not a JSON object, or a conversion that throws all leave ok
  // false; parse runs with exceptions off, so bad JSON yields a discarded value instead of
  // throwing.
  auto body = c.Body();
  bool ok = false;
  if (body) {
    auto j = nlohmann::ordered_json::parse(**body, nullptr, false);
    if (j.is_object()) {
      try {
        // rec is assigned only after get succeeds, so a failed conversion leaves the caller's
        // record unchanged.
        rec = j.template get<R>();
        ok = true;
      } catch (const nlohmann::ordered_json::exception&) {
      }
    }
  }
  if (!ok) {
    // The HTTP status is set here, so the handler only needs to return.
    c.Status(400);
    resp.code = codes::ParamErr;
  }
  return ok;
}

std::string Lower(std::string s) {
  // Each char goes through unsigned char before tolower, which keeps bytes above 127 in range.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

std::string RemoveAll(std::string s, std::string_view what) {
  // The search starts over after each erase, so pieces that join into a new match are removed too:
  // RemoveAll("**..x", "*.") first gives "*.x", then "x".
  for (std::size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
  return s;
}

// Applications and completions run to the end even when the interface goes
// away; the client's own wait bound keeps them finite.
base::Context Detached() { return base::Context(); }

}  // namespace

void HandleSubmitOrder(server::Context& c, internal::ServiceResponse& resp) {
  std::vector<std::string> domains;
  {
    // The field is stripped of spaces and lower-cased before splitting on commas, and names are
    // kept in first-seen order without repeats: " A.com, a.com,b.com" gives ["a.com", "b.com"]. An
    // empty field or a trailing comma yields an empty name, which CheckDomain then judges.
    const std::string text = Lower(RemoveAll(c.PostForm("domains"), " "));
    std::size_t start = 0;
    while (true) {
      std::size_t pos = text.find(',', start);
      std::string name = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
      if (std::find(domains.begin(), domains.end(), name) == domains.end()) domains.push_back(name);
      if (pos == std::string::npos) break;
      start = pos + 1;
    }
  }
  for (const std::string& name : domains) {
    // A wildcard name is checked without its "*." labels; any other name,
    // a "*" inside it included, is checked as it is.
    if (!helper::CheckDomain(name.starts_with("*.") ? RemoveAll(name, "*.") : name)) {
      // The first failing name stops the whole order.
      base::log::Warning("submit order domain {}", name);
      resp.code = codes::DomainInvailable;
      return;
    }
  }
  // A product id that does not parse or is not positive answers AcmeNotExists without a lookup.
  auto product = server::ParseInt(c.PostForm("productid"));
  if (!product || *product <= 0) {
    resp.code = codes::AcmeNotExists;
    return;
  }
  auto cfg = tlcore::GetAcmeConfig(*product);
  if (!cfg) {
    base::log::Error("Submit order err : {}", cfg.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  const std::string email = c.PostForm("email");
  // Only a configuration whose provider equals kMakerProvider requires an e-mail; others pass an
  // empty one through.
  if (cfg->Provider == kMakerProvider && email.empty()) {
    resp.code = codes::VeltranaNeedEmail;
    return;
  }
  // The short forms are mapped to challenge types. Any other text, "dns-01" itself included, is
  // compared unchanged against the configuration's authorisations, and no match answers
  // NotSupportAuthMethod.
  std::string method = c.PostForm("authmethod");
  if (method == "dns") method = "dns-01";
  else if (method == "http") method = "http-01";
  if (std::none_of(cfg->Authz.begin(), cfg->Authz.end(), [&](const auto& m) { return m.Type == method; })) {
    resp.code = codes::NotSupportAuthMethod;
    return;
  }
  // Lower-case short forms become upper-case names; anything else must already be "ECC" or "RSA".
  std::string key_type = c.PostForm("keytype");
  if (key_type == "ecc") key_type = "ECC";
  else if (key_type == "rsa") key_type = "RSA";
  if (key_type != "ECC" && key_type != "RSA") {
    resp.code = codes::UnsupportPubAlgo;
    return;
  }
  int ocsp = 0;
  // Only 0, 1 or 2 is taken; a missing, unparsable or out-of-range value becomes 0 rather than an
  // error.
  if (auto v = server::ParseInt(c.PostForm("ocsp_must_staple")); v && *v >= 0 && *v <= 2) ocsp = static_cast<int>(*v);
  // Runs detached from the request context, so closing the interface does not cancel the
  // application; cfg goes by pointer to the loaded configuration.
  auto out = tlcore::ApplyCert(Detached(), domains, email, method, key_type, ocsp, &*cfg);
  if (!out) {
    base::log::Error("submit order apply cert err: {}", out.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *out;
}

void HandleCompleteOrder(server::Context& c, internal::ServiceResponse& resp) {
  const std::string order_id = c.PostForm("order_id");
  int64_t status = 0;
  // The order id is passed as given, empty included; whether it names an order is left to
  // CompleteOrder.
  auto done = tlcore::CompleteOrder(Detached(), order_id, &status);
  if (!done) {
    base::log::Error("complete order err: {}", done.error().message());
    // Errors are mapped in this order: the status sentinel first, then any message containing
    // "acme:", whose text is also copied into resp.error, then everything else as SystemErr.
    if (base::Is(done.error(), tlcore::ErrCannotCompleteOrderStatus)) {
      resp.code = codes::OrderCannotComplete;
    } else if (done.error().message().find("acme:") != std::string::npos) {
      resp.code = codes::AcmeUnkownErr;
      resp.error = "Acme error: " + done.error().message();
    } else {
      resp.code = codes::SystemErr;
    }
    return;
  }
  resp.data = nlohmann::ordered_json{
      {"order_id", order_id}, {"order_status", done->order_status}, {"cert_id", done->cert_id}};
}

void HandleSaveOrder(server::Context& c, internal::ServiceResponse& resp) {
  tlcore::Order order;
  // On a bind failure BindBody has already set 400 and ParamErr.
  if (!BindBody(c, resp, order)) return;
  auto id = tlcore::SaveOrder(&order);
  if (!id) {
    base::log::Error("Save order err: {}", id.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = nlohmann::ordered_json{{"id", *id}};
}

void HandleUpdateOrderStatus(server::Context& c, internal::ServiceResponse& resp) {
  // A missing or non-numeric status answers ParamErr, as does an empty order id; the status value
  // is not range-checked here.
  auto status = server::ParseInt(c.PostForm("status"));
  if (!status) {
    base::log::Error("Update order err: {}", status.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  const std::string order_id = c.PostForm("order_id");
  if (order_id.empty()) {
    resp.code = codes::ParamErr;
    return;
  }
  if (auto st = model::UpdateOrder(order_id, *status, 0); !st) {
    base::log::Error("services.HandleUpdateOrderStatus.UpdateOrder: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::ModifySuccess;
}

void HandleGetOrderList(server::Context& c, internal::ServiceResponse& resp) {
  // HandlePagingParams validates page and page size, and its failure answers PaggingErr.
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    base::log::Error("Get order list err: {}", paging.error().message());
    resp.code = codes::PaggingErr;
    return;
  }
  auto list = tlcore::GetOrderList(paging->page, paging->page_size);
  if (!list) {
    base::log::Error("Get order list err: {}", list.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *list;
}

void HandleGetOrderAuthInfo(server::Context& c, internal::ServiceResponse& resp) {
  // Zero and negative ids are refused before any lookup.
  auto id = QueryInt(c, "id");
  if (!id || *id <= 0) {
    base::log::Error("Get order auth info err: {}", "id error");
    resp.code = codes::ParamIDErr;
    return;
  }
  auto out = tlcore::GetOrderAuthInfo(*id);
  if (!out) {
    base::log::Error("Get order auth info err: {}", out.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *out;
}

void HandleDeleteOrder(server::Context& c, internal::ServiceResponse& resp) {
  auto id = QueryInt(c, "id");
  if (!id || *id <= 0) {
    base::log::Error("Delete order err: {}", "id error");
    resp.code = codes::ParamIDErr;
    return;
  }
  if (auto st = tlcore::DeleteOrder(*id); !st) {
    base::log::Error("Delete order err: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

void HandleSaveOrderCert(server::Context& c, internal::ServiceResponse& resp) {
  const std::string order_id = c.PostForm("order_id");
  if (order_id.empty()) {
    resp.code = codes::ParamErr;
    return;
  }
  const std::string cert = c.PostForm("cert");
  // Only text opening with the PEM marker "-----BEGIN" reaches SaveOrderCert; the content is not
  // parsed here.
  if (cert.size() <= 9 || !cert.starts_with("-----BEGIN")) {
    resp.code = codes::CertFormatErr;
    return;
  }
  auto id = tlcore::SaveOrderCert(order_id, cert);
  if (!id) {
    base::log::Error("Save order cert err: {}", id.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  // A saved order certificate is reported as non-CA.
  resp.data = nlohmann::ordered_json{{"id", *id}, {"is_ca", false}};
}

void HandleGetAcmeConfig(server::Context&, internal::ServiceResponse& resp) {
  auto configs = tlcore::GetAcmeConfigs();
  if (!configs) {
    base::log::Error("get acme config err : {}", configs.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  // Starting from an empty array means no configurations answer [] rather than null.
  resp.data = nlohmann::ordered_json::array();
  for (const auto& cfg : *configs) resp.data.push_back(cfg);
}

void HandleAddAcmeConfig(server::Context& c, internal::ServiceResponse& resp) {
  tlcore::AcmeConfig cfg;
  if (!BindBody(c, resp, cfg)) {
    base::log::Error("add acme config err: {}", "the body does not bind");
    return;
  }
  // The id is forced to 0, so a body cannot choose the row it creates; an empty brand name takes
  // the provider's.
  cfg.ID = 0;
  if (cfg.BrandName.empty()) cfg.BrandName = cfg.Provider;
  if (auto id = tlcore::AddAcmeConfig(cfg); !id) {
    base::log::Error("add acme config err: {}", id.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::OperaterSuccess;
}

void HandleUpdateAcmeConfig(server::Context& c, internal::ServiceResponse& resp) {
  tlcore::AcmeConfig cfg;
  if (!BindBody(c, resp, cfg)) {
    base::log::Error("update acme config err: {}", "the body does not bind");
    return;
  }
  // An update needs a non-zero id from the body; which row that id names is left to
  // UpdateAcmeConfig.
  if (cfg.ID == 0) {
    base::log::Error("update acme config err: {}", "id is 0");
    resp.code = codes::ParamErr;
    return;
  }
  if (auto st = tlcore::UpdateAcmeConfig(cfg); !st) {
    base::log::Error("update acme config err: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::ModifySuccess;
}

void HandleDeleteAcmeConfig(server::Context& c, internal::ServiceResponse& resp) {
  auto id = QueryInt(c, "id");
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  // Ids 0 through 2 are refused with ErrDeleteDefaultAcmeConfig logged; other deletions go
  // straight to the model layer.
  if (*id >= 0 && *id <= 2) {
    base::log::Error("delete acme config err: {}", tlcore::ErrDeleteDefaultAcmeConfig.message());
    resp.code = codes::SystemErr;
    return;
  }
  if (auto st = model::DeleteAcmeConfig(*id); !st) {
    base::log::Error("delete acme config err: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

void HandleGetTrashOrderList(server::Context& c, internal::ServiceResponse& resp) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    base::log::Error("Get trash order list err: {}", paging.error().message());
    resp.code = codes::PaggingErr;
    return;
  }
  // Uses the same paging rules as the live list, applied to deleted orders.
  auto list = tlcore::GetDeleteOrderList(paging->page, paging->page_size);
  if (!list) {
    base::log::Error("Get trash order list err: {}", list.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *list;
}

void HandlePutBackOrder(server::Context& c, internal::ServiceResponse& resp) {
  auto id = QueryInt(c, "id");
  if (!id || *id <= 0) {
    base::log::Error("Put back order err: {}", "id error");
    resp.code = codes::PaggingErr;
    return;
  }
  if (auto st = tlcore::PutBackOrder(*id); !st) {
    base::log::Error("Put back order err: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::PutBackSuccess;
}

void HandleDeleteOrderFromTrash(server::Context& c, internal::ServiceResponse& resp) {
  auto id = QueryInt(c, "id");
  // Only 0 is refused here; negative ids go on to DeleteOrderFromTrash.
  if (!id || *id == 0) {
    resp.code = codes::ParamIDErr;
    return;
  }
  if (auto st = tlcore::DeleteOrderFromTrash(*id); !st) {
    base::log::Error("Delete order from trash err: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

void HandleEmptyOrderTrash(server::Context&, internal::ServiceResponse& resp) {
  // Nothing is logged here on failure; only the code is set.
  if (auto st = tlcore::EmptyOrderTrash(); !st) {
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

}  // namespace services
