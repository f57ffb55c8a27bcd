// The one-click application worker and its task loop.
//
// A one-click application asks the maker's one-click certificate service for
// a certificate for a stored CSR. Once the user has named a stored DNS or
// cloud API key, everything runs here in the background:
//
//  - the worker (StartOneClickApplyWork) takes new applications from
//    oneClickApplyChan() and stored rows from the task loop, one at a time;
//    it publishes the validation records through the API key's platform,
//    polls the service until the certificate is ready, stores the chain and
//    removes the records again;
//  - the task loop (StartOneClickApplyTasks) hands every stored application
//    in issue status 2 or 3 to the worker once per run while the keystore is
//    unlocked, a new run starting a pause (3 s) after the previous one ended,
//    and closes applications whose CSR is older than 72 hours.
//
// Issue statuses: 2 waiting for the records, 3 records published and waiting
// for the certificate, 1 issued, 4 closed after 72 hours, 5 fetching failed
// (a failed poll brought the retry count to a multiple of three), 7
// publishing failed (likewise). Row status 5 marks an unreadable
// application record.
//
// Every item carries the keystore it was meant for: work queued before
// another keystore was opened (or the keystore was reset) is dropped without
// calling out or writing anything. The worker writes only its own columns of
// a row, and only while the row still holds the issue status and record it
// read; a change made meanwhile (a resubmission) wins.
//
// Every call out is bounded: the poll by OneClickTimings::poll_timeout, the
// DNS platforms by their clients' time-outs, handing a row to the worker by
// OneClickTimings::handoff_timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/tlcore/oneclick.h"
#include "pkg/base/result.h"

namespace tlcore {

struct OneClickTimings {
  std::chrono::milliseconds loop_pause{3'000};         // from the end of a run to the next
  std::chrono::milliseconds poll_timeout{40'000};      // one certificate poll of the service
  std::chrono::milliseconds handoff_timeout{600'000};  // the task loop waiting for the worker
  int64_t max_age_seconds = 72 * 3600;                 // applications older than this are closed
};

// The timings in use; tests shorten them.
OneClickTimings GetOneClickTimings();
void SetOneClickTimings(const OneClickTimings& timings);

// Starts the worker on a thread of its own (once per process; later calls do
// nothing). It never returns.
void StartOneClickApplyWork();

// One run of the task loop; returns once the worker has finished the run's
// last row. Does nothing while no master key is held.
void CheckOneClickApplyTasks();

// Starts the task loop on a thread of its own (once per process): runs
// CheckOneClickApplyTasks, waits the loop pause, and so on.
void StartOneClickApplyTasks();

// Published records: provider record id → registrable domain, or for a
// platform that gives no id, record value → fully qualified name.
using RecordTable = std::map<std::string, std::string>;

struct PushRecordResult {
  std::optional<RecordTable> table;  // none when no record was placed
  std::optional<base::Error> error;  // the failure; the table keeps what was placed before it
};

// Places every validation record of an application with its API key:
// "dns" as TXT, "dns_cname" as CNAME ("unSupport auth method <m>" for any
// other); entries with an empty auth_path are skipped.
PushRecordResult PushRecordToCloud(const OneClickApplyInfo& info);

struct CertStatus {
  std::string cert;    // the PEM chain; empty while the certificate is not ready
  std::string status;
};

// One poll of the service: GET dir_url + "/cert?id=<id>&language=<lang>"
// with both values percent-encoded. HTTP 502 means not ready. A non-zero
// "code" fails with "<error> (status:<http status>)".
base::Result<CertStatus> GetOneClickApplyCertStatus(const OneClickApplyInfo& info);

// The application record of the row cannot be read or written.
inline const base::Error ErrOneClickInfo = base::Error::Sentinel("tlcore: one-click apply info not readable");

// Puts an application back on track (the user's resubmission): writes the
// issue status and message and, with api_key_id, that API key into the
// row's record (ErrOneClickInfo when the record does not decode). Only those
// columns change, in one step, so a write of the worker is never lost.
// A missing row is the storage layer's ErrRowNotFound.
base::Status ResubmitOneClickApply(int64_t id, int64_t issue_status, const std::string& issue_msg,
                                   std::optional<int64_t> api_key_id);

}  // namespace tlcore
