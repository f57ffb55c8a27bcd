/*
 * Adds and deletes dnscom DNS records through signed GET requests. Call builds each query with
 * SignedQuery at the current time and requires HTTP 200. It then reads "code" and "message"; a
 * code of 0 is success, and the "data" object is kept for Number to read integers from. AddRecord
 * and DeleteRecord both resolve a domain ID through getDomainID before calling the record create
 * or remove endpoint.
 */
#include "pkg/third/dnsprovider/dnscom/dnscom.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace dnscom {
namespace {

using nlohmann::json;

// A successful answer: its "data" object (empty when absent or null).
struct Answer {
  long status = 0;
  // Stays an empty object when the answer has no "data" or it is null, so Number reports a missing
  // member rather than a type error.
  json data;
};

base::Error Unexpected(long status, const base::Error& why) {
  return base::Error("dnscom: " + helper::UnexpectedAnswer(status, why).message());
}

// One signed call.
base::Result<Answer> Call(const std::string& key, const std::string& secret, const std::string& path,
                          std::map<std::string, std::string> params) {
  httpclient::Request req;
  req.method = "GET";
  // std::time gives whole seconds since the epoch, which go into the signature as the timestamp.
  req.url = config::DNScomAPIURL() + path + "?" + SignedQuery(std::move(params), key, secret, std::time(nullptr));
  req.timeout = helper::ServiceTimeout(kTimeout);
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  // Any status other than exactly 200 fails before the body is read.
  if (resp.status != 200) return base::Fail("http status code: " + helper::StatusText(resp.status));
  int64_t code = 0;
  std::string message;
  Answer a{resp.status, json::object()};
  auto read = [&]() -> base::Status {
    TL_ASSIGN_OR_RETURN(json doc, helper::ParseAnswerObject(resp.body));
    TL_ASSIGN_OR_RETURN(code, helper::GetInt(doc, "code"));
    TL_ASSIGN_OR_RETURN(message, helper::GetString(doc, "message"));
    // A nonzero code returns before "data" is read, so a refusal is reported by its message even
    // if its data is malformed.
    if (code != 0) return {};  // a refusal: its data is not read
    TL_ASSIGN_OR_RETURN(const json* data, helper::GetObject(doc, "data"));
    if (data != nullptr) a.data = std::move(doc["data"]);
    return {};
  };
  if (auto st = read(); !st) return base::Fail(Unexpected(resp.status, st.error()));
  // For example, code 5 with an empty message fails as "dnscom: code 5"; with a message, the
  // clipped message alone is the error.
  if (code != 0) return base::Fail(message.empty() ? "dnscom: code " + std::to_string(code) : helper::ClipText(message));
  return a;
}

// An integer member of a successful answer's data.
base::Result<int64_t> Number(const Answer& a, const char* key) {
  auto n = helper::GetInt(a.data, key);
  if (!n) return base::Fail(Unexpected(a.status, n.error()));
  if (helper::Member(a.data, key) == nullptr) {
    return base::Fail(Unexpected(a.status, base::Error(std::string("the answer holds no ") + key)));
  }
  return *n;
}

}  // namespace

// std::map keeps keys sorted, so for params {domainID} the hash covers the form of apiKey,
// domainID, timestamp followed by the secret. The final query then also holds hash, sorted in
// among them. Any caller-supplied apiKey, timestamp or hash is overwritten, and params is a copy,
// so the caller's map is untouched.
std::string SignedQuery(std::map<std::string, std::string> params, const std::string& api_key,
                        const std::string& api_secret, int64_t timestamp) {
  params["apiKey"] = api_key;
  params["timestamp"] = std::to_string(timestamp);
  params["hash"] = helper::Md5Hex(helper::FormEncode(params) + api_secret);
  return helper::FormEncode(params);
}

base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds) {
  std::string key = dnsprovider::CredentialField(creds, "APIKey");
  std::string secret = dnsprovider::CredentialField(creds, "APISecret");
  if (key.empty() || secret.empty()) return base::Fail("dnscom: APIKey information are missing");
  return DNSProvider(std::move(key), std::move(secret));
}

// The domain name is sent as the "domainID" parameter, and the numeric "domainID" of the answer's
// data is returned.
base::Result<int64_t> DNSProvider::getDomainID(std::string_view domain) const {
  TL_ASSIGN_OR_RETURN(Answer a, Call(key_, secret_, "/api/domain/getsingle", {{"domainID", std::string(domain)}}));
  return Number(a, "domainID");
}

base::Result<std::string> DNSProvider::AddRecord(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(int64_t domain_id, getDomainID(params.Domain));
  // kTTL is already text, "300"; mx and remark are sent empty.
  TL_ASSIGN_OR_RETURN(Answer created, Call(key_, secret_, "/api/record/create",
                                      {{"domainID", std::to_string(domain_id)},
                                       {"type", params.RecordType},
                                       {"host", params.SubDomain},
                                       {"value", params.Value},
                                       {"TTL", kTTL},
                                       {"mx", ""},
                                       {"remark", ""}}));
  TL_ASSIGN_OR_RETURN(int64_t record_id, Number(created, "recordID"));
  // The numeric record ID is returned as decimal text, the form DeleteRecord sends back as
  // "recordID".
  return std::to_string(record_id);
}

// The domain ID is resolved again on every delete; the remove call's data is not read.
base::Status DNSProvider::DeleteRecord(std::string_view record_id, std::string_view domain) {
  TL_ASSIGN_OR_RETURN(int64_t domain_id, getDomainID(domain));
  TL_RETURN_IF_ERROR(Call(key_, secret_, "/api/record/remove",
                          {{"domainID", std::to_string(domain_id)}, {"recordID", std::string(record_id)}}));
  return {};
}

}  // namespace dnscom
