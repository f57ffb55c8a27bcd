/*
 * Builds, stores and shows certificate signing requests. CreateCSR fills in defaults, picks the
 * SM2, ML-DSA or X.509 builder and returns the parsed request with its key. SaveCSR then stores
 * the key if asked, and either writes the row through model::SaveCSR or, for a one-click
 * application with an API key, registers it in the process-wide tempCSRList under a fresh
 * temporary id and pushes it on oneClickApplyChan(). The worker later reports the stored id with
 * SetTempCSRID or removes the entry with DropTempCSR, and GetCSRDetail checks that list before the
 * database. The list, content and trash functions read or change rows by status and write an
 * activity line only after the change succeeds.
 */
#include "internal/tlcore/csr.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/model.h"
#include "internal/tlcore/oneclick.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore {
namespace {

// Row status values used by every query and status change here.
constexpr int64_t kActive = 1;
constexpr int64_t kTrashed = 2;
// Longest wait for room in the one-click queue.
constexpr std::chrono::minutes kOneClickQueueWait{10};

// Wraps a message id, rendered in the current language, into an error.
base::Error Localised(const char* id) { return base::Error(codes::Message(id).Tr()); }

// A queued one-click application. The row object is the worker's; the
// detail view reads the copy taken when it was queued, and the id the
// worker reported.
struct QueuedCSR {
  // Shared with the worker through the queue item; this list only keeps it alive and never reads
  // it.
  std::shared_ptr<model::CSR> row;
  // Copy taken at queue time; the detail view converts this copy and never touches the worker's
  // object.
  model::CSR queued;
  // The stored row id reported through SetTempCSRID; 0 while the application is still queued.
  int64_t id = 0;
};

// Temporary ids count down from the int32 maximum; see the fetch_sub in SaveCSR.
std::atomic<int32_t> tempCSRID{std::numeric_limits<int32_t>::max()};

struct TempCSRList {
  std::mutex mu;
  std::map<int32_t, QueuedCSR> rows;
};

// A function-local static, so the mutex and map are created once, on first use from any thread.
TempCSRList& tempCSRList() {
  static TempCSRList list;
  return list;
}

// The key object of a stored certificate key, decrypted under the held
// master key.
base::Result<certutil::KeyObject> StoredCertKey(int64_t key_id) {
  // model::Find loads the row whose id is set here; the key's status is not checked.
  model::Key row;
  row.id = key_id;
  TL_RETURN_IF_ERROR(model::Find(row));
  const std::string& kind = row.ext_type;
  const std::string master = TLMasterKey();
  // Certificate, RSA and ECC kinds share one decryptor and SM2 uses the GM PEM decryptor; every
  // other kind fails below.
  if (kind == kKeyTypeCertPrivateKey || kind == kKeyTypeRSA || kind == kKeyTypeECC) {
    return certutil::DecryptPrivateKey(row.private_key, master);
  }
  if (kind == kKeyTypeSM2) return certutil::DecryptGMPrivateKeyPEM(row.private_key, master);
  // Stored ML-DSA keys lack the public key a request must carry.
  return base::Fail(Localised("不支持的加密算法"));
}

bool HasOneClickData(const model::CSR& row) {
  // An unset field and the text null, which is how a JSON null serialises, both mean there is no
  // one-click data.
  return !row.one_click_apply_info.empty() && row.one_click_apply_info != "null";
}

base::Result<CSRList> ListOf(const model::QueryListParams& p) {
  // Count and page come from two queries with the same parameters, so Count covers all matching
  // rows, not only this page.
  TL_ASSIGN_OR_RETURN(int64_t count, model::GetCSRListCount(p));
  TL_ASSIGN_OR_RETURN(std::vector<model::CSR> rows, model::GetCSRList(p));
  return DBCSRList(rows, count);
}

// Loads the row, applies change and logs line with its common name.
base::Status OnCSR(int64_t id, const std::function<base::Status(const model::CSR&)>& change, const char* line) {
  TL_ASSIGN_OR_RETURN(model::CSR row, model::FindByID<model::CSR>(id));
  TL_RETURN_IF_ERROR(change(row));
  (void)AddLog(line, {{"CommonName", row.common_name}});
  return {};
}

}  // namespace

