#include "pkg/third/dnsprovider/cloudflare/cloudflare.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace cloudflare {
namespace {

using nlohmann::json;

struct Answer {
  long status = 0;
  json body;
};

// The messages of the answer's error list ("code: message", joined by ", ").
std::string ErrorList(const json& body) {
  std::string out;
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const json& e : body["errors"]) {
      if (!e.is_object()) continue;
      std::string msg = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
      std::string code = e.contains("code") ? e["code"].dump() : "";
      out += (out.empty() ? "" : ", ") + msg + (code.empty() ? "" : " (" + code + ")");
    }
  }
  return out;
}

// The last non-empty message of the answer's error list.
std::string LastError(const json& body) {
  std::string last;
  if (body.is_object() && body.contains("errors") && body["errors"].is_array()) {
    for (const json& e : body["errors"]) {
      if (e.is_object() && e.contains("message") && e["message"].is_string() &&
          !e["message"].get<std::string>().empty()) {
        last = e["message"].get<std::string>();
      }
    }
  }
  return last;
}

bool Success(const json& body) { return body.is_object() && body.value("success", false) == true; }

base::Result<Answer> Call(const std::string& email, const std::string& key, std::string method, std::string path,
                          std::string body) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = config::CloudflareAPIURL() + path;
  req.body = std::move(body);
  req.timeout = helper::ServiceTimeout(kTimeout);
  req.headers = {{"X-Auth-Email", email}, {"X-Auth-Key", key}, {"Content-Type", "application/json"}};
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  Answer a{resp.status, json::parse(resp.body, nullptr, false)};
  if (a.body.is_discarded()) {
    return base::Fail("error unmarshalling the JSON response (HTTP status " + std::to_string(resp.status) + ")");
  }
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail("HTTP status " + std::to_string(resp.status) + ": " + ErrorList(a.body));
  }
  return a;
}

}  // namespace

base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds) {
  std::string email = dnsprovider::CredentialField(creds, "LoginEmail");
  std::string key = dnsprovider::CredentialField(creds, "GlobalAPIKey");
  if (email.empty() || key.empty()) return base::Fail("invalid credentials: key & email must not be empty");
  return DNSProvider(std::move(email), std::move(key));
}

base::Result<std::string> DNSProvider::ZoneID(std::string_view domain) const {
  auto fail = [domain](const std::string& why) {
    return base::Fail("cloudflare: failed to find zone " + std::string(domain) + ": " + why);
  };
  auto answer = Call(email_, key_, "GET", "/zones?name=" + helper::FormEscape(domain) + "&per_page=50", "");
  if (!answer) return fail(answer.error().message());
  if (!Success(answer->body)) return fail(ErrorList(answer->body));
  const json& result = answer->body.contains("result") ? answer->body["result"] : json();
  std::vector<std::string> ids;
  if (result.is_array()) {
    for (const json& z : result) {
      if (z.is_object() && z.value("name", "") == domain && z.contains("id") && z["id"].is_string()) {
        ids.push_back(z["id"].get<std::string>());
      }
    }
  }
  if (ids.empty()) return fail("Zone could not be found");
  if (ids.size() > 1) return fail("ambiguous zone name used without an account ID");
  return ids.front();
}

base::Result<std::string> DNSProvider::AddRecord(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(std::string zone, ZoneID(params.Domain));
  nlohmann::ordered_json body = {
      {"type", params.RecordType}, {"name", params.SubDomain}, {"content", params.Value}, {"ttl", kTTL}};
  auto answer = Call(email_, key_, "POST", "/zones/" + helper::PercentEncode(zone) + "/dns_records", body.dump());
  if (!answer) return base::Fail("cloudflare: failed to create TXT record: " + answer.error().message());
  if (!Success(answer->body)) return base::Fail("cloudflare: failed to create TXT record: " + LastError(answer->body));
  const json& result = answer->body.contains("result") ? answer->body["result"] : json();
  if (!result.is_object() || !result.contains("id") || !result["id"].is_string()) {
    return base::Fail("cloudflare: failed to create TXT record: the answer holds no record id");
  }
  return result["id"].get<std::string>();
}

base::Status DNSProvider::DeleteRecord(std::string_view record_id, std::string_view domain) {
  TL_ASSIGN_OR_RETURN(std::string zone, ZoneID(domain));
  auto answer = Call(email_, key_, "DELETE",
                     "/zones/" + helper::PercentEncode(zone) + "/dns_records/" + helper::PercentEncode(record_id), "");
  if (!answer) return base::Fail("cloudflare: failed to delete TXT record: " + answer.error().message());
  if (!Success(answer->body)) return base::Fail("cloudflare: failed to delete TXT record: " + ErrorList(answer->body));
  return {};
}

}  // namespace cloudflare
