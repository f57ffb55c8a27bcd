// Routes of the csrs table: creating a certificate signing request (with a
// new key, a stored key or, later, a key made on a hardware token), pushing
// it to a callback URL or to the maker's one-click certificate service, the
// lists, detail, PEM content and trash, and putting a stalled one-click
// application back on track. All sit behind the login check.
//
//   GET    /csr/list            HandleGetCSRList              query page, pagesize, key, order_by, order
//   GET    /csr/detail          HandleGetCSRDetail            query id (a row id or a temporary one-click id)
//   GET    /csr/content         HandleGetCSRContent           query id
//   POST   /csr/create          HandleCreateCSR               form, see HandleCreateCSR
//   DELETE /csr/delete          DeleteCSR                     query id
//   GET    /csr/resubmit        HandleGetResubmitInfo         query csr_id
//   POST   /csr/request_cert    HandleGetCertStatusByResubmit form resubmit_status, csr_id, api_key_id
//   GET    /trash/csr/list      HandleGetCSRTrashList         query page, pagesize
//   GET    /trash/csr/put_back  HandlePutBackCSR              query id
//   DELETE /trash/csr/delete    HandleDeleteCSRFromTrash      query id
//   DELETE /trash/csr/empty     HandleEmptyCSRTrash
//
// Key passwords and token PINs are used for the request only and never
// logged; the service's answers are logged by length only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/response.h"
#include "internal/server/context.h"
#include "model/fixed.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/csr_parse.h"

namespace services {

// POST /csr/create. Form fields (all optional text): common_name,
// organization, organizational_unit, province, locality, country,
// street_address, postal_code, email, extra_name, type, key_algorithm,
// key_strength, sign_algo_hash, ocsp_must_staple, key_password, save_key,
// priv_key_id, token_slot_id, token_passwd, from, comment, callback, dir, id,
// api_key_id. Checks run in a fixed order and the first failing one answers:
// 1170 bad escape in callback or dir, 1173 type, 1113 no name, 1114 a name
// that is not a domain, 1174 email, 1116 algorithm, 1115 hash, 1117
// strength, 1000 priv_key_id, 1191 api_key_id that is no integer or names no
// stored API key (checked before a key is made or anything pushed), 1000
// token_slot_id, 1189 the request or its storing failed, 1190 a push failed
// (its text as "error"), 1192 no validation data.
void HandleCreateCSR(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCSRList(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCSRDetail(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCSRContent(server::Context& c, internal::ServiceResponse& resp);
void DeleteCSR(server::Context& c, internal::ServiceResponse& resp);
void HandleGetResubmitInfo(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCertStatusByResubmit(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCSRTrashList(server::Context& c, internal::ServiceResponse& resp);
void HandlePutBackCSR(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteCSRFromTrash(server::Context& c, internal::ServiceResponse& resp);
void HandleEmptyCSRTrash(server::Context& c, internal::ServiceResponse& resp);

// Builds a request on a hardware token: the key pair is made on the token in
// the slot, unlocked with the PIN, and signs the request there. Until the
// token module installs one, a request with token_slot_id answers 1189.
using TokenCSRCreator = std::function<base::Result<certutil::CertificateRequest>(
    const certutil::CsrRequest& request, int64_t slot_id, const std::string& pin)>;
void SetTokenCSRCreator(TokenCSRCreator creator);

// What a submission target answered in "data": the validation data of the
// one-click service, or the text of a callback.
struct PushTarget {
  std::optional<model::AuthData> auth_data;  // one-click: set when "data" is an object
  bool has_auth_info = false;                // one-click: "data" held an "auth_info" list
  std::string text;                          // callback: "data" when it is a text
};

// Posts the request as a form ("csr", "language", and "id" when order_id is
// not empty) to url and reads the reply {"code", "error", "data"}. An empty
// url sends nothing and answers 0. Failures: the text of 1213 with the
// transport error, of 1215 with the status when the body cannot be read, of
// 1214 followed by "(status:<status>)" when the body does not decode, and
// the reply's "error" for a non-zero code.
base::Result<int64_t> PushCSR(const std::string& url, const std::string& csr_pem, const std::string& order_id,
                              PushTarget& target);

}  // namespace services