// ---- Views -----------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const CSRSimple& c) {
  // Keys are written in this fixed order, which ordered_json keeps in the output.
  j = nlohmann::ordered_json::object();
  j["id"] = c.ID;
  j["hash"] = c.Hash;
  j["common_name"] = c.CommonName;
  j["sans"] = c.SANs;
  j["comment"] = c.Comment;
  j["is_exist_key"] = c.IsExistKey;
  j["issue_status"] = c.IssueStatus;
  j["issue_msg"] = c.IssueMsg;
  j["resubmit_status"] = c.ResubmitStatus;
  j["cert_id"] = c.CertID;
  j["status"] = c.Status;
  j["create_at"] = c.CreateAt;
}

void to_json(nlohmann::ordered_json& j, const CSRList& l) {
  j = nlohmann::ordered_json::object();
  j["count"] = l.Count;
  j["csrs"] = nlohmann::ordered_json::array();
  for (const CSRSimple& c : l.CSRs) j["csrs"].push_back(c);
}

void to_json(nlohmann::ordered_json& j, const CSR& c) {
  // Starts from the request's own JSON; the row fields below are appended, and a key of the same
  // name that is already present is overwritten in place.
  j = c.Request;
  j["id"] = c.ID;
  j["from"] = c.From;
  j["comment"] = c.Comment;
  j["key_id"] = c.KeyID;
  j["issue_status"] = c.IssueStatus;
  j["status"] = c.Status;
  j["cert_id"] = c.CertID;
  j["issue_msg"] = c.IssueMsg;
  j["access_at"] = c.AccessAt;
  j["create_at"] = c.CreateAt;
  j["access_count"] = c.AccessCount;
}

// ---- Creating and storing ------------------------------------------------------

base::Result<CreatedCSR> CreateCSR(std::optional<certutil::CsrRequest> req, int64_t key_id) {
  if (!req) return base::Fail(Localised("CSR请求参数错误"));
  // The order matters: SignHash is defaulted before KeyAlgo, so KeyAlgo 0 also gets the default
  // hash because 0 is not AlgoMLDSA. ML-DSA keeps hash and strength at 0.
  if (req->SignHash == 0 && req->KeyAlgo != certutil::AlgoMLDSA) req->SignHash = DefaultSignHashAlgo;
  if (req->KeyAlgo == 0) req->KeyAlgo = DefeultPubKeyAlgo;
  if (req->KeyStrength == 0 && req->KeyAlgo != certutil::AlgoMLDSA) req->KeyStrength = DefeultPubKeyStrength;

  // Stays default-constructed when key_id is 0, and the builder is given it as is.
  certutil::KeyObject key;
  if (key_id != 0) {
    // A stored key that is missing, of an unsupported kind or that fails to decrypt stops the call
    // before any request is built.
    TL_ASSIGN_OR_RETURN(key, StoredCertKey(key_id));
  }
  base::Result<certutil::CsrResult> built = req->KeyAlgo == certutil::AlgoSM2     ? req->CreateSM2(key)
                                            : req->KeyAlgo == certutil::AlgoMLDSA ? req->CreatePQC(key)
                                                                                  : req->CreateX509(key);
  if (!built) {
    base::log::Error("CreateCSR: {}", built.error().message());
    return base::Fail(built.error());
  }
  // The key record is taken from the builder's output key, whether stored or newly made.
  auto record = certutil::ParsePrivateKeyi(built->Key);
  if (!record) {
    base::log::Error("CreateCSR.ParsePrivateKeyi: {}", record.error().message());
    return base::Fail(record.error());
  }
  auto request = certutil::ParseCertificateRequest(built->DER);
  if (!request) {
    base::log::Error("CreateCSR.ParseCertificateRequest: {}", request.error().message());
    return base::Fail(request.error());
  }
  return CreatedCSR{std::move(*request), std::move(*record)};
}

