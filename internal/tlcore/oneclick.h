// The hand-over of new one-click applications from CSR creation to the
// one-click worker: the application record and the queue of new tasks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/fixed.h"
#include "model/schema.h"
#include "pkg/base/queue.h"
#include "pkg/base/result.h"

namespace tlcore {

// The one-click application record, stored as JSON in csrs.one_click_apply_info.
struct OneClickApplyInfo {
  int64_t APIKeyID = 0;  // stored DNS or cloud API key; 0: the user places the records
  std::optional<model::AuthData> AuthData;  // null when absent
  std::string DirURL;                       // base URL of the one-click service
  int64_t RetryCount = 0;
  // Published record id to its domain; null until records are published.
  std::optional<std::map<std::string, std::string>> DNSRecordIDs;
};
// "api_key_id", "auth_data", "dir_url", "retry_count", "dns_record_ids"
// (the map's keys sorted).
void to_json(nlohmann::ordered_json& j, const OneClickApplyInfo& info);

// The record in a stored JSON text. Keys other than the five are ignored,
// missing ones keep their zero value; a text that is not a JSON object (or
// null) or a key of the wrong type is an error.
base::Result<OneClickApplyInfo> ParseOneClickApplyInfo(std::string_view json);

// One queued new application.
struct oneClickApplyCSR {
  int32_t TempID = 0;                // the temporary id handed to the user interface
  std::shared_ptr<model::CSR> CSR;   // not yet stored; also held by the core's temporary table
  OneClickApplyInfo Info;
  uint64_t Keystore = 0;             // KeystoreGeneration() when it was queued
};

inline constexpr std::size_t kOneClickApplyQueueSize = 128;

// The queue of new one-click tasks: a send waits while 128 are queued. It is
// never closed while the process runs.
base::Queue<oneClickApplyCSR>& oneClickApplyChan();

}  // namespace tlcore
