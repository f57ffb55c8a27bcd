/*
 * Runs the one-click certificate workflow on two detached threads. A task thread periodically
 * reads csrs rows that wait for DNS records or for a certificate. It marks rows that are too old
 * as timed out and hands each other row to the worker through an unbuffered queue, ending each run
 * with an empty marker. The worker takes new applications from oneClickApplyChan() and stored rows
 * in turn. It publishes validation records with the stored API key, polls the one-click service
 * for the certificate, stores the issued certificate and then removes the records. Each database
 * step runs under the shared keystore lock, and only while the keystore generation still equals
 * the one read when the item was queued. A row is written back only if its issue status and record
 * have not changed since they were read.
 */
#include "internal/tlcore/oneclick_worker.h"

#include <atomic>
#include <charconv>
#include <exception>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "codes/codes.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/cloud_record.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/csr.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/log.h"
#include "model/db.h"
#include "model/queries.h"
#include "pkg/base/log.h"
#include "pkg/base/queue.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/cloud_dns.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/publicsuffix.h"
#include "pkg/helper/sign_util.h"

namespace tlcore {
namespace {

using json = nlohmann::ordered_json;

// These are the csrs.issue_status values the worker reads and writes; kRowUnreadable is written to
// the status column instead.
constexpr int64_t kIssued = 1;
constexpr int64_t kWaitRecords = 2;
constexpr int64_t kWaitCert = 3;
constexpr int64_t kTimedOut = 4;
constexpr int64_t kFetchFailed = 5;
constexpr int64_t kPublishFailed = 7;
constexpr int64_t kRowUnreadable = 5;  // row status
// Largest answer of the certificate poll: a certificate chain.
constexpr std::size_t kMaxPollBody = 1u << 20;
// How long the worker waits for an item before looking at the other queue.
constexpr std::chrono::milliseconds kWorkerPoll{100};

// Another keystore was opened while the item waited or was handled.
const base::Error ErrKeystoreChanged = base::Error::Sentinel("tlcore: another keystore was opened");

// The timings are read only as a copy taken under timings_mu, so a reader never sees a
// half-written set.
std::mutex timings_mu;
OneClickTimings timings;

// One stored row handed from the task loop to the worker; no row is the end
// marker of a run.
struct StoredRow {
  // std::nullopt is the end marker of a run, and the worker skips it.
  std::optional<model::CSR> row;
  uint64_t keystore = 0;
};

// Unbuffered: a send waits until the worker has taken the row. Never
// destroyed, since the worker waits on it until the process ends.
base::Queue<StoredRow>& oneClickApplyDBChan() {
  // A capacity of 0 means a Push completes only when the worker takes the row.
  static auto* q = new base::Queue<StoredRow>(0);
  return *q;
}

// Counts task runs; only every fifth run is logged.
std::atomic<int64_t> oneClickDoTaskCount{0};

// Runs fn under the shared keystore lock while the open keystore is still
// the one of generation keystore; ErrKeystoreChanged otherwise.
template <class F>
auto OnKeystore(uint64_t keystore, F&& fn) -> decltype(fn()) {
  // The generation is checked after the lock is taken, so the keystore cannot be swapped between
  // the check and fn. fn must return a type that can hold the failure from base::Fail.
  std::shared_lock lock(KeystoreLock());
  if (KeystoreGeneration() != keystore) return base::Fail(ErrKeystoreChanged);
  return fn();
}

// Any other method, including an empty one, gives "", which PushRecords reports as unsupported.
std::string RecordType(const std::string& method) {
  if (method == "dns") return "TXT";
  if (method == "dns_cname") return "CNAME";
  return "";
}

// Reads the API key of the application once, when the first record needs it.
using KeyReader = std::function<base::Result<APIKey>()>;

// Publishes one record for each auth_info entry that has a non-empty path, and stops at the first
// failure. On failure, out.table still holds the records already published, so the caller can
// store them. The API key is read only before the first record is published, so an application
// without such entries never reads it.
PushRecordResult PushRecords(const OneClickApplyInfo& info, const KeyReader& read_key) {
  PushRecordResult out;
  const model::AuthData empty;
  // A missing AuthData is read as an empty one, whose empty method then fails the record-type
  // check.
  const model::AuthData& auth = info.AuthData ? *info.AuthData : empty;
  const std::string type = RecordType(auth.auth_method);
  if (type.empty()) {
    out.error = base::Error("unSupport auth method " + auth.auth_method);
    return out;
  }
  std::optional<APIKey> key;
  for (const model::AuthInfo& entry : auth.auth_info) {
    if (entry.auth_path.empty()) continue;
    // The zone is the registrable domain of the entry's key, and the path becomes a name under
    // that zone.
    auto domain = helper::RegistrableDomain(entry.auth_key);
    if (!domain) {
      out.error = domain.error();
      return out;
    }
    if (!key) {
      auto read = read_key();
      if (!read) {
        out.error = read.error();
        return out;
      }
      key = std::move(*read);
    }
    dns_model::PushToCloudParams params;
    params.KeyId = info.APIKeyID;
    params.SubDomainHuawei = entry.auth_path + "." + *domain;
    params.Domain = *domain;
    params.SubDomain = entry.auth_path;
    params.RecordType = type;
    params.Value = entry.auth_value;
    auto id = AddRecordWithKey(*key, params);
    if (!id) {
      out.error = id.error();
      return out;
    }
    // The table stays null until the first record is published, so "dns_record_ids" stays null
    // when nothing was published.
    if (!out.table) out.table.emplace();
    if (id->empty()) (*out.table)[params.Value] = params.SubDomainHuawei;
    else (*out.table)[*id] = *domain;
  }
  return out;
}

struct CommonResp {
  int64_t code = 0;
  std::string error;  // the "error" value as text ("<nil>" when absent or null)
  CertStatus data;
};

// The poll's answer: {"code": unsigned integer, "error": any value, "data":
// {"status", "cert"}}, member names in any letter case; null reads as an
// empty answer.
base::Result<CommonResp> DecodeCommonResp(const std::string& body) {
  using helper::NameMatch;
  TL_ASSIGN_OR_RETURN(nlohmann::json j, helper::ParseAnswer(body));
  CommonResp out;
  // "<nil>" remains when the answer has no "error" member.
  out.error = "<nil>";
  // A null answer reads as code 0 with empty data, which the poll treats as "no certificate yet".
  if (j.is_null()) return out;
  if (!j.is_object()) return base::Fail("json: the answer is not an object");
  TL_ASSIGN_OR_RETURN(out.code, helper::GetInt(j, "code", NameMatch::kAnyCase));
  // A negative code is refused, since the code must be an unsigned integer.
  if (out.code < 0) return base::Fail("json: member \"code\" is negative");
  if (const nlohmann::json* err = helper::Member(j, "error", NameMatch::kAnyCase)) out.error = helper::Brief(*err);
  TL_ASSIGN_OR_RETURN(const nlohmann::json* data, helper::GetObject(j, "data", NameMatch::kAnyCase));
  // Without data, status and cert stay empty.
  if (data != nullptr) {
    TL_ASSIGN_OR_RETURN(out.data.status, helper::GetString(*data, "status", NameMatch::kAnyCase));
    TL_ASSIGN_OR_RETURN(out.data.cert, helper::GetString(*data, "cert", NameMatch::kAnyCase));
  }
  return out;
}

// ---- Saving a row -------------------------------------------------------------

// The worker's own columns of a csrs row; with takeover every column but
// the id (the row took over another row's columns).
base::Status UpdateWorkerColumns(model::Conn& conn, const model::CSR& next, bool takeover, bool set_status) {
  const model::Value info = model::Blob{next.one_click_apply_info};
  // With takeover, every copied column is written under this row's own id, so the row takes on the
  // other row's content.
  if (takeover) {
    return conn.Exec(
        "UPDATE csrs SET hash = ?, common_name = ?, sans = ?, source_from = ?, comment = ?, raw = ?, is_sm2 = ?, "
        "key_id = ?, issue_status = ?, issue_msg = ?, cert_id = ?, one_click_apply_info = ?, status = ?, "
        "access_at = ?, access_count = ?, create_at = ? WHERE id = ?",
        {next.hash, next.common_name, next.sans, next.source_from, next.comment, model::Blob{next.raw}, next.is_sm2,
         next.key_id, next.issue_status, next.issue_msg, next.cert_id, info, next.status, next.access_at,
         next.access_count, next.create_at, next.id});
  }
  // The status column is written only when it changed. access_count is raised in SQL so the stored
  // counter grows by one for each save.
  if (set_status) {
    return conn.Exec(
        "UPDATE csrs SET issue_status = ?, issue_msg = ?, cert_id = ?, one_click_apply_info = ?, status = ?, "
        "access_at = ?, access_count = access_count + 1 WHERE id = ?",
        {next.issue_status, next.issue_msg, next.cert_id, info, next.status, next.access_at, next.id});
  }
  return conn.Exec(
      "UPDATE csrs SET issue_status = ?, issue_msg = ?, cert_id = ?, one_click_apply_info = ?, access_at = ?, "
      "access_count = access_count + 1 WHERE id = ?",
      {next.issue_status, next.issue_msg, next.cert_id, info, next.access_at, next.id});
}

// A stored row as the worker handles it: the state read, and the state to
// write.
struct RowWork {
  uint64_t keystore = 0;
  model::CSR read;
  model::CSR next;
  // True while next holds another row's columns that Save must write in full; it is reset after a
  // successful save.
  bool takeover = false;

