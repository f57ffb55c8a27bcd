/*
 * Routes the placing and removing of DNS validation records to the adapter for an API key's
 * platform. AddRecordToCloud and DelCloudRecord read the key with GetApiKey and hand it to the
 * WithKey variants, which hold the dispatch. Three cloud platforms have dedicated helper calls;
 * four more go through a DNS challenge provider built by name from the key's fields. Any other
 * platform fails with the UnsupportCloud text, and no state is kept between calls.
 */
#include "internal/tlcore/cloud_record.h"

#include "codes/codes.h"
#include "internal/tlcore/credential.h"
#include "pkg/helper/cloud_dns.h"
#include "pkg/third/dnsprovider/provider.h"

namespace tlcore {
namespace {

// The platforms served by the generic dnsprovider factory; a platform must be listed here to reach
// NewDNSChallengeProviderByName.
bool IsProvider(std::string_view platform) {
  return platform == "dnscom" || platform == "dnspod" || platform == "godaddy" || platform == "cloudflare";
}

}  // namespace

base::Result<std::string> AddRecordToCloud(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(APIKey key, GetApiKey(params.KeyId));
  return AddRecordWithKey(key, params);
}

base::Result<std::string> AddRecordWithKey(const APIKey& key, const dns_model::PushToCloudParams& params) {
  if (key.platform == "aliyun") return helper::AddAliyunRecord(key.fields, params);
  if (key.platform == "qcloud") return helper::AddQCloudRecord(key.fields, params);
  if (key.platform == "huaweicloud") {
    // The Huawei adapter yields no record id, so success returns empty text.
    TL_RETURN_IF_ERROR(helper::AddHuaweiCloudRecord(key.fields, params));
    return std::string();
  }
  if (IsProvider(key.platform)) {
    // A new provider is built on every call, and a construction error is returned unchanged.
    TL_ASSIGN_OR_RETURN(auto provider, dnsprovider::NewDNSChallengeProviderByName(key.platform, key.fields));
    return provider->AddRecord(params);
  }
  return base::Fail(codes::UnsupportCloud.String());
}

base::Status DelCloudRecord(int64_t api_key_id, std::string_view record_id, std::string_view domain) {
  TL_ASSIGN_OR_RETURN(APIKey key, GetApiKey(api_key_id));
  return DelRecordWithKey(key, record_id, domain);
}

base::Status DelRecordWithKey(const APIKey& key, std::string_view record_id, std::string_view domain) {
  if (key.platform == "aliyun") return helper::DelAliyunRecord(key.fields, record_id);
  if (key.platform == "qcloud") return helper::DelQCloudRecord(key.fields, record_id, domain);
  // The Huawei helper takes the domain before the record id, the reverse of the qcloud helper's
  // argument order.
  if (key.platform == "huaweicloud") return helper::DelHuaweiCloudRecord(key.fields, domain, record_id);
  if (IsProvider(key.platform)) {
    TL_ASSIGN_OR_RETURN(auto provider, dnsprovider::NewDNSChallengeProviderByName(key.platform, key.fields));
    return provider->DeleteRecord(record_id, domain);
  }
  // An unknown platform fails here without any request being made to a service.
  return base::Fail(codes::UnsupportCloud.String());
}

}  // namespace tlcore
