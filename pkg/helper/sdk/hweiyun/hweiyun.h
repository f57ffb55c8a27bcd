// A small client of the Huawei Cloud DNS API (version 2): adds a value to,
// or removes a value from, the record set of one name. Every request is
// signed afresh (core::Signer) and bounded by a 5-second time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace hweiyun {

inline constexpr std::chrono::milliseconds kTimeout{5'000};
inline constexpr int kRecordTTL = 300;

struct ZoneInfo {
  std::string id, name;  // name with a trailing "."
  int64_t record_num = 0;
};

struct RecordInfo {
  std::string id, name, type;  // name fully qualified with a trailing "."
  std::vector<std::string> records;
};

struct ClientResponse {
  long status = 0;
  std::string body;
};

// One signed request to the DNS endpoint (config::HuaweiDNSURL() + path).
base::Result<ClientResponse> NewClientRequest(std::string_view method, std::string_view url, std::string_view ak,
                                              std::string_view sk, std::string_view body);

// The error texts of error bodies: format is filled with error_code and
// error_msg (Get404ErrResp) or code and message (Get01ErrResp); a body that
// does not decode gives the decoder's error.
base::Error Get404ErrResp(std::string_view body, std::string_view format);
base::Error Get01ErrResp(std::string_view body, std::string_view format);

base::Result<std::vector<ZoneInfo>> GetHweiyunZoneList(std::string_view ak, std::string_view sk);
base::Result<std::string> GetZoneID(std::string_view ak, std::string_view sk, std::string_view name);
// The record sets of a name and type: the total count and the listed sets.
base::Result<std::pair<int64_t, std::vector<RecordInfo>>> GetHweiyunRecordList(std::string_view ak,
                                                                               std::string_view sk,
                                                                               std::string_view name,
                                                                               std::string_view type = "TXT");
base::Status AddRecordToHweiyun(std::string_view ak, std::string_view sk, std::string_view name,
                                std::string_view type, std::string_view value, std::string zone_id);
base::Status FixRecordSetofHweiyun(std::string_view ak, std::string_view sk, std::string_view zone_id,
                                   std::string_view recordset_id, std::string_view name,
                                   std::string_view description, std::string_view type, int ttl,
                                   const std::vector<std::string>& records);
base::Status DeleteRecordsetofHweiyun(std::string_view zone_id, std::string_view recordset_id, std::string_view ak,
                                      std::string_view sk);

// The record set of name (without trailing ".") and type among those
// listed: the one whose name is name + "." and whose type is type. Nothing
// when none matches. A listing that reports sets but lists none is an error.
base::Result<std::optional<RecordInfo>> PickRecordSet(int64_t total_count, const std::vector<RecordInfo>& sets,
                                                      std::string_view name, std::string_view type);

// Adds value to (remove false) or removes it from (remove true) the record
// set of the fully qualified name (without trailing ".") and type.
base::Status FixRecordToHweiyun(std::string_view ak, std::string_view sk, std::string_view name,
                                std::string_view type, bool remove, std::string_view value);

}  // namespace hweiyun
