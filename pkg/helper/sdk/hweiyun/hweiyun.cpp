/*
 * Manages DNS record sets through a signed REST API at the configured endpoint. Every call goes
 * through NewClientRequest, which signs and sends the request, and then judges the status. 200 or
 * 202 means success and the JSON body is read. Other statuses become errors built from one of two
 * error-body shapes. FixRecordToHweiyun ties the rest together. It finds the zone from the name's
 * registrable domain and lists the record sets for the name and type. It then creates a set,
 * appends a value, removes a value, or deletes a set that removal would leave empty.
 */
#include "pkg/helper/sdk/hweiyun/hweiyun.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/base/log.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/publicsuffix.h"
#include "pkg/helper/sdk/hweiyun/core/signer.h"
#include "pkg/helper/sign_util.h"

namespace hweiyun {
namespace {

using nlohmann::json;

// Read on each call rather than cached here.
std::string Endpoint() { return config::HuaweiDNSURL(); }

base::Result<json> Decode(std::string_view body) { return helper::ParseAnswer(body); }

// A member of an error body, which may be of any type, as text.
std::string Text(const json& j, const char* key) {
  // A missing member yields an empty string, so a partial error body still formats.
  const json* v = helper::Member(j, key);
  return v != nullptr ? helper::Brief(*v) : std::string();
}

// A recordset that is not an object, or whose id, name, type or records cannot be read, fails the
// whole list read.
base::Result<RecordInfo> ReadRecordInfo(const json& j) {
  if (!j.is_object()) return base::Fail("json: member \"recordsets\" holds a value that is not an object");
  RecordInfo r;
  TL_ASSIGN_OR_RETURN(r.id, helper::GetString(j, "id"));
  TL_ASSIGN_OR_RETURN(r.name, helper::GetString(j, "name"));
  TL_ASSIGN_OR_RETURN(r.type, helper::GetString(j, "type"));
  TL_ASSIGN_OR_RETURN(r.records, helper::GetStrings(j, "records"));
  return r;
}

// The body of a create or update: "name" and "type" left out when empty.
std::string RecordParam(std::string_view name, std::string_view description, std::string_view type, int ttl,
                        const std::vector<std::string>& records) {
  // ordered_json keeps insertion order, so the body reads name, description, type, ttl, records;
  // for example, empty name and type with ttl 300 give
  // {"description":"","ttl":300,"records":[...]}.
  nlohmann::ordered_json j;
  if (!name.empty()) j["name"] = name;
  j["description"] = description;
  if (!type.empty()) j["type"] = type;
  j["ttl"] = ttl;
  j["records"] = records;
  return j.dump();
}

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  // Example: {"a","b"} gives "[a b]" and an empty vector gives "[]".
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

}  // namespace

base::Result<ClientResponse> NewClientRequest(std::string_view method, std::string_view url, std::string_view ak,
                                              std::string_view sk, std::string_view body) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.body = std::string(body);
  // The whole request and the connect phase get the same service timeout derived from kTimeout.
  req.timeout = helper::ServiceTimeout(kTimeout);
  req.connect_timeout = helper::ServiceTimeout(kTimeout);
  // Set before signing, so content-type is one of the signed headers.
  req.headers.emplace_back("Content-Type", "application/json;charset=utf8");
  core::Signer signer{std::string(ak), std::string(sk)};
  TL_RETURN_IF_ERROR(signer.Sign(req));
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  // Any HTTP status is returned as is; callers decide which statuses mean success.
  return ClientResponse{resp.status, std::move(resp.body)};
}

// Reads the error body with error_code and error_msg, used for 401 and 404; if the body does not
// parse, that parse error is returned instead of the formatted message.
base::Error Get404ErrResp(std::string_view body, std::string_view format) {
  auto j = Decode(body);
  if (!j) return j.error();
  return base::Error(helper::FillVerbs(format, {Text(*j, "error_code"), Text(*j, "error_msg")}));
}

// Reads the error body with code and message, used for the other failing statuses.
base::Error Get01ErrResp(std::string_view body, std::string_view format) {
  auto j = Decode(body);
  if (!j) return j.error();
  return base::Error(helper::FillVerbs(format, {Text(*j, "code"), Text(*j, "message")}));
}