base::Result<SavedCSR> SaveCSR(SaveCSRParams p) {
  // Read before any work and sent with the queued item, so the item carries the keystore
  // generation current when the call began.
  const uint64_t keystore = KeystoreGeneration();
  const std::string& common_name = p.Request.Subject.CommonName;
  int64_t stored_key_id = 0;
  if (p.SaveKey) {
    if (!p.Key) return base::Fail("tlcore: SaveCSR: no key to store");
    // The id of the stored key becomes the row's key only when no KeyID is given.
    auto saved = savePrivateKey(*p.Key, /*attach=*/true);
    if (!saved) {
      base::log::Error("SaveCSR.savePrivateKey: {}", saved.error().message());
      return base::Fail(saved.error());
    }
    stored_key_id = saved->id;
    (void)AddLog("保存来自({{.From}}{{.Source}})的私钥({{.CommonName}})",
                 {{"From", p.From}, {"Source", p.Source}, {"CommonName", common_name}});
  }
  // This runs after the key's log line, so that line still shows the caller's From, possibly
  // empty, beside Source.
  if (p.From.empty()) p.From = p.Source;

  model::CSR row;
  row.hash = p.Request.SHA1;
  row.common_name = common_name;
  row.sans = p.Request.SANs;
  row.source_from = p.From;
  row.comment = p.Comment;
  row.raw = p.Request.RawBytes;
  row.is_sm2 = p.Request.IsSM2;
  // An explicit KeyID wins over a key stored just above; with both 0 the row has no key.
  row.key_id = p.KeyID != 0 ? p.KeyID : stored_key_id;
  row.issue_status = 0;
  row.issue_msg = codes::NotIssued.String();
  row.status = kActive;
  row.access_at = base::Time::Now();
  row.access_count = 1;

  // One-click handling needs both a directory URL and validation data; if either is missing the
  // row is a plain one.
  if (!p.DirURL.empty() && p.AuthData) {
    OneClickApplyInfo info;
    info.APIKeyID = p.APIKeyID;
    info.DirURL = p.DirURL;
    info.AuthData = std::move(p.AuthData);
    row.issue_msg = codes::WaitVerification.String();
    if (p.APIKeyID != 0) {
      row.issue_status = 2;
      // The worker gets a shared object, while the list keeps a separate copy for display.
      auto shared = std::make_shared<model::CSR>(row);
      // fetch_sub returns the old value, so subtracting one gives the value now held: 2147483647
      // becomes 2147483646 for the first application.
      const int32_t temp_id = tempCSRID.fetch_sub(1) - 1;
      {
        TempCSRList& list = tempCSRList();
        std::lock_guard lock(list.mu);
        // Registered before the push, so the id already resolves when the worker reports it
        // through SetTempCSRID.
        list.rows[temp_id] = QueuedCSR{shared, row, 0};
      }
      // The worker takes one application at a time, each call out bounded;
      // a queue that stays full this long means it is stuck.
      const auto ctx = base::Context().WithTimeout(kOneClickQueueWait);
      // Push waits up to kOneClickQueueWait for room. On failure the entry is removed, so the
      // temporary id never shows a request that will not be processed.
      if (!oneClickApplyChan().Push(oneClickApplyCSR{temp_id, shared, std::move(info), keystore}, ctx)) {
        DropTempCSR(temp_id);
        return base::Fail("tlcore: SaveCSR: the one-click queue stayed full");
      }
      // Nothing is stored here; the temporary id and the chosen key id are returned.
      return SavedCSR{temp_id, row.key_id};
    }
    try {
      // Without an API key the application info is serialised into the row; a serialisation error
      // stops the call before the row is stored.
      row.one_click_apply_info = nlohmann::ordered_json(info).dump();
    } catch (const nlohmann::json::exception& e) {
      base::log::Error("SaveCSR.Marshal: {}", e.what());
      return base::Fail(std::string("tlcore: one-click apply info: ") + e.what());
    }
  }

  // A stored request is read back into row; the answer names the key used here.
  const int64_t used_key_id = row.key_id;
  // A failure is logged and returned, and no activity line is written.
  auto saved = model::SaveCSR(row);
  if (!saved) {
    base::log::Error("SaveCSR.SaveCSR: {}", saved.error().message());
    return base::Fail(saved.error());
  }
  // From web with no comment gives (web); with comment x it gives (web, x).
  const std::string content = p.Comment.empty() ? "(" + p.From + ")" : "(" + p.From + ", " + p.Comment + ")";
  (void)AddLog("保存CSR({{.CommonName}}){{.Content}}", {{"CommonName", common_name}, {"Content", content}});
  return SavedCSR{saved->id, used_key_id};
}