  // Writes next when the row still holds the issue status and record read
  // (and the keystore is the same); afterwards next is the state read.
  // Failures are logged, never returned: the next run reads the row again.
  void Save() {
    next.access_at = base::Time::Now();
    // Compares against the state read, so a status set by an earlier step of the same handling is
    // written too.
    const bool set_status = next.status != read.status;
    // The keystore lock and generation check are taken outside the database call, so the check
    // holds for the whole read-compare-write.
    auto saved = OnKeystore(keystore, [&]() -> base::Result<bool> {
      return model::WithKeystore([&](model::Conn& conn) -> base::Result<bool> {
        model::CSR current;
        current.id = read.id;
        TL_RETURN_IF_ERROR(model::FindIn(conn, current));
        // This is a compare-and-set. If another writer changed the issue status or the record
        // since they were read, nothing is written and Save reports false.
        if (current.issue_status != read.issue_status || current.one_click_apply_info != read.one_click_apply_info) {
          return false;
        }
        TL_RETURN_IF_ERROR(UpdateWorkerColumns(conn, next, takeover, set_status));
        return true;
      });
    });
    if (!saved) {
      if (base::Is(saved.error(), ErrKeystoreChanged)) {
        base::log::Info("tlcore.StartOneClickApplyWork: another keystore is open; CSR {} left alone", read.id);
      } else {
        base::log::Error("tlcore.CheckOneClickApplyTasks.UpdateCSR failed: {}", saved.error().message());
      }
      return;
    }
    if (!*saved) {
      base::log::Warning("tlcore.CheckOneClickApplyTasks.UpdateCSR: CSR {} changed meanwhile; not overwritten",
                         read.id);
      return;
    }
    // Mirrors the SQL increment. With read now equal to what was written, a second Save, as in
    // HandleIssued, passes the comparison.
    next.access_count += 1;
    read = next;
    takeover = false;
  }
};

// Writes info into the row's record; an unwritable record marks the row.
void WriteInfo(model::CSR& row, const OneClickApplyInfo& info) {
  try {
    // dump can throw, for example on text that is not valid UTF-8; the row's earlier record text
    // then stays as it was.
    row.one_click_apply_info = json(info).dump();
  } catch (const std::exception& e) {
    base::log::Error("tlcore.StartOneClickApplyWork.Marshal failed: {}", e.what());
    // Sets the status column, not issue_status, and stores a message for the user.
    row.status = kRowUnreadable;
    row.issue_msg = codes::DataSerializationErr.String();
  }
}

KeyReader ReadKeyOf(uint64_t keystore, int64_t api_key_id) {
  // The key read is bound to the generation, so reading it after another keystore was opened fails
  // with ErrKeystoreChanged.
  return [keystore, api_key_id]() -> base::Result<APIKey> {
    return OnKeystore(keystore, [&] { return GetApiKey(api_key_id); });
  };
}

// Publishes the records of info into next; the retry rule for status.
void Publish(RowWork& w, OneClickApplyInfo& info, bool count_to_failure) {
  PushRecordResult pushed = PushRecords(info, ReadKeyOf(w.keystore, info.APIKeyID));
  // Records published before a failure are kept, so they can be removed later.
  info.DNSRecordIDs = std::move(pushed.table);
  if (pushed.error) {
    base::log::Error("tlcore.StartOneClickApplyWork.PushRecordToCloud failed: {}", pushed.error->message());
    w.next.issue_msg = codes::FailedInfo.FString(pushed.error->message());
    info.RetryCount += 1;
    // Every failure counts a retry. Only a stored row turns to kPublishFailed, and only when
    // RetryCount reaches a multiple of three, for example 3. A new application keeps the status it
    // came with.
    if (count_to_failure && info.RetryCount % 3 == 0) w.next.issue_status = kPublishFailed;
  } else {
    base::log::Debug("tlcore.StartOneClickApplyWork.PushRecordToCloud success:{}",
                     info.DNSRecordIDs ? json(*info.DNSRecordIDs).dump() : "null");
    w.next.issue_msg = codes::DNSSuccessful.String();
    w.next.issue_status = kWaitCert;
  }
  // The record is written last, so it holds the new retry count and record table.
  WriteInfo(w.next, info);
}

// A new application from oneClickApplyChan().
void HandleNewApplication(oneClickApplyCSR item) {
  // This first check is made without the lock so a stale item is dropped early; the save checks
  // again under the lock.
  if (item.Keystore != KeystoreGeneration()) {
    base::log::Info("tlcore.StartOneClickApplyWork: application {} was queued for another keystore; dropped",
                    item.TempID);
    // Removes the temporary entry so the temporary id no longer stands for an application that
    // will not be stored.
    DropTempCSR(item.TempID);
    return;
  }
  RowWork w;
  w.keystore = item.Keystore;
  w.next = *item.CSR;
  OneClickApplyInfo& info = item.Info;
  Publish(w, info, /*count_to_failure=*/false);

  // SaveCSR works on this copy. Only after it succeeds is the copy written into the shared CSR and
  // the temporary id pointed at the stored id.
  model::CSR row = w.next;
  auto saved = OnKeystore(w.keystore, [&]() -> base::Result<model::SaveResult> { return model::SaveCSR(row); });
  if (!saved) {
    if (base::Is(saved.error(), ErrKeystoreChanged)) {
      base::log::Info("tlcore.StartOneClickApplyWork: application {} was queued for another keystore; dropped",
                      item.TempID);
      DropTempCSR(item.TempID);
    } else {
      base::log::Error("tlcore.StartOneClickApplyWork.SaveCSR failed: {}", saved.error().message());
    }
    return;
  }
  *item.CSR = row;
  SetTempCSRID(item.TempID, saved->id);
  (void)OnKeystore(w.keystore, [&] {
    return AddLog("保存CSR({{.CommonName}},{{.From}},{{.Comment}})",
                  {{"CommonName", row.common_name}, {"From", row.source_from}, {"Comment", row.comment}});
  });
}

// Removes the records of an issued application; true when one was left.
bool RemoveRecords(RowWork& w, const OneClickApplyInfo& info) {
  // A key that cannot be read counts as a record left behind, so the message says removal failed.
  auto key = ReadKeyOf(w.keystore, info.APIKeyID)();
  if (!key) {
    base::log::Error("tlcore.StartOneClickApplyWork.GetAPIKey: {}", key.error().message());
    return true;
  }
  // Precondition: DNSRecordIDs is set, which HandleIssued checks before calling.
  for (const auto& [record_id, domain] : *info.DNSRecordIDs) {
    auto removed = DelRecordWithKey(*key, record_id, domain);
    if (removed) continue;
    base::log::Error("tlcore.StartOneClickApplyWork.DelCloudRecordByAPI: {}", removed.error().message());
    // Only qcloud gets a second look. On other platforms a failed delete is logged and does not
    // count as a record left behind.
    if (key->platform != "qcloud") continue;
    auto records = helper::GetQCloudRecordList(key->fields, domain);
    if (!records) {
      base::log::Debug("tlcore.StartOneClickApplyWork.GetQCloudRecordList:{}", records.error().message());
      return true;
    }
    int64_t id = 0;
    // Reads the id as decimal; an id that is not numeric leaves 0.
    std::from_chars(record_id.data(), record_id.data() + record_id.size(), id);
    // A record counts as left behind only if it is still in the zone's list; a failed delete of a
    // record that is gone is ignored.
    if (helper::CheckQCloudRecordExist(*records, id)) return true;
  }
  return false;
}

void HandleIssued(RowWork& w, const OneClickApplyInfo& info, const std::string& pem) {
  int64_t key_id = w.next.key_id;
  // For a comment with this prefix, another row with the same comment is looked for. If one is
  // found, this row takes its columns (keeping its own id) and the certificate is stored with that
  // row's key.
  if (w.next.comment.starts_with("订单号")) {
    auto other = OnKeystore(w.keystore, [&] { return model::ExistCSRCommentOrder(w.next.comment, w.next.id); });
    if (!other) {
      // Another keystore is open: nothing is stored or written.
      if (base::Is(other.error(), ErrKeystoreChanged)) return;
      // If the lookup fails, the handling goes on with this row's own columns and key.
      base::log::Warning("订单重复覆盖重复订单时出错（err ：{}）", other.error().message());
    } else if (*other) {
      const int64_t id = w.next.id;
      w.next = **other;
      w.next.id = id;
      w.takeover = true;
      key_id = w.next.key_id;
    }
  }
  auto stored = OnKeystore(w.keystore, [&] { return SaveOneCert(pem, key_id, "isOneClick"); });
  if (!stored) {
    if (base::Is(stored.error(), ErrKeystoreChanged)) return;
    (void)OnKeystore(w.keystore, [&] { return LoggingSaveOneClickCertFailed(w.next.common_name); });
    base::log::Error("tlcore.StartOneClickApplyWork.SaveOneCert failed: {}", stored.error().message());
    return;
  }
  w.next.cert_id = stored->id;
  w.next.issue_status = kIssued;
  w.next.issue_msg = codes::CertIssued.String();
  // The first save records the issued state before any removal, so the certificate stays linked
  // even if removal fails.
  w.Save();
  // No published records, for example when the user placed them, means nothing to remove.
  if (!info.DNSRecordIDs) return;
  if (RemoveRecords(w, info)) {
    w.next.issue_msg = codes::CertIssuedDeleteFailed.String();
    // The second save changes only the message.
    w.Save();
  }
}

// A stored row from the task loop.
void HandleStoredRow(const model::CSR& row, uint64_t keystore) {
  // Only rows waiting for records or for a certificate are handled. A row read before another
  // keystore was opened is skipped without a write.
  if (row.issue_status != kWaitRecords && row.issue_status != kWaitCert) return;
  if (keystore != KeystoreGeneration()) return;
  base::log::Debug("tlcore.StartOneClickApplyWork get csr : {}({}) ", row.common_name, row.id);
  // read and next start equal; Save compares the stored row against read.
  RowWork w{keystore, row, row};
  auto parsed = ParseOneClickApplyInfo(row.one_click_apply_info);
  if (!parsed) {
    base::log::Error("tlcore.StartOneClickApplyWork.Unmarshal failed: {}", parsed.error().message());
    w.next.status = kRowUnreadable;
    w.next.issue_msg = codes::DataSerializationErr.String();
    w.Save();
    return;
  }
  OneClickApplyInfo info = std::move(*parsed);
  // Waiting for records: publish, then save. On success the row moves to kWaitCert and a later run
  // polls it.
  if (row.issue_status == kWaitRecords) {
    Publish(w, info, /*count_to_failure=*/true);
    w.Save();
    return;
  }
  base::log::Info("tlcore.StartOneClickApplyWork.GetOneClickApplyCertStatus accessatTime: {}",
                  base::FormatDisplay(row.access_at));
  auto polled = GetOneClickApplyCertStatus(info);
  if (!polled) {
    base::log::Error("tlcore.StartOneClickApplyWork.GetOneClickApplyCertStatus failed: {}", polled.error().message());
    info.RetryCount += 1;
    base::log::Error("tlcore.StartOneClickApplyWork.GetOneClickApplyCertStatus retrycount: {}", info.RetryCount);
    // On every third failed poll, for example retry 3, the row turns to kFetchFailed; before that
    // only the count grows.
    if (info.RetryCount % 3 == 0) {
      w.next.issue_status = kFetchFailed;
      w.next.issue_msg = codes::GetCertificate.String();
    }
    WriteInfo(w.next, info);
    base::log::Error("tlcore.StartOneClickApplyWork.GetOneClickApplyCertStatus before update: {}", info.RetryCount);
    w.Save();
    return;
  }
  // The message is set even without a certificate. A 502 answer or an empty cert both leave the
  // row at kWaitCert for the next run.
  w.next.issue_msg = codes::CertIsTestingNow.String();
  if (polled->cert.empty()) {
    w.Save();
    return;
  }
  HandleIssued(w, info, polled->cert);
}

// Guards one item: a fault is logged and the worker goes on.
template <class F>
void Guarded(F&& fn) {
  // A fault in one item is logged and does not stop the thread.
  try {
    fn();
  } catch (const std::exception& e) {
    base::log::Error("start one click apply work {}", e.what());
  } catch (...) {
    base::log::Error("start one click apply work {}", "unknown fault");
  }
}

// Waits up to 100 ms for a new application, then takes a stored row only if one is being handed
// over. While the worker is busy for longer than handoff_timeout, the task loop's hand-off fails
// and its run ends.
void WorkLoop() {
  while (true) {
    auto ctx = base::Context().WithTimeout(kWorkerPoll);
    if (auto item = oneClickApplyChan().Pop(ctx)) Guarded([&] { HandleNewApplication(std::move(*item)); });
    if (auto stored = oneClickApplyDBChan().TryPop()) {
      if (stored->row) Guarded([&] { HandleStoredRow(*stored->row, stored->keystore); });
    }
  }
}

// On false, the current run ends; the rows it did not hand over are read again in a later run.
bool Handoff(StoredRow item) {
  const auto ctx = base::Context().WithTimeout(GetOneClickTimings().handoff_timeout);
  if (oneClickApplyDBChan().Push(std::move(item), ctx)) return true;
  base::log::Error("tlcore.CheckOneClickApplyTasks: the worker did not take a task in time; run ended");
  return false;
}

}  // namespace

OneClickTimings GetOneClickTimings() {
  std::lock_guard lock(timings_mu);
  return timings;
}

void SetOneClickTimings(const OneClickTimings& t) {
  std::lock_guard lock(timings_mu);
  timings = t;
}

PushRecordResult PushRecordToCloud(const OneClickApplyInfo& info) {
  // Unlike the worker, this reads the key directly, without a generation check.
  return PushRecords(info, [&] { return GetApiKey(info.APIKeyID); });
}

base::Result<CertStatus> GetOneClickApplyCertStatus(const OneClickApplyInfo& info) {
  httpclient::Request req;
  // A missing AuthData asks with an empty id.
  const std::string id = info.AuthData ? info.AuthData->id : "";
  req.url = info.DirURL + "/cert?id=" + helper::FormEscape(id) + "&language=" +
            helper::FormEscape(codes::CurrentLanguage());
  req.timeout = GetOneClickTimings().poll_timeout;
  // The connect timeout is never longer than the whole poll.
  req.connect_timeout = std::min(req.connect_timeout, req.timeout);
  req.max_body = kMaxPollBody;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  // A 502 answer means no certificate yet: empty status and cert, not an error.
  if (resp.status == 502) return CertStatus{};
  auto decoded = DecodeCommonResp(resp.body);
  if (!decoded) {
    base::log::Debug("解析证书格式失败：err = {}", decoded.error().message());
    return base::Fail(helper::UnexpectedAnswer(resp.status, decoded.error()));
  }
  // A non-zero code becomes an error built from the service's error text and the HTTP status, for
  // example "<nil> (status:200)" when there is no error member.
  if (decoded->code != 0) return base::Fail(decoded->error + " (status:" + std::to_string(resp.status) + ")");
  return decoded->data;
}

void CheckOneClickApplyTasks() {
  uint64_t keystore = 0;
  base::Result<std::vector<model::CSR>> rows = std::vector<model::CSR>{};
  {
    std::shared_lock lock(KeystoreLock());
    // Without a master key no keystore is open, so there is nothing to check.
    if (TLMasterKey().empty()) return;
    // The generation is taken under the same lock as the query, so every row read belongs to it.
    keystore = KeystoreGeneration();
    const int64_t count = ++oneClickDoTaskCount;
    if (count % 5 == 0) base::log::Debug("tlcore.CheckOneClickApplyTasks Do one click Task({})", count);
    rows = model::FindCSRListByStatus({kWaitRecords, kWaitCert});
  }
  if (!rows) {
    base::log::Error("tlcore.CheckOneClickApplyTasks.FindCSRListByStatus failed {}", rows.error().message());
    return;
  }
  if (!rows->empty()) base::log::Debug("tlcore.CheckOneClickApplyTasks rows: {}", rows->size());
  // For example, with max_age 86400 a row created 90000 s ago is marked kTimedOut and never handed
  // to the worker.
  const int64_t max_age = GetOneClickTimings().max_age_seconds;
  const int64_t now = base::Time::Now().Unix();
  for (const model::CSR& row : *rows) {
    if (now - row.create_at.Unix() > max_age) {
      RowWork w{keystore, row, row};
      w.next.issue_status = kTimedOut;
      w.next.issue_msg = codes::TaskTimeout.String();
      w.Save();
      continue;
    }
    // A failed hand-off ends the run without sending an end marker.
    if (!Handoff(StoredRow{row, keystore})) return;
  }
  // The result is ignored, since the run ends either way.
  Handoff(StoredRow{std::nullopt, keystore});
}

// Without api_key_id, only the issue status and message change. With it, the stored record is
// parsed, its key is replaced and it is written back, keeping its retry count and published
// records.
base::Status ResubmitOneClickApply(int64_t id, int64_t issue_status, const std::string& issue_msg,
                                   std::optional<int64_t> api_key_id) {
  return model::WithKeystore([&](model::Conn& conn) -> base::Status {
    model::CSR row;
    row.id = id;
    TL_RETURN_IF_ERROR(model::FindIn(conn, row));
    if (!api_key_id) {
      return conn.Exec("UPDATE csrs SET issue_status = ?, issue_msg = ? WHERE id = ?", {issue_status, issue_msg, id});
    }
    auto info = ParseOneClickApplyInfo(row.one_click_apply_info);
    if (!info) {
      base::log::Error("tlcore.ResubmitOneClickApply.Unmarshal: {}", info.error().message());
      return base::Fail(ErrOneClickInfo);
    }
    info->APIKeyID = *api_key_id;
    std::string text;
    try {
      text = json(*info).dump();
    } catch (const std::exception& e) {
      base::log::Error("tlcore.ResubmitOneClickApply.Marshal: {}", e.what());
      return base::Fail(ErrOneClickInfo);
    }
    return conn.Exec("UPDATE csrs SET issue_status = ?, issue_msg = ?, one_click_apply_info = ? WHERE id = ?",
                     {issue_status, issue_msg, model::Blob{text}, id});
  });
}

void StartOneClickApplyWork() {
  static std::once_flag once;
  // The once flag means repeated calls start only one worker.
  std::call_once(once, [] { std::thread(WorkLoop).detach(); });
}

void StartOneClickApplyTasks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      while (true) {
        // A fault in one run is logged and the loop goes on. The pause is read again each time, so
        // SetOneClickTimings applies from the next pause.
        Guarded(CheckOneClickApplyTasks);
        std::this_thread::sleep_for(GetOneClickTimings().loop_pause);
      }
    }).detach();
  });
}

}  // namespace tlcore
