// The cloud DNS adapters: place and remove one validation record at
// Alibaba Cloud DNS, Tencent Cloud CNS or Huawei Cloud DNS with the
// decrypted credentials of a stored API key (a missing field reads as
// empty text). They hold no state: every call builds its clients afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/sdk/qcloud/qcloud.h"
#include "pkg/third/dnsprovider/dns_model/dns_model.h"

namespace helper {

using Credentials = std::map<std::string, std::string>;

// Alibaba Cloud: the Domain service (QueryDomainList) and DNS
// (AddDomainRecord, DeleteDomainRecord).
base::Result<bool> CheckAliyunDomainExist(const Credentials& creds, std::string_view name);  // true: missing
base::Result<std::string> AddAliyunRecord(const Credentials& creds, const dns_model::PushToCloudParams& params);
base::Status DelAliyunRecord(const Credentials& creds, std::string_view record_id);

// Tencent Cloud CNS.
base::Result<bool> CheckQCloudDomainExist(const Credentials& creds, std::string_view name);  // true: missing
base::Result<std::string> AddQCloudRecord(const Credentials& creds, const dns_model::PushToCloudParams& params);
base::Status DelQCloudRecord(const Credentials& creds, std::string_view record_id, std::string_view domain);
base::Result<std::vector<qcloud::Record>> GetQCloudRecordList(const Credentials& creds, std::string_view domain);
bool CheckQCloudRecordExist(const std::vector<qcloud::Record>& records, int64_t record_id);

// Huawei Cloud DNS: a TXT value is placed in double quotes.
base::Status AddHuaweiCloudRecord(const Credentials& creds, const dns_model::PushToCloudParams& params);
base::Status DelHuaweiCloudRecord(const Credentials& creds, std::string_view fqdn, std::string_view value);

// A record id as the decimal integer the CNS API takes: text that is not a
// number gives 0.
int64_t QCloudRecordID(std::string_view record_id);

}  // namespace helper