base::Result<std::vector<ZoneInfo>> GetHweiyunZoneList(std::string_view ak, std::string_view sk) {
  // One request with limit=500; zones past that first page are not requested.
  TL_ASSIGN_OR_RETURN(auto resp, NewClientRequest("GET", Endpoint() + "/v2/zones?limit=500", ak, sk, ""));
  // A 401 is reported as a wrong key pair before any body is read.
  if (resp.status == 401) return base::Fail("您添加的华为云API秘钥有误，请检查");
  if (resp.status != 200) {
    base::log::Debug("获取华为云域名列表失败（{}）：{}", resp.status, resp.body.size());
    return base::Fail(Get01ErrResp(resp.body, "获取华为云域名列表失败(%v)：message:%v"));
  }
  std::vector<ZoneInfo> zones;
  auto read = [&]() -> base::Status {
    TL_ASSIGN_OR_RETURN(json j, Decode(resp.body));
    TL_ASSIGN_OR_RETURN(const json* list, helper::GetArray(j, "zones"));
    // An answer without a zones array gives an empty list, not an error.
    if (list == nullptr) return {};
    for (const json& z : *list) {
      if (!z.is_object()) return base::Fail("json: member \"zones\" holds a value that is not an object");
      ZoneInfo info;
      TL_ASSIGN_OR_RETURN(info.id, helper::GetString(z, "id"));
      TL_ASSIGN_OR_RETURN(info.name, helper::GetString(z, "name"));
      TL_ASSIGN_OR_RETURN(info.record_num, helper::GetInt(z, "record_num"));
      zones.push_back(std::move(info));
    }
    return {};
  };
  // Any read failure is wrapped together with the HTTP status.
  if (auto st = read(); !st) return base::Fail(helper::UnexpectedAnswer(resp.status, st.error()));
  return zones;
}

base::Result<std::string> GetZoneID(std::string_view ak, std::string_view sk, std::string_view name) {
  TL_ASSIGN_OR_RETURN(auto zones, GetHweiyunZoneList(ak, sk));
  TL_ASSIGN_OR_RETURN(std::string domain, helper::RegistrableDomain(name));
  domain += ".";
  for (const ZoneInfo& z : zones) {
    if (z.name == domain) return z.id;
  }
  return base::Fail("您的域名不在华为云平台，请确认");
}

base::Result<std::pair<int64_t, std::vector<RecordInfo>>> GetHweiyunRecordList(std::string_view ak,
                                                                               std::string_view sk,
                                                                               std::string_view name,
                                                                               std::string_view type) {
  // The name and type filters are percent-encoded into the query; the signer later reorders it
  // into canonical form.
  std::string url = Endpoint() + "/v2/recordsets?limit=500&type=" + helper::PercentEncode(type) +
                    "&name=" + helper::PercentEncode(name);
  TL_ASSIGN_OR_RETURN(auto resp, NewClientRequest("GET", url, ak, sk, ""));
  if (resp.status == 401 || resp.status == 404) {
    return base::Fail(Get404ErrResp(resp.body, "修改华为云解析记录列表请求不存在（%s）: message: %s"));
  }
  if (resp.status != 200) return base::Fail(Get01ErrResp(resp.body, "获取华为云解析记录列表失败(%s)：message:%s"));
  // Stays 0 when the answer has no metadata object.
  int64_t total = 0;
  std::vector<RecordInfo> sets;
  auto read = [&]() -> base::Status {
    TL_ASSIGN_OR_RETURN(json j, Decode(resp.body));
    TL_ASSIGN_OR_RETURN(const json* metadata, helper::GetObject(j, "metadata"));
    if (metadata != nullptr) {
      TL_ASSIGN_OR_RETURN(total, helper::GetInt(*metadata, "total_count"));
    }
    TL_ASSIGN_OR_RETURN(const json* list, helper::GetArray(j, "recordsets"));
    if (list == nullptr) return {};
    for (const json& r : *list) {
      TL_ASSIGN_OR_RETURN(RecordInfo info, ReadRecordInfo(r));
      sets.push_back(std::move(info));
    }
    return {};
  };
  if (auto st = read(); !st) return base::Fail(helper::UnexpectedAnswer(resp.status, st.error()));
  return std::pair{total, std::move(sets)};
}

base::Status AddRecordToHweiyun(std::string_view ak, std::string_view sk, std::string_view name,
                                std::string_view type, std::string_view value, std::string zone_id) {
  // An empty zone_id is looked up here; FixRecordToHweiyun passes the one it already has, which
  // avoids a second zone listing.
  if (zone_id.empty()) {
    TL_ASSIGN_OR_RETURN(zone_id, GetZoneID(ak, sk, name));
  }
  std::string url = Endpoint() + "/v2/zones/" + zone_id + "/recordsets";
  base::log::Debug("add url === {}", url);
  TL_ASSIGN_OR_RETURN(auto resp, NewClientRequest("POST", url, ak, sk,
                                                  RecordParam(name, "", type, kRecordTTL, {std::string(value)})));
  // 202 marks an accepted create; the body must still parse, and its id and name are only logged.
  if (resp.status == 202) {
    auto j = Decode(resp.body);
    if (!j) return base::Fail(helper::UnexpectedAnswer(resp.status, j.error()));
    base::log::Debug("===========成功！ {} {}", Text(*j, "id"), Text(*j, "name"));
    return {};
  }
  if (resp.status == 401 || resp.status == 404) {
    return base::Fail(Get404ErrResp(resp.body, "添加华为云DNS解析记录请求不存在（%v）: message: %v"));
  }
  return base::Fail(Get01ErrResp(resp.body, "添加华为云DNS解析记录失败(%v)：message:%v"));
}

