// The cloud certificate services: upload a stored chain with its key to the
// certificate service of the cloud an API key belongs to, and list and
// import the certificates of an Alibaba Cloud account. Each operation
// dispatches by the API key's platform and runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"
#include "pkg/third/dnsprovider/dns_model/dns_model.h"

namespace tlcore {

// One certificate of an Alibaba Cloud account.
struct CertificateOfaliyun {
  int64_t ID = 0;
  std::string Name, StartDate, EndDate;
  bool Expired = false;
  std::string Common;
  bool BuyInAliyun = false;
  std::string OrgName, Sans;
};
void to_json(nlohmann::ordered_json& j, const CertificateOfaliyun& c);

// One page of an Alibaba Cloud account's certificates; "cert_list" is null
// when the page is empty.
struct CertificateListOfaliyun {
  int64_t TotalCount = 0;
  std::vector<CertificateOfaliyun> CertList;
};
void to_json(nlohmann::ordered_json& j, const CertificateListOfaliyun& l);

// Uploads params.SubDomainHuawei (the chain PEM) with params.Domain (the key
// PEM) under the name params.RecordType through the API key params.KeyId;
// the cloud's certificate id. Platforms other than "aliyun" and "qcloud"
// fail with the localised "暂不支持该平台" and send nothing.
base::Result<std::string> PushCertToCloud(const dns_model::PushToCloudParams& params);

// One page of the account's certificates; other platforms give no rows.
base::Result<CertificateListOfaliyun> GetCertListFromCloud(int64_t api_key_id, int64_t page, int64_t page_size);

// Fetches one certificate with its key and stores both; the notes name what
// was stored already. Other platforms import nothing.
base::Result<std::vector<std::string>> ImportCloudCert(int64_t api_key_id, int64_t cloud_cert_id);

}  // namespace tlcore
