// The single entry that places and removes a DNS validation record with a
// stored API key: the key's platform id picks the cloud adapter or the DNS
// provider. Every call reads the key afresh and holds no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tlcore/credential.h"
#include "pkg/base/result.h"
#include "pkg/third/dnsprovider/dns_model/dns_model.h"

namespace tlcore {

// Places the record with the API key params.KeyId; the record id is the
// platform's id of the new record, or empty text when the platform gives
// none (Huawei Cloud, GoDaddy).
base::Result<std::string> AddRecordToCloud(const dns_model::PushToCloudParams& params);

// Removes a record placed before: (record id, registrable domain), or for a
// record placed without an id (record value, fully qualified name).
base::Status DelCloudRecord(int64_t api_key_id, std::string_view record_id, std::string_view domain);

// The same with an API key read before (the one-click worker reads it while
// it knows which keystore is open, then calls out without holding it).
base::Result<std::string> AddRecordWithKey(const APIKey& key, const dns_model::PushToCloudParams& params);
base::Status DelRecordWithKey(const APIKey& key, std::string_view record_id, std::string_view domain);

}  // namespace tlcore
