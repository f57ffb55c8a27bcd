#include "pkg/helper/cloud_cert.h"

#include <charconv>

#include "config/config.h"
#include "pkg/base/log.h"
#include "pkg/helper/aliyun.h"
#include "pkg/helper/sdk/qcloud/tc3.h"

namespace helper {
namespace {

using nlohmann::json;

constexpr std::chrono::milliseconds kQCloudSSLTimeout{60'000};
constexpr char kAliyunNoRAM[] = "您没有管理云解析(DNS)的权限，请前往阿里云设置";
constexpr char kAliyunDuplicate[] = "该域名已有证书正在验证，请等待颁发后重试";

std::string Field(const Credentials& creds, const char* key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string() : it->second;
}

bool Contains(const base::Error& e, std::string_view part) { return e.message().find(part) != std::string::npos; }

// An integer field given as a JSON number or as a decimal text; 0 otherwise.
int64_t Int(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return 0;
  const json& v = obj[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    int64_t out = 0;
    std::from_chars(s.data(), s.data() + s.size(), out);
    return out;
  }
  return 0;
}

std::string Text(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return {};
  const json& v = obj[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  return {};
}

bool Bool(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return false;
  const json& v = obj[key];
  return v.is_boolean() ? v.get<bool>() : (v.is_string() && v.get<std::string>() == "true");
}

}  // namespace

base::Result<std::string> AddCertToAliyun(const Credentials& creds, const dns_model::PushToCloudParams& params) {
  auto answer = AliyunPostForm(config::AliyunCASURL(), Field(creds, "AccessKeyId"), Field(creds, "AccessKeySecret"),
                               "CreateUserCertificate", kAliyunCASVersion,
                               {{"Name", params.RecordType}, {"Cert", params.SubDomainHuawei}, {"Key", params.Domain}});
  if (!answer) {
    if (Contains(answer.error(), "Forbidden.RAM")) return base::Fail(kAliyunNoRAM);
    if (Contains(answer.error(), "DomainRecordDuplicate")) return base::Fail(kAliyunDuplicate);
    return base::Fail(answer.error());
  }
  if (!answer->contains("CertId")) return base::Fail("aliyun: the answer holds no CertId");
  return std::to_string(Int(*answer, "CertId"));
}

base::Result<std::string> AddCertToQCloud(const Credentials& creds, const dns_model::PushToCloudParams& params) {
  qcloud::TC3Call call;
  call.endpoint = config::QCloudSSLURL();
  call.service = "ssl";
  call.version = kQCloudSSLVersion;
  call.action = "UploadCertificate";
  call.language = "zh-CN";
  call.timeout = kQCloudSSLTimeout;
  auto answer = qcloud::CallTC3(call, Field(creds, "SecretId"), Field(creds, "SecretKey"),
                                json{{"CertificatePublicKey", params.SubDomainHuawei},
                                     {"CertificatePrivateKey", params.Domain}});
  if (!answer) {
    if (base::Is(answer.error(), qcloud::ErrTC3API)) {
      base::log::Error("An API error has returned tencent err: {}", answer.error().message());
    } else {
      base::log::Error("An API error has returned other err: {}", answer.error().message());
    }
    return base::Fail(answer.error());
  }
  return Text(*answer, "CertificateId");
}

base::Result<AliyunCertPage> GetCertListFromAliyun(const Credentials& creds, int64_t page, int64_t size) {
  TL_ASSIGN_OR_RETURN(json answer, AliyunCall(config::AliyunCASURL(), Field(creds, "AccessKeyId"),
                                              Field(creds, "AccessKeySecret"), "DescribeUserCertificateList",
                                              kAliyunCASVersion,
                                              {{"CurrentPage", std::to_string(page)},
                                               {"ShowSize", std::to_string(size)}}));
  AliyunCertPage out;
  out.total = Int(answer, "TotalCount");
  if (answer.contains("CertificateList") && answer["CertificateList"].is_array()) {
    for (const json& c : answer["CertificateList"]) {
      out.certs.push_back({Int(c, "Id"), Text(c, "Name"), Text(c, "StartDate"), Text(c, "EndDate"),
                           Bool(c, "Expired"), Text(c, "Common"), Bool(c, "BuyInAliyun"), Text(c, "OrgName"),
                           Text(c, "Sans")});
    }
  }
  return out;
}

base::Result<AliyunCertDetail> GetCertDetailFromAliyun(const Credentials& creds, int64_t cert_id) {
  TL_ASSIGN_OR_RETURN(json answer,
                      AliyunCall(config::AliyunCASURL(), Field(creds, "AccessKeyId"), Field(creds, "AccessKeySecret"),
                                 "DescribeUserCertificateDetail", kAliyunCASVersion,
                                 {{"CertId", std::to_string(cert_id)}}));
  return AliyunCertDetail{Text(answer, "Key"), Text(answer, "Cert")};
}

}  // namespace helper