void SetTempCSRID(int32_t temp_id, int64_t id) {
  TempCSRList& list = tempCSRList();
  std::lock_guard lock(list.mu);
  // An unknown temporary id, such as one already dropped, is ignored.
  if (auto it = list.rows.find(temp_id); it != list.rows.end()) it->second.id = id;
}

void DropTempCSR(int32_t temp_id) {
  TempCSRList& list = tempCSRList();
  std::lock_guard lock(list.mu);
  list.rows.erase(temp_id);
}

// ---- Lists and views ------------------------------------------------------------

base::Result<CSRList> GetCSRList(int64_t page, int64_t page_size, const std::string& search,
                                 const std::string& sort_column, const std::string& sort_direction) {
  model::QueryListParams p;
  p.page = page;
  p.page_size = page_size;
  p.search = search;
  p.sort = {{sort_column, sort_direction}};
  p.status = kActive;
  return ListOf(p);
}

base::Result<CSRList> GetCSRTrashList(int64_t page, int64_t page_size) {
  model::QueryListParams p;
  p.page = page;
  p.page_size = page_size;
  p.status = kTrashed;
  return ListOf(p);
}

base::Result<CSRList> GetCSRListOfKey(int64_t key_id, int64_t page, int64_t page_size) {
  TL_ASSIGN_OR_RETURN(model::PageOf<model::CSR> found,
                      model::GetRelatedCSRWithKey(key_id, page, page_size, kActive));
  return DBCSRList(found.rows, found.count);
}

base::Result<CSR> GetCSRDetail(int64_t id) {
  // Temporary ids are 32-bit: a larger id never names a queued application.
  if (id >= std::numeric_limits<int32_t>::min() && id <= std::numeric_limits<int32_t>::max()) {
    std::optional<model::CSR> queued;
    {
      TempCSRList& list = tempCSRList();
      std::lock_guard lock(list.mu);
      if (auto it = list.rows.find(static_cast<int32_t>(id)); it != list.rows.end()) {
        // While the id is still 0 the queued copy is taken under the lock. Once an id has been
        // reported, the temporary id is replaced by the stored row id and the database is read
        // below.
        if (it->second.id == 0) queued = it->second.queued;
        else id = it->second.id;
      }
    }
    // The conversion runs after the lock is released.
    if (queued) return DBCSRToCSR(*queued);
  }
  // Ids outside the int32 range, unknown temporary ids and reported ones all reach this lookup.
  TL_ASSIGN_OR_RETURN(model::CSR row, model::FindByID<model::CSR>(id));
  return DBCSRToCSR(row);
}

base::Result<CSRContent> GetCSRConent(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::CSR row, model::FindByID<model::CSR>(id));
  CSRContent out;
  out.CommonName = row.common_name;
  out.KeyID = row.key_id;
  // Re-encodes the stored DER as one PEM block with no headers.
  out.PEM = certutil::pem::EncodeToMemory({"CERTIFICATE REQUEST", {}, row.raw});
  // A failed access update returns its error before the log line is written.
  TL_RETURN_IF_ERROR(model::CountCSRAccess(row.id, base::Time::Now()));
  (void)AddLog("查看CSR({{.CommonName}})PEM", {{"CommonName", row.common_name}});
  return out;
}

