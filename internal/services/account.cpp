/*
 * Service handlers for saved accounts. Each reads its form or query fields, rejects missing ones
 * with a parameter code, and calls the core or model layer; on failure it logs the handler and
 * step and answers SystemErr. List and row routes go through the shared RenderPage and
 * RenderRowOperation helpers. Moving to and from the trash is a status change between kActive and
 * kTrashed, not a deletion.
 */
#include "internal/services/account.h"

#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/account.h"
#include "model/model.h"

namespace services {
namespace {

// Status values written by SetAccountStatus: moving to the trash sets kTrashed, putting back sets
// kActive.
constexpr uint64_t kActive = 1;
constexpr uint64_t kTrashed = 2;

// The label of the accounts at the maker's certificate service: a search
// for it answers only the most recently stored match.
constexpr std::string_view kMakerLabel = "orvinta";

}  // namespace

// All three form fields are required; any empty one answers ParamEmpty before the keystore is
// touched.
void HandleSaveAccount(server::Context& c, internal::ServiceResponse& resp) {
  const std::string account = c.PostForm("account");
  const std::string password = c.PostForm("password");
  const std::string info = c.PostForm("info");
  if (account.empty() || password.empty() || info.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  if (auto st = tlcore::SaveAccount(account, password, info); !st) {
    LogRouteFailure("HandleSaveAccount", "SaveAccount", st.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::OperaterSuccess;
}

void HandleGetAccount(server::Context& c, internal::ServiceResponse& resp) {
  // NonZeroQueryID yields nothing for a missing, non-integer or zero id, which answers ParamIDErr.
  auto id = NonZeroQueryID(c, "id");
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  auto account = tlcore::GetAccount(*id);
  if (!account) {
    LogRouteFailure("HandleGetAccount", "GetAccount", account.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *account;
}

void HandleGetAccountList(server::Context& c, internal::ServiceResponse& resp) {
  // RenderPage reads page and pagesize and renders the page the core function returns.
  RenderPage(c, resp, "HandleGetAccountList", "GetAccountList", tlcore::GetAccountList);
}

void HandleSearchAccount(server::Context& c, internal::ServiceResponse& resp) {
  const std::string info = c.Query("info");
  if (info.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  auto accounts = tlcore::SearchAccount(info);
  if (!accounts) {
    LogRouteFailure("HandleSearchAccount", "SearchAccount", accounts.error());
    resp.code = codes::SystemErr;
    return;
  }
  // For the maker label only, every element but the last is erased; three matches leave just the
  // third.
  if (info == kMakerLabel && accounts->size() > 1) accounts->erase(accounts->begin(), accounts->end() - 1);
  // Starting from an empty array keeps the data an array even when the search matches nothing.
  resp.data = nlohmann::ordered_json::array();
  for (const model::OutAccount& a : *accounts) resp.data.push_back(a);
}

void HandleDeleteAccount(server::Context& c, internal::ServiceResponse& resp) {
  // The row stays and only its status changes; delete and put back differ only in the status value
  // and the success code.
  RenderRowOperation(
      c, resp, "HandleDeleteAccount", "SetAccountStatus",
      [](int64_t id) { return model::SetAccountStatus(id, kTrashed); }, codes::DeleteSuccess);
}

void HandleGetTrashAccountList(server::Context& c, internal::ServiceResponse& resp) {
  RenderPage(c, resp, "HandleGetTrashAccountList", "GetTrashAccountList", tlcore::GetTrashAccountList);
}

void HandlePutBackAccount(server::Context& c, internal::ServiceResponse& resp) {
  RenderRowOperation(
      c, resp, "HandlePutBackAccount", "SetAccountStatus",
      [](int64_t id) { return model::SetAccountStatus(id, kActive); }, codes::OperaterSuccess);
}

// Removes the account row itself through DeleteRowByID, unlike the trash moves above.
void HandleDeleteAccountFromTrash(server::Context& c, internal::ServiceResponse& resp) {
  // The account's password row stays in the keys table.
  RenderRowOperation(c, resp, "HandleDeleteAccountFromTrash", "Delete", DeleteRowByID<model::Account>,
                     codes::LogoutSuccess);
}

void HandleEmptyAccountTrash(server::Context& c, internal::ServiceResponse& resp) {
  // Unlike the single-row routes, emptying the trash reads no parameter.
  if (auto st = tlcore::EmptyAccountTrash(); !st) {
    LogRouteFailure("HandleEmptyAccountTrash", "EmptyAccountTrash", st.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

}  // namespace services
