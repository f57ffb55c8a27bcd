#include "pkg/third/dnsprovider/dnscom/dnscom.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace dnscom {
namespace {

using nlohmann::json;

// One signed call; the answer's "data" on success.
base::Result<json> Call(const std::string& key, const std::string& secret, const std::string& path,
                        std::map<std::string, std::string> params) {
  httpclient::Request req;
  req.method = "GET";
  req.url = config::DNScomAPIURL() + path + "?" + SignedQuery(std::move(params), key, secret, std::time(nullptr));
  req.timeout = helper::ServiceTimeout(kTimeout);
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  if (resp.status != 200) return base::Fail("http status code: " + helper::StatusText(resp.status));
  json answer;
  try {
    answer = json::parse(resp.body);
  } catch (const json::exception& e) {
    return base::Fail(std::string(e.what()));
  }
  if (!answer.is_object()) return base::Fail("dnscom: the answer is not a JSON object");
  if (answer.contains("code") && !answer["code"].is_number_integer()) return base::Fail("dnscom: \"code\" is not a number");
  int64_t code = answer.value("code", int64_t{0});
  if (code != 0) {
    return base::Fail(answer.contains("message") && answer["message"].is_string() ? answer["message"].get<std::string>()
                                                                                 : "dnscom: code " + std::to_string(code));
  }
  return answer.contains("data") ? answer["data"] : json();
}

base::Result<int64_t> Number(const json& data, const char* key) {
  if (!data.is_object() || !data.contains(key) || !data[key].is_number_integer()) {
    return base::Fail(std::string("dnscom: the answer holds no ") + key);
  }
  return data[key].get<int64_t>();
}

}  // namespace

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

base::Result<int64_t> DNSProvider::getDomainID(std::string_view domain) const {
  TL_ASSIGN_OR_RETURN(json data, Call(key_, secret_, "/api/domain/getsingle", {{"domainID", std::string(domain)}}));
  return Number(data, "domainID");
}

base::Result<std::string> DNSProvider::AddRecord(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(int64_t domain_id, getDomainID(params.Domain));
  TL_ASSIGN_OR_RETURN(json data, Call(key_, secret_, "/api/record/create",
                                      {{"domainID", std::to_string(domain_id)},
                                       {"type", params.RecordType},
                                       {"host", params.SubDomain},
                                       {"value", params.Value},
                                       {"TTL", kTTL},
                                       {"mx", ""},
                                       {"remark", ""}}));
  TL_ASSIGN_OR_RETURN(int64_t record_id, Number(data, "recordID"));
  return std::to_string(record_id);
}

base::Status DNSProvider::DeleteRecord(std::string_view record_id, std::string_view domain) {
  TL_ASSIGN_OR_RETURN(int64_t domain_id, getDomainID(domain));
  TL_ASSIGN_OR_RETURN(json data, Call(key_, secret_, "/api/record/remove",
                                      {{"domainID", std::to_string(domain_id)}, {"recordID", std::string(record_id)}}));
  return {};
}

}  // namespace dnscom