base::Status MoveCSRToTrash(int64_t id) {
  return OnCSR(id, [](const model::CSR& row) { return model::SetCSRStatus(row.id, kTrashed); },
               "CSR({{.CommonName}})移入回收站");
}

base::Status MoveCSROutTrash(int64_t id) {
  return OnCSR(id, [](const model::CSR& row) { return model::SetCSRStatus(row.id, kActive); },
               "CSR({{.CommonName}})移出回收站");
}

base::Status DeleteCSR(int64_t id) {
  return OnCSR(id, [](const model::CSR& row) { return model::Delete(row); }, "CSR({{.CommonName}})从回收站删除");
}

base::Status EmptyCSRTrash() {
  TL_RETURN_IF_ERROR(model::EmptyMarkedCSR(kTrashed));
  (void)LoggingEmptyCSRTrash();
  return {};
}

// ---- Conversions ------------------------------------------------------------------

CSRList DBCSRList(const std::vector<model::CSR>& rows, int64_t count) {
  CSRList out;
  out.Count = count;
  out.CSRs.reserve(rows.size());
  for (const model::CSR& row : rows) out.CSRs.push_back(DBCSR2CSRSimple(row));
  return out;
}

CSRSimple DBCSR2CSRSimple(const model::CSR& row) {
  CSRSimple c;
  c.ID = row.id;
  c.Hash = row.hash;
  c.CommonName = row.common_name;
  c.SANs = row.sans;
  c.Comment = row.comment;
  // Any positive key_id counts as having a stored key.
  c.IsExistKey = row.key_id > 0;
  c.IssueStatus = row.issue_status;
  c.IssueMsg = row.issue_msg;
  c.ResubmitStatus = ResubmitStatus(row);
  c.CertID = row.cert_id;
  c.Status = row.status;
  c.CreateAt = base::FormatDisplay(row.create_at);
  return c;
}

base::Result<CSR> DBCSRToCSR(const model::CSR& row) {
  CSR c;
  TL_ASSIGN_OR_RETURN(c.Request, certutil::ParseCertificateRequest(row.raw));
  c.ID = row.id;
  // source_from is passed through codes::Translate for the current language.
  c.From = codes::Translate(row.source_from);
  c.Comment = row.comment;
  c.KeyID = row.key_id;
  c.IssueStatus = row.issue_status;
  c.Status = row.status;
  c.CertID = row.cert_id;
  c.IssueMsg = row.issue_msg;
  c.AccessAt = base::FormatDisplay(row.access_at);
  c.CreateAt = base::FormatDisplay(row.create_at);
  c.AccessCount = row.access_count;
  return c;
}

std::string ResubmitStatus(const model::CSR& row) {
  // Without one-click data every status gives NotNeed; with it, only 0, 5 and 7 call for a
  // resubmit.
  if (!HasOneClickData(row)) return "NotNeed";
  switch (row.issue_status) {
    case 0: return "GetManual";
    case 5: return "GetAgain";
    case 7: return "GetFix";
    default: return "NotNeed";
  }
}

base::Result<ResubmitInfo> GetResubmitStatusInfo(const model::CSR& row) {
  ResubmitInfo out;
  out.State = ResubmitStatus(row);
  // NotNeed returns before the stored info is parsed, so AuthData stays empty.
  if (out.State == "NotNeed") return out;
  // Info that fails to parse is logged and returned as the error.
  auto info = ParseOneClickApplyInfo(row.one_click_apply_info);
  if (!info) {
    base::log::Error("tlcore.GetResubmitStatusInfo.Unmarshal,err = {}", info.error().message());
    return base::Fail(info.error());
  }
  out.AuthData = std::move(info->AuthData);
  return out;
}

}  // namespace tlcore
