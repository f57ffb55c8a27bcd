/*
 * Places and removes DNS validation records at Alibaba Cloud, Tencent Cloud and Huawei Cloud, with
 * credentials looked up by field name. Adding at Alibaba Cloud or Tencent Cloud first asks whether
 * the registrable domain is listed for the account and fails with a fixed message when it is not;
 * only then is the record created and its id returned as text. Known service error codes become
 * fixed messages, while other errors pass through. Tencent Cloud record ids go back to the API as
 * decimal integers, and Huawei Cloud changes go through hweiyun::FixRecordToHweiyun, with TXT
 * values in double quotes.
 */
#include "pkg/helper/cloud_dns.h"

#include <charconv>

#include "config/config.h"
#include "pkg/base/log.h"
#include "pkg/helper/aliyun.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/publicsuffix.h"
#include "pkg/helper/sdk/hweiyun/hweiyun.h"

namespace helper {
namespace {

using nlohmann::json;

// A missing key gives empty text, so the request is still sent.
std::string Field(const Credentials& creds, const char* key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string() : it->second;
}

// Matches a substring of the message text.
bool Contains(const base::Error& e, std::string_view part) { return e.message().find(part) != std::string::npos; }

constexpr char kAliyunNoRAM[] = "您没有管理云解析(DNS)的权限，请前往阿里云设置";

// Builds a new client for each call, so nothing is kept between calls.
qcloud::Client QCloud(const Credentials& creds) {
  return qcloud::Client(Field(creds, "SecretId"), Field(creds, "SecretKey"));
}

}  // namespace

base::Result<bool> CheckAliyunDomainExist(const Credentials& creds, std::string_view name) {
  // The name is reduced with RegistrableDomain first; a failure there is returned before any
  // request is sent.
  TL_ASSIGN_OR_RETURN(std::string domain, RegistrableDomain(name));
  auto answer = AliyunCall(config::AliyunDomainURL(), Field(creds, "AccessKeyId"), Field(creds, "AccessKeySecret"),
                           "QueryDomainList", "2018-01-29",
                           {{"DomainName", domain}, {"PageSize", "999"}, {"PageNum", "1"}});
  if (!answer) {
    if (Contains(answer.error(), "InvalidAccessKeyId")) return base::Fail("您输入的阿里云API秘钥有误，请检查");
    if (Contains(answer.error(), "Forbidden.RAM")) return base::Fail(kAliyunNoRAM);
    return base::Fail(answer.error());
  }
  // A missing Data object, a missing Domain array or an empty one all mean the domain is absent
  // (true). A member of the wrong type fails and is wrapped as an unexpected answer.
  auto missing = [&]() -> base::Result<bool> {
    TL_ASSIGN_OR_RETURN(const json* data, GetObject(*answer, "Data"));
    if (data == nullptr) return true;
    TL_ASSIGN_OR_RETURN(const json* domains, GetArray(*data, "Domain"));
    return domains == nullptr || domains->empty();
  }();
  if (!missing) return base::Fail(AliyunUnexpected(missing.error()));
  return *missing;
}

base::Result<std::string> AddAliyunRecord(const Credentials& creds, const dns_model::PushToCloudParams& params) {
  // The presence check uses params.Domain and costs one extra request before the record is added.
  TL_ASSIGN_OR_RETURN(bool missing, CheckAliyunDomainExist(creds, params.Domain));
  if (missing) return base::Fail("您的域名不在阿里云平台，请确认");
  auto answer = AliyunCall(config::AliyunDNSURL(), Field(creds, "AccessKeyId"), Field(creds, "AccessKeySecret"),
                           "AddDomainRecord", "2015-01-09",
                           {{"DomainName", params.Domain},
                            {"RR", params.SubDomain},
                            {"Type", params.RecordType},
                            {"Value", params.Value}});
  if (!answer) {
    if (Contains(answer.error(), "Forbidden.RAM")) return base::Fail(kAliyunNoRAM);
    return base::Fail(answer.error());
  }
  auto id = GetString(*answer, "RecordId");
  if (!id) return base::Fail(AliyunUnexpected(id.error()));
  // Empty text counts as no id, so the caller never gets an empty record id back.
  if (id->empty()) return base::Fail(AliyunUnexpected(base::Error("the answer holds no RecordId")));
  return *id;
}

base::Status DelAliyunRecord(const Credentials& creds, std::string_view record_id) {
  auto answer = AliyunCall(config::AliyunDNSURL(), Field(creds, "AccessKeyId"), Field(creds, "AccessKeySecret"),
                           "DeleteDomainRecord", "2015-01-09", {{"RecordId", std::string(record_id)}});
  // Only success or the error is reported; the answer body is not read.
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<bool> CheckQCloudDomainExist(const Credentials& creds, std::string_view name) {
  // The domain list is fetched before the name is reduced, so a credential error is reported even
  // when the name would also fail RegistrableDomain.
  auto domains = QCloud(creds).DomainList();
  if (!domains) {
    if (Contains(domains.error(), "SecretidNotExit")) return base::Fail("您输入的腾讯云API秘钥有误，请检查");
    if (Contains(domains.error(), "ResourceOpFailed")) return base::Fail("腾讯云内部服务错误，请稍后重试");
    return base::Fail(domains.error());
  }
  TL_ASSIGN_OR_RETURN(std::string domain, RegistrableDomain(name));
  for (const qcloud::Domain& d : *domains) {
    // Compares names exactly, including case. Returning true means no listed domain matched.
    if (d.Name == domain) return false;
  }
  return true;
}

base::Result<std::string> AddQCloudRecord(const Credentials& creds, const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(bool missing, CheckQCloudDomainExist(creds, params.Domain));
  if (missing) return base::Fail("您的域名不在腾讯云平台，请确认");
  // recordLine is always the fixed default-line value.
  auto answer = QCloud(creds).request("RecordCreate", {{"domain", params.Domain},
                                                       {"subDomain", params.SubDomain},
                                                       {"recordType", params.RecordType},
                                                       {"recordLine", "默认"},
                                                       {"value", params.Value}});
  if (!answer) {
    // An existing record maps to the same fixed message the Alibaba Cloud certificate upload gives
    // for a duplicate.
    if (Contains(answer.error(), "RecordCreate.RecordExist")) return base::Fail("该域名已有证书正在验证，请等待颁发后重试");
    return base::Fail(answer.error());
  }
  // data.record.id: a decimal number inside a JSON string.
  auto id = [&]() -> base::Result<int64_t> {
    // Each of the three levels (data, record, id) is matched in any letter case.
    const json* data = Member(*answer, "data", NameMatch::kAnyCase);
    const json* record = data != nullptr ? Member(*data, "record", NameMatch::kAnyCase) : nullptr;
    // An absent id is reported with its own text instead of through GetQuotedInt.
    if (record == nullptr || Member(*record, "id", NameMatch::kAnyCase) == nullptr) {
      return base::Fail("the answer holds no record id");
    }
    // The id must be a JSON string of decimal digits; it is re-rendered on return, so "123" gives
    // "123".
    return GetQuotedInt(*record, "id", NameMatch::kAnyCase);
  }();
  if (!id) return base::Fail("读取响应错误: " + UnexpectedAnswer(200, id.error()).message());
  return std::to_string(*id);
}

int64_t QCloudRecordID(std::string_view record_id) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(record_id.data(), record_id.data() + record_id.size(), value);
  // Partial parses and overflow both give 0. For example, "123" gives 123, while "12a", "" and a
  // value past int64 give 0. A leading '-' is parsed, so "-5" gives -5.
  if (ec != std::errc() || end != record_id.data() + record_id.size()) return 0;
  return value;
}

base::Status DelQCloudRecord(const Credentials& creds, std::string_view record_id, std::string_view domain) {
  auto answer = QCloud(creds).request(
      "RecordDelete", {{"domain", std::string(domain)}, {"recordId", std::to_string(QCloudRecordID(record_id))}});
  if (!answer) return base::Fail(answer.error());
  return {};
}

base::Result<std::vector<qcloud::Record>> GetQCloudRecordList(const Credentials& creds, std::string_view domain) {
  return QCloud(creds).RecordList(domain);
}

// A linear scan that logs each pair compared at debug level; an empty list gives false.
bool CheckQCloudRecordExist(const std::vector<qcloud::Record>& records, int64_t record_id) {
  for (const qcloud::Record& r : records) {
    base::log::Debug("对比新recordID:{},云平台recordID：{}", record_id, r.Id);
    if (r.Id == record_id) return true;
  }
  return false;
}

base::Status AddHuaweiCloudRecord(const Credentials& creds, const dns_model::PushToCloudParams& params) {
  // Only TXT values are quoted, so abc is sent wrapped in double quotes; values of other types
  // pass as given.
  std::string value = params.RecordType == "TXT" ? "\"" + params.Value + "\"" : params.Value;
  base::log::Debug("华为云解析记录值: {}", value);
  // The FQDN comes from SubDomainHuawei. Apart from the value, the only argument that differs from
  // DelHuaweiCloudRecord is the flag, false here and true there.
  return hweiyun::FixRecordToHweiyun(Field(creds, "AccessKeyId"), Field(creds, "SecretAccessKey"),
                                     params.SubDomainHuawei, params.RecordType, false, value);
}

base::Status DelHuaweiCloudRecord(const Credentials& creds, std::string_view fqdn, std::string_view value) {
  // Delete always quotes the value and always targets a TXT record, matching what
  // AddHuaweiCloudRecord sends for TXT.
  std::string quoted = "\"" + std::string(value) + "\"";
  base::log::Debug("华为云解析记录值: {}", quoted);
  return hweiyun::FixRecordToHweiyun(Field(creds, "AccessKeyId"), Field(creds, "SecretAccessKey"), fqdn, "TXT",
                                     true, quoted);
}

}  // namespace helper
