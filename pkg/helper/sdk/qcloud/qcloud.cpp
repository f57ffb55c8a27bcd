/*
 * Builds and sends signed GET calls of the older-generation DNS API and decodes their answers into
 * Domain and Record values. Client::request adds the action, a timestamp, a nonce and the secret
 * id to the parameters, signs them with SignText and signature, sends them form-encoded, and
 * checks the answer's common code before handing back the whole JSON document. DomainList and
 * RecordList then read their lists from the answer's "data" object through ReadList and the entry
 * readers, wrapping any decode failure with DecodeError.
 */
#include "pkg/helper/sdk/qcloud/qcloud.h"

#include <algorithm>
#include <ctime>

#include "config/config.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace qcloud {
namespace {

using nlohmann::json;
using helper::NameMatch;

// A domain entry; its "id" a JSON integer or, in a RecordList answer, a
// decimal number inside a JSON string.
base::Result<Domain> ReadDomain(const json& j, bool quoted_id) {
  Domain d;
  if (!j.is_object()) return base::Fail("json: a domain entry is not an object");
  // quoted_id picks the reader: true for the domain inside a RecordList answer, where the id
  // arrives as "7", false for DomainList entries, where it is 7; a field of the wrong type fails
  // the entry before later fields are read.
  TL_ASSIGN_OR_RETURN(d.Id, quoted_id ? helper::GetQuotedInt(j, "id", NameMatch::kAnyCase)
                                      : helper::GetInt(j, "id", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(d.Name, helper::GetString(j, "name", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(d.Owner, helper::GetString(j, "owner", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(d.Records, helper::GetString(j, "records", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(d.CreatedOn, helper::GetString(j, "created_on", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(d.UpdatedOn, helper::GetString(j, "updated_on", NameMatch::kAnyCase));
  return d;
}

base::Result<Record> ReadRecord(const json& j) {
  Record r;
  if (!j.is_object()) return base::Fail("json: a record entry is not an object");
  TL_ASSIGN_OR_RETURN(r.Id, helper::GetInt(j, "id", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(r.Name, helper::GetString(j, "name", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(r.Value, helper::GetString(j, "value", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(r.Type, helper::GetString(j, "type", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(r.Line, helper::GetString(j, "line", NameMatch::kAnyCase));
  TL_ASSIGN_OR_RETURN(r.UpdatedOn, helper::GetString(j, "updated_on", NameMatch::kAnyCase));
  return r;
}

// Every entry of the list member name of the answer's "data".
template <class T, class Read>
base::Result<std::vector<T>> ReadList(const json& answer, std::string_view name, Read read) {
  std::vector<T> out;
  TL_ASSIGN_OR_RETURN(const json* data, helper::GetObject(answer, "data", NameMatch::kAnyCase));
  // A missing "data" gives an empty list rather than an error; so does a missing list below.
  if (data == nullptr) return out;
  TL_ASSIGN_OR_RETURN(const json* list, helper::GetArray(*data, name, NameMatch::kAnyCase));
  if (list == nullptr) return out;
  for (const json& item : *list) {
    // The first entry that fails to read discards the whole list.
    TL_ASSIGN_OR_RETURN(T value, read(item));
    out.push_back(std::move(value));
  }
  return out;
}

// The original error stays attached as the cause while the text gains the prefix.
base::Error DecodeError(const base::Error& why) { return base::Error::WithCause("读取响应错误: " + why.message(), why); }

}  // namespace

base::Status BaseResponse::Error() const {
  // A code of 0 is success; any other code becomes a failure even when the message is empty.
  if (Code == 0) return {};
  return base::Fail("[" + std::to_string(Code) + "](" + CodeDesc + "): " + Message);
}

std::string SignText(const Params& params, std::string_view method, std::string_view host_and_path) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : params) {
    std::string key = k;
    // Only the signed copy of a key changes: "c_d" is signed as "c.d" while the sent URL keeps
    // "c_d".
    std::replace(key.begin(), key.end(), '_', '.');
    parts.push_back(key + "=" + v);
  }
  // Whole "key=value" strings are sorted bytewise, so upper-case keys come before lower-case ones
  // (Timestamp before c.d), and since '.' sorts before '=', "a.b=…" lands ahead of "a=…".
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const std::string& p : parts) joined += (joined.empty() ? "" : "&") + p;
  // No separator goes between method and host: "GET" with "host/v2/index.php" reads
  // "GEThost/v2/index.php?...".
  return std::string(method) + std::string(host_and_path) + "?" + joined;
}

std::string signature(const Params& params, std::string_view method, std::string_view host_and_path,
                      std::string_view secret_key, std::string_view hash) {
  std::string text = SignText(params, method, host_and_path);
  // Any hash value other than "sha256" selects HMAC-SHA1; the raw digest is then Base64-encoded.
  return helper::Base64(hash == "sha256" ? helper::HmacSha256(secret_key, text) : helper::HmacSha1(secret_key, text));
}

base::Result<json> Client::request(std::string_view action, Params params) const {
  // The configured endpoint gives both the host used in the signed text and the origin used in the
  // URL.
  auto url = helper::SplitURL(config::QCloudCNSURL());
  if (!url) return base::Fail("构建请求错误: " + url.error().message());
  params["Action"] = std::string(action);
  // Seconds since the epoch, taken fresh for every call.
  params["Timestamp"] = std::to_string(std::time(nullptr));
  params["Nonce"] = helper::RandomDecimalNonce();
  params["SecretId"] = secret_id_;
  // Signed last, over every other parameter; Signature must not be in the map yet, or it would
  // become part of its own signed text.
  params["Signature"] = signature(params, "GET", url->host + kPath, secret_key_, "sha1");

  httpclient::Request req;
  req.method = "GET";
  // Values are encoded in the sent query but were signed raw, so "a b" is signed with its space.
  req.url = url->origin + kPath + "?" + helper::FormEncode(params);
  req.timeout = helper::ServiceTimeout(kTimeout);
  auto resp = httpclient::Do(req);
  if (!resp) return base::Fail("执行请求错误: " + resp.error().message());
  BaseResponse base;
  // Decoding fills base as a side effect; a mistyped common field fails the decode before the code
  // is looked at.
  auto answer = [&]() -> base::Result<json> {
    TL_ASSIGN_OR_RETURN(json doc, helper::ParseAnswerObject(resp->body));
    TL_ASSIGN_OR_RETURN(base.Code, helper::GetInt(doc, "code", NameMatch::kAnyCase));
    TL_ASSIGN_OR_RETURN(base.Message, helper::GetString(doc, "message", NameMatch::kAnyCase));
    TL_ASSIGN_OR_RETURN(base.CodeDesc, helper::GetString(doc, "codeDesc", NameMatch::kAnyCase));
    return doc;
  }();
  // The HTTP status is not checked on its own; it only enters the text of a decode failure.
  if (!answer) return base::Fail(DecodeError(helper::UnexpectedAnswer(resp->status, answer.error())));
  // A decoded answer with a non-zero code fails with BaseResponse::Error's text.
  TL_RETURN_IF_ERROR(base.Error());
  return answer;
}

base::Result<std::vector<Domain>> Client::DomainList() const {
  TL_ASSIGN_OR_RETURN(json answer, request("DomainList", {{"offset", "0"}, {"length", "100"}}));
  // DomainList entries carry their id as a bare JSON integer.
  auto domains = ReadList<Domain>(answer, "domains", [](const json& d) { return ReadDomain(d, false); });
  if (!domains) return base::Fail(DecodeError(domains.error()));
  return domains;
}

base::Result<std::vector<Record>> Client::RecordList(std::string_view domain) const {
  TL_ASSIGN_OR_RETURN(json answer, request("RecordList", {{"domain", std::string(domain)}}));
  return ReadRecordList(answer);
}

base::Result<std::vector<Record>> ReadRecordList(const json& answer) {
  auto read = [&]() -> base::Result<std::vector<Record>> {
    TL_ASSIGN_OR_RETURN(const json* data, helper::GetObject(answer, "data", NameMatch::kAnyCase));
    // The domain and the counts in "info" are only checked for type; their values are discarded,
    // and the records come from the "records" list alone.
    if (data != nullptr) {
      TL_ASSIGN_OR_RETURN(const json* domain, helper::GetObject(*data, "domain", NameMatch::kAnyCase));
      if (domain != nullptr) TL_RETURN_IF_ERROR(ReadDomain(*domain, true));
      TL_ASSIGN_OR_RETURN(const json* info, helper::GetObject(*data, "info", NameMatch::kAnyCase));
      if (info != nullptr) {
        // Counts must be quoted decimals such as "1"; a bare 1 fails.
        TL_RETURN_IF_ERROR(helper::GetQuotedInt(*info, "sub_domains", NameMatch::kAnyCase));
        TL_RETURN_IF_ERROR(helper::GetQuotedInt(*info, "record_total", NameMatch::kAnyCase));
      }
    }
    return ReadList<Record>(answer, "records", ReadRecord);
  };
  auto records = read();
  if (!records) return base::Fail(DecodeError(records.error()));
  return records;
}

}  // namespace qcloud
