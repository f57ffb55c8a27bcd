/*
 * Adds and deletes DNSPod records through form-encoded POSTs, one per API action, authenticated by
 * a login_token made of the credential's ID and Token joined by a comma. Call requires a 2xx
 * status and a "status" object whose "code" is "1". GetHostedZone lists the account's domains to
 * find the one named exactly. AddRecord and DeleteRecord use its id for Record.Create and
 * Record.Remove.
 */
#include "pkg/third/dnsprovider/dnspod/dnspod.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace dnspod {
namespace {

using nlohmann::json;

// An answer whose "status" says success; doc is the whole answer.
struct Answer {
  // status is the HTTP status; doc keeps the whole body so each action reads its own members.
  long status = 0;
  json doc;
};

// An answer member of another type than expected.
base::Error Unexpected(long status, const base::Error& why) {
  return base::Error("dnspod: " + helper::UnexpectedAnswer(status, why).message());
}

// One call.
base::Result<Answer> Call(const std::string& login_token, const std::string& action,
                        std::vector<std::pair<std::string, std::string>> params) {
  // login_token and format are put before the caller's parameters in the form body.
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
  // code and msg stay empty when the answer has no "status" object, so such an answer fails at the
  // code check as a refusal.
  std::string code, msg;
  auto answer = [&]() -> base::Result<json> {
    TL_ASSIGN_OR_RETURN(json doc, helper::ParseAnswerObject(resp.body));
    TL_ASSIGN_OR_RETURN(const json* status, helper::GetObject(doc, "status"));
    if (status != nullptr) {
      TL_ASSIGN_OR_RETURN(code, helper::GetString(*status, "code"));
      TL_ASSIGN_OR_RETURN(msg, helper::GetString(*status, "message"));
    }
    return doc;
  }();
  if (!answer) return base::Fail(Unexpected(resp.status, answer.error()));
  // Any code other than the string "1" fails, whatever the action, with the clipped message from
  // the answer.
  if (code != "1") return base::Fail("Could not get domains: " + helper::ClipText(msg));
  return Answer{resp.status, std::move(*answer)};
}

}  // namespace

base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds) {
  // No field is checked here; empty ID and Token give the token "," and fail only at the first
  // call.
  return DNSProvider(dnsprovider::CredentialField(creds, "ID") + "," + dnsprovider::CredentialField(creds, "Token"));
}

// Returns the matching domain's id and name; if several entries share the name, the last one read
// wins.
base::Result<std::pair<std::string, std::string>> DNSProvider::GetHostedZone(std::string_view domain) const {
  auto answer = Call(login_token_, "Domain.List", {});
  if (!answer) return base::Fail("API call failed: " + answer.error().message());
  std::pair<std::string, std::string> found;
  auto read = [&]() -> base::Status {
    TL_ASSIGN_OR_RETURN(const json* domains, helper::GetArray(answer->doc, "domains"));
    // A missing "domains" list leaves found empty, which then fails as not found.
    if (domains == nullptr) return {};
    for (const json& d : *domains) {
      if (!d.is_object()) return base::Fail("json: member \"domains\" holds a value that is not an object");
      TL_ASSIGN_OR_RETURN(std::string name, helper::GetString(d, "name"));
      TL_ASSIGN_OR_RETURN(std::string id, helper::GetIdText(d, "id"));
      if (name == domain) found = {std::move(id), std::move(name)};
    }
    return {};
  };
  if (auto st = read(); !st) return base::Fail("API call failed: " + Unexpected(answer->status, st.error()).message());
  // An empty id or the id "0" both count as not found.
  if (found.first.empty() || found.first == "0") {
    return base::Fail("domain " + std::string(domain) + " not found in dnspod");
  }
  return found;
}

base::Result<std::string> DNSProvider::AddRecord(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(auto zone, GetHostedZone(params.Domain));
  TL_ASSIGN_OR_RETURN(Answer answer, Call(login_token_, "Record.Create",
                                        {{"domain_id", zone.first},
                                         {"sub_domain", params.SubDomain},
                                         {"record_type", params.RecordType},
                                         {"record_line", "默认"},
                                         {"value", params.Value},
                                         {"ttl", kTTL}}));
  auto id = [&]() -> base::Result<std::string> {
    TL_ASSIGN_OR_RETURN(const json* record, helper::GetObject(answer.doc, "record"));
    // A missing "record" object yields an empty id, which fails below as "holds no record id".
    if (record == nullptr) return std::string();
    return helper::GetIdText(*record, "id");
  }();
  if (!id) return base::Fail(Unexpected(answer.status, id.error()));
  if (id->empty()) return base::Fail(Unexpected(answer.status, base::Error("the answer holds no record id")));
  return *id;
}

base::Status DNSProvider::DeleteRecord(std::string_view record_id, std::string_view domain) {
  TL_ASSIGN_OR_RETURN(auto zone, GetHostedZone(domain));
  // Success is decided by Call's status and code checks; the answer's contents are not read.
  TL_ASSIGN_OR_RETURN(Answer answer,
                      Call(login_token_, "Record.Remove", {{"domain_id", zone.first}, {"record_id", std::string(record_id)}}));
  return {};
}

}  // namespace dnspod