base::Status FixRecordSetofHweiyun(std::string_view ak, std::string_view sk, std::string_view zone_id,
                                   std::string_view recordset_id, std::string_view name,
                                   std::string_view description, std::string_view type, int ttl,
                                   const std::vector<std::string>& records) {
  std::string url = Endpoint() + "/v2/zones/" + std::string(zone_id) + "/recordsets/" + std::string(recordset_id);
  TL_ASSIGN_OR_RETURN(auto resp,
                      NewClientRequest("PUT", url, ak, sk, RecordParam(name, description, type, ttl, records)));
  if (resp.status == 202) {
    if (auto j = Decode(resp.body); !j) return base::Fail(helper::UnexpectedAnswer(resp.status, j.error()));
    return {};
  }
  if (resp.status == 401 || resp.status == 404) {
    return base::Fail(Get404ErrResp(resp.body, "修改华为云DNS解析记录请求不存在（%s）: message: %s"));
  }
  return base::Fail(Get01ErrResp(resp.body, "添加华为云DNS解析记录失败(%s)：message:%s"));
}

base::Status DeleteRecordsetofHweiyun(std::string_view zone_id, std::string_view recordset_id, std::string_view ak,
                                      std::string_view sk) {
  std::string url = Endpoint() + "/v2/zones/" + std::string(zone_id) + "/recordsets/" + std::string(recordset_id);
  TL_ASSIGN_OR_RETURN(auto resp, NewClientRequest("DELETE", url, ak, sk, ""));
  // Here only 404 uses the error_code shape, and every status other than 202 fails.
  if (resp.status == 404) return base::Fail(Get404ErrResp(resp.body, "删除华为云DNS解析记录请求不存在（%s）: message: %s"));
  if (resp.status != 202) return base::Fail(Get01ErrResp(resp.body, "删除华为云DNS解析记录失败(%s)：message:%s"));
  if (auto j = Decode(resp.body); !j) return base::Fail(helper::UnexpectedAnswer(resp.status, j.error()));
  return {};
}

base::Result<std::optional<RecordInfo>> PickRecordSet(int64_t total_count, const std::vector<RecordInfo>& sets,
                                                      std::string_view name, std::string_view type) {
  // A positive total with no listed sets is treated as an inconsistent answer and fails, rather
  // than leading to the creation of a second set.
  if (total_count > 0 && sets.empty()) return base::Fail("华为云解析记录列表为空，但记录总数为" + std::to_string(total_count));
  const std::string fqdn = std::string(name) + ".";
  for (const RecordInfo& r : sets) {
    // The first set whose name equals name plus a trailing dot wins, and a set with an empty type
    // matches any type; for example, "a.example.com" matches "a.example.com.".
    if (r.name == fqdn && (r.type.empty() || r.type == type)) return std::optional<RecordInfo>(r);
  }
  return std::optional<RecordInfo>();
}

base::Status FixRecordToHweiyun(std::string_view ak, std::string_view sk, std::string_view name,
                                std::string_view type, bool remove, std::string_view value) {
  // A name outside every listed zone fails here, before the record list is fetched.
  TL_ASSIGN_OR_RETURN(std::string zone_id, GetZoneID(ak, sk, name));
  TL_ASSIGN_OR_RETURN(auto listed, GetHweiyunRecordList(ak, sk, name, type));
  base::log::Debug("totalcount = {}", listed.first);
  base::log::Debug("recordSets = {}", listed.second.size());
  TL_ASSIGN_OR_RETURN(auto set, PickRecordSet(listed.first, listed.second, name, type));
  if (!set) {
    // Removing from a set that does not exist is an error; otherwise a new set holding only value
    // is created in the zone already found.
    if (remove) return base::Fail("删除失败，要删除的解析记录不存在");
    auto created = AddRecordToHweiyun(ak, sk, name, type, value, zone_id);
    // A create refused for duplicate records is reported as a certificate validation already under
    // way for the domain.
    if (!created && created.error().message().find("Duplicate records exist") != std::string::npos) {
      return base::Fail("该域名已有证书正在验证，请等待颁发后重试");
    }
    return created;
  }
  std::vector<std::string> records;
  if (remove) {
    // Every copy equal to value is dropped; if nothing remains, the whole set is deleted instead
    // of updated.
    for (const std::string& r : set->records) {
      if (r != value) records.push_back(r);
    }
    if (records.empty()) return DeleteRecordsetofHweiyun(zone_id, set->id, ak, sk);
  } else {
    records = set->records;
    // The value is appended even when the set already holds it.
    records.emplace_back(value);
  }
  base::log::Debug("zoneId = {}", zone_id);
  base::log::Debug("recordId = {}", set->id);
  base::log::Debug("records = {}", Join(records));
  // Empty name and type are left out of the body, so the update sends only description, ttl and
  // records.
  return FixRecordSetofHweiyun(ak, sk, zone_id, set->id, "", "", "", kRecordTTL, records);
}

}  // namespace hweiyun
