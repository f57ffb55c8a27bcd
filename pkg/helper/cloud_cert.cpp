/*
 * Uploads a certificate chain and key to Alibaba Cloud's certificate service or to Tencent Cloud
 * SSL, and reads one page of an Alibaba Cloud account's certificates or the key and chain of one
 * certificate. Credentials are looked up by field name. Each call goes out through AliyunPostForm,
 * AliyunCall or qcloud::CallTC3, and its answer is read with the JSON getters. Transport and
 * service errors are passed on, except that a few Alibaba Cloud error codes are swapped for fixed
 * messages. Answers that do not parse are wrapped as unexpected answers.
 */
#include "pkg/helper/cloud_cert.h"

#include "config/config.h"
#include "pkg/base/log.h"
#include "pkg/helper/aliyun.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/sdk/qcloud/tc3.h"

namespace helper {
namespace {

using nlohmann::json;

// A Tencent Cloud SSL upload is given one minute.
constexpr std::chrono::milliseconds kQCloudSSLTimeout{60'000};
constexpr char kAliyunNoRAM[] = "您没有管理云解析(DNS)的权限，请前往阿里云设置";
constexpr char kAliyunDuplicate[] = "该域名已有证书正在验证，请等待颁发后重试";

// A missing key gives empty text, so a credential map without the field still sends a request
// instead of failing here.
std::string Field(const Credentials& creds, const char* key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string() : it->second;
}

// Matches a substring of the message text, so an error code found anywhere in the message counts.
bool Contains(const base::Error& e, std::string_view part) { return e.message().find(part) != std::string::npos; }

// An integer given as a JSON integer or as a decimal text; 0 when absent.
base::Result<int64_t> Integer(const json& obj, const char* key) {
  // Only a string value goes to the quoted reader, so "42" and 42 both give 42. A missing member
  // or any other type goes to GetInt.
  const json* v = Member(obj, key);
  if (v != nullptr && v->is_string()) return GetQuotedInt(obj, key);
  return GetInt(obj, key);
}

// Reads one element of "CertificateList"; a non-object fails with the member named, and the first
// field that fails stops the read. Id goes through Integer, so a quoted id such as "42" is
// accepted, while Expired must be a JSON bool.
base::Result<AliyunUserCert> ReadUserCert(const json& c) {
  if (!c.is_object()) return base::Fail("json: member \"CertificateList\" holds a value that is not an object");
  AliyunUserCert u;
  TL_ASSIGN_OR_RETURN(u.Id, Integer(c, "Id"));
  TL_ASSIGN_OR_RETURN(u.Name, GetString(c, "Name"));
  TL_ASSIGN_OR_RETURN(u.StartDate, GetString(c, "StartDate"));
  TL_ASSIGN_OR_RETURN(u.EndDate, GetString(c, "EndDate"));
  TL_ASSIGN_OR_RETURN(u.Expired, GetBool(c, "Expired"));
  TL_ASSIGN_OR_RETURN(u.Common, GetString(c, "Common"));
  TL_ASSIGN_OR_RETURN(u.BuyInAliyun, GetBool(c, "BuyInAliyun"));
  TL_ASSIGN_OR_RETURN(u.OrgName, GetString(c, "OrgName"));
  TL_ASSIGN_OR_RETURN(u.Sans, GetString(c, "Sans"));
  return u;
}

}  // namespace

// Sends RecordType as the certificate name, SubDomainHuawei as the chain and Domain as the key.
base::Result<std::string> AddCertToAliyun(const Credentials& creds, const dns_model::PushToCloudParams& params) {
  auto answer = AliyunPostForm(config::AliyunCASURL(), Field(creds, "AccessKeyId"), Field(creds, "AccessKeySecret"),
                               "CreateUserCertificate", kAliyunCASVersion,
                               {{"Name", params.RecordType}, {"Cert", params.SubDomainHuawei}, {"Key", params.Domain}});
  if (!answer) {
    // Only these two codes become fixed messages for the user; any other failure is returned as it
    // came.
    if (Contains(answer.error(), "Forbidden.RAM")) return base::Fail(kAliyunNoRAM);
    if (Contains(answer.error(), "DomainRecordDuplicate")) return base::Fail(kAliyunDuplicate);
    return base::Fail(answer.error());
  }
  // This check runs before Integer, which gives 0 for an absent member. Without it, an answer with
  // no CertId would yield the id "0".
  if (Member(*answer, "CertId") == nullptr) return base::Fail(AliyunUnexpected(base::Error("the answer holds no CertId")));
  auto id = Integer(*answer, "CertId");
  if (!id) return base::Fail(AliyunUnexpected(id.error()));
  // The id goes back as decimal text, so {"CertId":77} gives "77", while {"CertId":"12 "} fails in
  // Integer.
  return std::to_string(*id);
}

base::Result<std::string> AddCertToQCloud(const Credentials& creds, const dns_model::PushToCloudParams& params) {
  // Each call fills a fresh TC3 request for service "ssl" and action UploadCertificate, with
  // answers in zh-CN.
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
    // Both branches only log, telling an API error reported by the service apart from any other
    // failure; the error itself is returned unchanged.
    if (base::Is(answer.error(), qcloud::ErrTC3API)) {
      base::log::Error("An API error has returned tencent err: {}", answer.error().message());
    } else {
      base::log::Error("An API error has returned other err: {}", answer.error().message());
    }
    return base::Fail(answer.error());
  }
  // GetIdText accepts a string or an integer, so {"CertificateId":7} gives "7"; an array fails and
  // the message gets the "tencentcloud: " prefix.
  auto id = GetIdText(*answer, "CertificateId");
  if (!id) return base::Fail("tencentcloud: " + UnexpectedAnswer(200, id.error()).message());
  return *id;
}

base::Result<AliyunCertPage> GetCertListFromAliyun(const Credentials& creds, int64_t page, int64_t size) {
  TL_ASSIGN_OR_RETURN(json answer, AliyunCall(config::AliyunCASURL(), Field(creds, "AccessKeyId"),
                                              Field(creds, "AccessKeySecret"), "DescribeUserCertificateList",
                                              kAliyunCASVersion,
                                              {{"CurrentPage", std::to_string(page)},
                                               {"ShowSize", std::to_string(size)}}));
  AliyunCertPage out;
  // Gathering every parse step in one lambda lets a single AliyunUnexpected wrap any of them,
  // while a failed call above is returned without that wrapping.
  auto read = [&]() -> base::Status {
    // total is the service's count, not the size of this page: an answer with TotalCount 3 and one
    // entry gives total 3.
    TL_ASSIGN_OR_RETURN(out.total, Integer(answer, "TotalCount"));
    TL_ASSIGN_OR_RETURN(const json* list, GetArray(answer, "CertificateList"));
    // An absent list gives a page with no certificates and the total already set.
    if (list == nullptr) return {};
    for (const json& c : *list) {
      // The first element that fails stops the read and the whole page fails; no partial page is
      // returned.
      TL_ASSIGN_OR_RETURN(AliyunUserCert cert, ReadUserCert(c));
      out.certs.push_back(std::move(cert));
    }
    return {};
  };
  if (auto st = read(); !st) return base::Fail(AliyunUnexpected(st.error()));
  return out;
}

base::Result<AliyunCertDetail> GetCertDetailFromAliyun(const Credentials& creds, int64_t cert_id) {
  TL_ASSIGN_OR_RETURN(json answer,
                      AliyunCall(config::AliyunCASURL(), Field(creds, "AccessKeyId"), Field(creds, "AccessKeySecret"),
                                 "DescribeUserCertificateDetail", kAliyunCASVersion,
                                 {{"CertId", std::to_string(cert_id)}}));
  AliyunCertDetail out;
  // Key and Cert are read the same way as the list, so any type or encoding error is wrapped once
  // as an unexpected answer.
  auto read = [&]() -> base::Status {
    TL_ASSIGN_OR_RETURN(out.key, GetString(answer, "Key"));
    TL_ASSIGN_OR_RETURN(out.cert, GetString(answer, "Cert"));
    return {};
  };
  if (auto st = read(); !st) return base::Fail(AliyunUnexpected(st.error()));
  return out;
}

}  // namespace helper
