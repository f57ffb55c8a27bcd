#include "pkg/third/dnsprovider/dnspod/dnspod.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace dnspod {
namespace {

using nlohmann::json;

// A JSON id (number or text) as text.
std::string IdText(const json& obj) {
  if (!obj.is_object() || !obj.contains("id")) return "";
  const json& v = obj["id"];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return "";
}

base::Result<json> Call(const std::string& login_token, const std::string& action,
                        std::vector<std::pair<std::string, std::string>> params) {
  params.insert(params.begin(), {{"login_token", login_token}, {"format", "json"}});
  httpclient::Request req;
  req.method = "POST";
  req.url = config::DNSPodAPIURL() + "/" + action;
  req.body = helper::FormEncode(params);
  req.timeout = helper::ServiceTimeout(kTimeout);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"},
                 {"User-Agent", "tessellock-dnspod/1.0"}};
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail(req.method + " " + req.url + ": " + helper::StatusText(resp.status));
  }
  json answer = json::parse(resp.body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return base::Fail("dnspod: the answer is not a JSON object");
  const json status = answer.contains("status") ? answer["status"] : json();
  std::string code = status.is_object() && status.contains("code") && status["code"].is_string()
                         ? status["code"].get<std::string>()
                         : "";
  if (code != "1") {
    std::string msg = status.is_object() && status.contains("message") && status["message"].is_string()
                          ? status["message"].get<std::string>()
                          : "";
    return base::Fail("Could not get domains: " + msg);
  }
  return answer;
}

}  // namespace

base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds) {
  return DNSProvider(dnsprovider::CredentialField(creds, "ID") + "," + dnsprovider::CredentialField(creds, "Token"));
}

base::Result<std::pair<std::string, std::string>> DNSProvider::GetHostedZone(std::string_view domain) const {
  auto answer = Call(login_token_, "Domain.List", {});
  if (!answer) return base::Fail("API call failed: " + answer.error().message());
  std::pair<std::string, std::string> found;
  if (answer->contains("domains") && (*answer)["domains"].is_array()) {
    for (const json& d : (*answer)["domains"]) {
      if (d.is_object() && d.value("name", "") == domain) found = {IdText(d), d.value("name", "")};
    }
  }
  if (found.first.empty() || found.first == "0") {
    return base::Fail("domain " + std::string(domain) + " not found in dnspod");
  }
  return found;
}

base::Result<std::string> DNSProvider::AddRecord(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(auto zone, GetHostedZone(params.Domain));
  TL_ASSIGN_OR_RETURN(json answer, Call(login_token_, "Record.Create",
                                        {{"domain_id", zone.first},
                                         {"sub_domain", params.SubDomain},
                                         {"record_type", params.RecordType},
                                         {"record_line", "默认"},
                                         {"value", params.Value},
                                         {"ttl", kTTL}}));
  std::string id = answer.contains("record") ? IdText(answer["record"]) : "";
  if (id.empty()) return base::Fail("dnspod: the answer holds no record id");
  return id;
}

base::Status DNSProvider::DeleteRecord(std::string_view record_id, std::string_view domain) {
  TL_ASSIGN_OR_RETURN(auto zone, GetHostedZone(domain));
  TL_ASSIGN_OR_RETURN(json answer,
                      Call(login_token_, "Record.Remove", {{"domain_id", zone.first}, {"record_id", std::string(record_id)}}));
  return {};
}

}  // namespace dnspod
