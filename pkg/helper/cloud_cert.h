// The cloud certificate adapters: upload a certificate chain with its key to
// the Alibaba Cloud certificate service or to Tencent Cloud SSL, and list and
// fetch the certificates of an Alibaba Cloud account, with the decrypted
// credentials of a stored API key (a missing field reads as empty text).
// Every call builds its request afresh and is bounded by its own time-out.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/cloud_dns.h"
#include "pkg/third/dnsprovider/dns_model/dns_model.h"

namespace helper {

inline constexpr char kAliyunCASVersion[] = "2018-07-13";
inline constexpr char kQCloudSSLVersion[] = "2019-12-05";

// One certificate record of an Alibaba Cloud account, as the service gives it.
struct AliyunUserCert {
  int64_t Id = 0;
  std::string Name, StartDate, EndDate;
  bool Expired = false;
  std::string Common;
  bool BuyInAliyun = false;
  std::string OrgName, Sans;
};

struct AliyunCertPage {
  std::vector<AliyunUserCert> certs;
  int64_t total = 0;
};

struct AliyunCertDetail {
  std::string key;   // private key PEM
  std::string cert;  // certificate chain PEM
};

// An upload reads params.RecordType (the name in the cloud), SubDomainHuawei
// (the chain PEM) and Domain (the key PEM).
// "CreateUserCertificate": the returned certificate id in decimal.
base::Result<std::string> AddCertToAliyun(const Credentials& creds, const dns_model::PushToCloudParams& params);
// "UploadCertificate": the returned "CertificateId".
base::Result<std::string> AddCertToQCloud(const Credentials& creds, const dns_model::PushToCloudParams& params);
// "DescribeUserCertificateList" for one page.
base::Result<AliyunCertPage> GetCertListFromAliyun(const Credentials& creds, int64_t page, int64_t size);
// "DescribeUserCertificateDetail" for one certificate.
base::Result<AliyunCertDetail> GetCertDetailFromAliyun(const Credentials& creds, int64_t cert_id);

}  // namespace helper
