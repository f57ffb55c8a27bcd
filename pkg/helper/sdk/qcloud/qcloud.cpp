#include "pkg/helper/sdk/qcloud/qcloud.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "config/config.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace qcloud {
namespace {

using nlohmann::json;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Readers of answer keys: a present key of the wrong type fails the decode.
base::Status ReadInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number_integer()) return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) +
                                                 " into field " + std::string(key) + " of type int");
  out = v->get<int64_t>();
  return {};
}

base::Status ReadText(const json& obj, std::string_view key, std::string& out) {
  const json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) +
                                         " into field " + std::string(key) + " of type string");
  out = v->get<std::string>();
  return {};
}

// A decimal number inside a JSON string.
base::Status ReadQuotedInt(const json& obj, std::string_view key, int64_t& out) {
  const json* v = Field(obj, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Fail("json: invalid use of ,string struct tag, trying to unmarshal unquoted value into " + std::string(key));
  const std::string& s = v->get_ref<const std::string&>();
  try {
    std::size_t pos = 0;
    out = std::stoll(s, &pos);
    if (pos != s.size()) throw std::invalid_argument(s);
  } catch (const std::exception&) {
    return base::Fail("json: invalid use of ,string struct tag, trying to unmarshal \"" + s + "\" into int64");
  }
  return {};
}

base::Result<Domain> ReadDomain(const json& j, bool quoted_id) {
  Domain d;
  if (!j.is_object()) return base::Fail("json: domain is not an object");
  TL_RETURN_IF_ERROR(quoted_id ? ReadQuotedInt(j, "id", d.Id) : ReadInt(j, "id", d.Id));
  TL_RETURN_IF_ERROR(ReadText(j, "name", d.Name));
  TL_RETURN_IF_ERROR(ReadText(j, "owner", d.Owner));
  TL_RETURN_IF_ERROR(ReadText(j, "records", d.Records));
  TL_RETURN_IF_ERROR(ReadText(j, "created_on", d.CreatedOn));
  TL_RETURN_IF_ERROR(ReadText(j, "updated_on", d.UpdatedOn));
  return d;
}

const json& Data(const json& answer) {
  static const json kEmpty = json::object();
  const json* d = Field(answer, "data");
  return d != nullptr && d->is_object() ? *d : kEmpty;
}

}  // namespace

const json* Field(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

base::Status BaseResponse::Error() const {
  if (Code == 0) return {};
  return base::Fail("[" + std::to_string(Code) + "](" + CodeDesc + "): " + Message);
}

std::string SignText(const Params& params, std::string_view method, std::string_view host_and_path) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : params) {
    std::string key = k;
    std::replace(key.begin(), key.end(), '_', '.');
    parts.push_back(key + "=" + v);
  }
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : "&") + p;
  return std::string(method) + std::string(host_and_path) + "?" + joined;
}

std::string signature(const Params& params, std::string_view method, std::string_view host_and_path,
                      std::string_view secret_key, std::string_view hash) {
  std::string text = SignText(params, method, host_and_path);
  return helper::Base64(hash == "sha256" ? helper::HmacSha256(secret_key, text) : helper::HmacSha1(secret_key, text));
}

base::Result<json> Client::request(std::string_view action, Params params) const {
  auto url = helper::SplitURL(config::QCloudCNSURL());
  if (!url) return base::Fail("构建请求错误: " + url.error().message());
  params["Action"] = std::string(action);
  params["Timestamp"] = std::to_string(std::time(nullptr));
  params["Nonce"] = helper::RandomDecimalNonce();
  params["SecretId"] = secret_id_;
  params["Signature"] = signature(params, "GET", url->host + kPath, secret_key_, "sha1");

  httpclient::Request req;
  req.method = "GET";
  req.url = url->origin + kPath + "?" + helper::FormEncode(params);
  req.timeout = helper::ServiceTimeout(kTimeout);
  auto resp = httpclient::Do(req);
  if (!resp) return base::Fail("执行请求错误: " + resp.error().message());
  json answer;
  BaseResponse base;
  try {
    answer = json::parse(resp->body);
  } catch (const json::exception& e) {
    return base::Fail(std::string("读取响应错误: ") + e.what());
  }
  if (!answer.is_object()) return base::Fail("读取响应错误: json: answer is not an object");
  base::Status read = ReadInt(answer, "code", base.Code);
  if (read) read = ReadText(answer, "message", base.Message);
  if (read) read = ReadText(answer, "codeDesc", base.CodeDesc);
  if (!read) return base::Fail("读取响应错误: " + read.error().message());
  TL_RETURN_IF_ERROR(base.Error());
  return answer;
}

base::Result<std::vector<Domain>> Client::DomainList() const {
  TL_ASSIGN_OR_RETURN(json answer, request("DomainList", {{"offset", "0"}, {"length", "100"}}));
  std::vector<Domain> out;
  const json* domains = Field(Data(answer), "domains");
  if (domains != nullptr && domains->is_array()) {
    for (const json& d : *domains) {
      auto domain = ReadDomain(d, false);
      if (!domain) return base::Fail("读取响应错误: " + domain.error().message());
      out.push_back(std::move(*domain));
    }
  }
  return out;
}

base::Result<std::vector<Record>> Client::RecordList(std::string_view domain) const {
  TL_ASSIGN_OR_RETURN(json answer, request("RecordList", {{"domain", std::string(domain)}}));
  return ReadRecordList(answer);
}

base::Result<std::vector<Record>> ReadRecordList(const json& answer) {
  const json& data = Data(answer);
  auto fail = [](const base::Error& e) { return base::Fail("读取响应错误: " + e.message()); };
  if (const json* d = Field(data, "domain"); d != nullptr && !d->is_null()) {
    auto entry = ReadDomain(*d, true);
    if (!entry) return fail(entry.error());
  }
  if (const json* info = Field(data, "info"); info != nullptr && info->is_object()) {
    int64_t n = 0;
    if (auto r = ReadQuotedInt(*info, "sub_domains", n); !r) return fail(r.error());
    if (auto r = ReadQuotedInt(*info, "record_total", n); !r) return fail(r.error());
  }
  std::vector<Record> out;
  if (const json* records = Field(data, "records"); records != nullptr && records->is_array()) {
    for (const json& j : *records) {
      Record r;
      base::Status s = j.is_object() ? base::Status{} : base::Fail("json: record is not an object");
      if (s) s = ReadInt(j, "id", r.Id);
      if (s) s = ReadText(j, "name", r.Name);
      if (s) s = ReadText(j, "value", r.Value);
      if (s) s = ReadText(j, "type", r.Type);
      if (s) s = ReadText(j, "line", r.Line);
      if (s) s = ReadText(j, "updated_on", r.UpdatedOn);
      if (!s) return fail(s.error());
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace qcloud
