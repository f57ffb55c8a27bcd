// Certificate signing requests in the keystore's csrs table: creating a
// request with a new or a stored key, storing it once per hash, handing
// one-click applications to the one-click worker, and the list, detail,
// content and trash views.
//
// A one-click application that names a stored API key is not stored here:
// SaveCSR queues the row on oneClickApplyChan() and answers with a temporary
// id, counting down from 2147483646, under which GetCSRDetail shows the
// queued request until the worker has stored it and reported its row id
// with SetTempCSRID; from then on the temporary id leads to the stored row.
// The queued row object belongs to the worker; the detail view reads a copy
// taken when it was queued, never the worker's object.
//
// Activity-log lines are rendered in the message language current at the
// moment; a failure to append one is ignored. Every operation runs on the
// caller's thread and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/fixed.h"
#include "model/schema.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/csr_parse.h"
#include "pkg/helper/certutil/key.h"

namespace tlcore {

// ---- Views -----------------------------------------------------------------------

// One row of a CSR list.
struct CSRSimple {
  int64_t ID = 0;
  std::string Hash;
  std::string CommonName;
  std::string SANs;
  std::string Comment;
  bool IsExistKey = false;
  int64_t IssueStatus = 0;
  std::string IssueMsg;
  std::string ResubmitStatus;  // "GetManual", "GetAgain", "GetFix" or "NotNeed"
  int64_t CertID = 0;
  int64_t Status = 0;
  std::string CreateAt;  // year-month-day hour:minute:second
};
// "id", "hash", "common_name", "sans", "comment", "is_exist_key",
// "issue_status", "issue_msg", "resubmit_status", "cert_id", "status",
// "create_at".
void to_json(nlohmann::ordered_json& j, const CSRSimple& c);

struct CSRList {
  int64_t Count = 0;  // rows matching the query, not only this page
  std::vector<CSRSimple> CSRs;
};
// "count", "csrs".
void to_json(nlohmann::ordered_json& j, const CSRList& l);

// The detail view of one CSR: the request read from the stored DER and the
// row's own fields.
struct CSR {
  certutil::CertificateRequest Request;
  int64_t ID = 0;
  std::string From;  // source_from in the current language (as stored when untranslated)
  std::string Comment;
  int64_t KeyID = 0;
  int64_t IssueStatus = 0;
  int64_t Status = 0;
  int64_t CertID = 0;
  std::string IssueMsg;
  std::string AccessAt;  // year-month-day hour:minute:second
  std::string CreateAt;
  int64_t AccessCount = 0;
};
// Every key of the request's JSON, then "id", "from", "comment", "key_id",
// "issue_status", "status", "cert_id", "issue_msg", "access_at",
// "create_at", "access_count".
void to_json(nlohmann::ordered_json& j, const CSR& c);

// ---- Creating and storing ------------------------------------------------------

struct CreatedCSR {
  certutil::CertificateRequest Request;
  certutil::PrivateKey Key;  // the key that signed it (new or stored)
};

// Builds a request; nothing is stored. Defaults, in order: SignHash 0 becomes
// 256 unless KeyAlgo is 5 (ML-DSA); KeyAlgo 0 becomes 1 (RSA); KeyStrength 0
// becomes 2048 unless KeyAlgo is 5. With key_id not 0 the stored key (any
// status) is decrypted under the held master key and signs; key kinds that
// are not certificate keys, and stored ML-DSA keys (whose public key the
// keystore does not hold), fail with the localised "不支持的加密算法". KeyAlgo
// 4 builds an SM2 request, 5 an ML-DSA request, others an X.509 request. No
// request: the localised "CSR请求参数错误".
base::Result<CreatedCSR> CreateCSR(std::optional<certutil::CsrRequest> req, int64_t key_id);

struct SaveCSRParams {
  certutil::CertificateRequest Request;
  std::optional<certutil::PrivateKey> Key;
  std::string From;     // the source the caller names; may be empty
  std::string Comment;
  int64_t KeyID = 0;    // a stored key the request was made with, 0 for none
  bool SaveKey = false; // store Key first
  std::string DirURL;   // one-click service; empty: no one-click application
  int64_t APIKeyID = 0; // API key that places the DNS records; 0: the user does
  std::optional<model::AuthData> AuthData;
  std::string Source;   // localised name of what made the request
};

struct SavedCSR {
  int64_t ID = 0;     // csrs row id, or the temporary id of a queued application
  int64_t KeyID = 0;  // KeyID, else the id of the key stored here, else 0
};

// Stores a request:
//  - with SaveKey, Key is stored first (once per fingerprint; a trashed key
//    is put back) and "保存来自({{.From}}{{.Source}})的私钥({{.CommonName}})"
//    is logged;
//  - an empty From takes Source;
//  - with DirURL and AuthData and an APIKeyID, the row (issue status 2) is
//    queued for the one-click worker, waiting while the queue is full, and
//    the temporary id is returned; nothing is stored or logged here;
//  - with DirURL and AuthData and no APIKeyID, the row keeps issue status 0
//    and carries its one-click data for the user to publish;
//  - otherwise a plain row with issue status 0.
// A request whose hash is stored already gets that row's id, whatever its
// status, and the row is not changed. "保存CSR({{.CommonName}}){{.Content}}"
// is logged for every stored or found row.
base::Result<SavedCSR> SaveCSR(SaveCSRParams params);

// Records the row id under which the one-click worker stored the queued
// application with temp_id; the detail view of temp_id shows that row from
// now on. The worker calls it once it has stored the row.
void SetTempCSRID(int32_t temp_id, int64_t id);

// Forgets a queued application that the worker dropped (it was queued for a
// keystore that is no longer open): its temporary id names nothing any more.
void DropTempCSR(int32_t temp_id);

// ---- Lists and views ------------------------------------------------------------

// Active CSRs matching search (LIKE over the listed columns), sorted by the
// one pair when its column and direction are valid, else newest first.
base::Result<CSRList> GetCSRList(int64_t page, int64_t page_size, const std::string& search,
                                 const std::string& sort_column, const std::string& sort_direction);
// Active CSRs made with the key, in row-id order.
base::Result<CSRList> GetCSRListOfKey(int64_t key_id, int64_t page, int64_t page_size);
// CSRs in the trash, newest first.
base::Result<CSRList> GetCSRTrashList(int64_t page, int64_t page_size);

// The detail of a row (any status) or of a queued one-click application by
// its temporary id. A missing row gives the storage layer's ErrRowNotFound.
base::Result<CSR> GetCSRDetail(int64_t id);

struct CSRContent {
  std::string CommonName;
  std::string PEM;  // one "CERTIFICATE REQUEST" block
  int64_t KeyID = 0;
};

// The PEM text of a row (any status). Records the access (access_at now,
// access_count + 1) and logs "查看CSR({{.CommonName}})PEM"; a failed save of
// the access is returned as the error.
base::Result<CSRContent> GetCSRConent(int64_t id);

// Trash operations on a row of any status; each logs its line only when it
// succeeded. Certificates that name the CSR keep their link.
base::Status MoveCSRToTrash(int64_t id);
base::Status MoveCSROutTrash(int64_t id);
base::Status DeleteCSR(int64_t id);
// Deletes every row in the trash.
base::Status EmptyCSRTrash();

// ---- Conversions ------------------------------------------------------------------

// The rows' views in their order, with count as "count".
CSRList DBCSRList(const std::vector<model::CSR>& rows, int64_t count);
CSRSimple DBCSR2CSRSimple(const model::CSR& row);
// Fails when the stored DER does not parse.
base::Result<CSR> DBCSRToCSR(const model::CSR& row);

// The resubmit state of a row: with one-click data, issue status 0 gives
// "GetManual", 5 "GetAgain", 7 "GetFix"; anything else "NotNeed".
std::string ResubmitStatus(const model::CSR& row);

struct ResubmitInfo {
  std::string State;
  std::optional<model::AuthData> AuthData;  // none for "NotNeed" or a null auth_data
};

// The resubmit state with the application's validation data. One-click data
// that does not decode is logged and returned as the error.
base::Result<ResubmitInfo> GetResubmitStatusInfo(const model::CSR& row);

}  // namespace tlcore
