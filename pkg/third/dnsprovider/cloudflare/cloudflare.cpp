/*
 * Adds and deletes DNS records through the Cloudflare v4 HTTP API, authenticating every request
 * with the account e-mail and global API key headers. Each record operation first resolves the
 * zone ID by exact domain name through ZoneID, then calls the zone's dns_records endpoint. Call
 * sends the request, parses the common envelope through ReadAnswer and fails on a non-2xx status;
 * each caller then checks the envelope's success flag itself. Failure messages come from
 * ErrorList, or from LastError when a record is created.
 */
#include "pkg/third/dnsprovider/cloudflare/cloudflare.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"

namespace cloudflare {
namespace {

using nlohmann::json;

// The common envelope of every answer: "success", "errors" (a list of
// {"code", "message"}) and "result", read with their types checked.
struct Answer {
  long status = 0;
  bool success = false;
  // Each entry pairs an error's message with its code rendered as text; the code is empty when the
  // entry has no "code" member.
  std::vector<std::pair<std::string, std::string>> errors;  // message, code
  json result;
};

// The body is parsed whatever the status. Any wrong member type, or an error entry that is not an
// object, becomes one UnexpectedAnswer failure carrying the HTTP status. A missing "errors" list
// leaves errors empty.
base::Result<Answer> ReadAnswer(long status, std::string_view body) {
  Answer a;
  a.status = status;
  auto read = [&]() -> base::Status {
    TL_ASSIGN_OR_RETURN(json doc, helper::ParseAnswerObject(body));
    TL_ASSIGN_OR_RETURN(a.success, helper::GetBool(doc, "success"));
    TL_ASSIGN_OR_RETURN(const json* errors, helper::GetArray(doc, "errors"));
    if (errors != nullptr) {
      for (const json& e : *errors) {
        if (!e.is_object()) return base::Fail("json: member \"errors\" holds a value that is not an object");
        TL_ASSIGN_OR_RETURN(std::string message, helper::GetString(e, "message"));
        const json* code = helper::Member(e, "code");
        a.errors.emplace_back(std::move(message), code != nullptr ? helper::Brief(*code) : "");
      }
    }
    // The whole "result" is moved out unchecked; it stays null when absent, and each caller checks
    // its type.
    if (auto result = doc.find("result"); result != doc.end()) a.result = std::move(*result);
    return {};
  };
  if (auto st = read(); !st) return base::Fail(helper::UnexpectedAnswer(status, st.error()));
  return a;
}

// The messages of the answer's error list ("message (code)", joined by ", ").
std::string ErrorList(const Answer& a) {
  std::string out;
  for (const auto& [msg, code] : a.errors) {
    out += (out.empty() ? "" : ", ") + helper::ClipText(msg) + (code.empty() ? "" : " (" + code + ")");
  }
  return out;
}

// The last non-empty message of the answer's error list.
std::string LastError(const Answer& a) {
  // Entries with an empty message are skipped; when no entry has a message, the result is the
  // clipped empty string.
  std::string last;
  for (const auto& e : a.errors) {
    if (!e.first.empty()) last = e.first;
  }
  return helper::ClipText(last);
}

// ReadAnswer runs before the status check, so a non-2xx answer whose body is not a valid envelope
// fails as an unexpected answer, not with its HTTP status.
base::Result<Answer> Call(const std::string& email, const std::string& key, std::string method, std::string path,
                          std::string body) {
  httpclient::Request req;
  req.method = std::move(method);
  req.url = config::CloudflareAPIURL() + path;
  req.body = std::move(body);
  req.timeout = helper::ServiceTimeout(kTimeout);
  req.headers = {{"X-Auth-Email", email}, {"X-Auth-Key", key}, {"Content-Type", "application/json"}};
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  TL_ASSIGN_OR_RETURN(Answer a, ReadAnswer(resp.status, resp.body));
  // Only the HTTP status is judged here; a 2xx answer with "success": false still returns, and
  // each caller checks it.
  if (resp.status < 200 || resp.status > 299) {
    return base::Fail("HTTP status " + std::to_string(resp.status) + ": " + ErrorList(a));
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
  // Only one page of at most 50 zones is requested, filtered by name on the server side.
  auto answer = Call(email_, key_, "GET", "/zones?name=" + helper::FormEscape(domain) + "&per_page=50", "");
  if (!answer) return fail(answer.error().message());
  if (!answer->success) return fail(ErrorList(*answer));
  std::vector<std::string> ids;
  auto read = [&]() -> base::Status {
    // A null result means no zones were listed, and ZoneID then fails with "Zone could not be
    // found".
    if (answer->result.is_null()) return {};
    if (!answer->result.is_array()) return base::Fail("json: member \"result\" is not a list");
    for (const json& z : answer->result) {
      if (!z.is_object()) return base::Fail("json: member \"result\" holds a value that is not an object");
      TL_ASSIGN_OR_RETURN(std::string name, helper::GetString(z, "name"));
      TL_ASSIGN_OR_RETURN(std::string id, helper::GetString(z, "id"));
      // Only zones whose name equals the domain exactly and whose id is non-empty count.
      if (name == domain && !id.empty()) ids.push_back(std::move(id));
    }
    return {};
  };
  if (auto st = read(); !st) return fail(helper::UnexpectedAnswer(answer->status, st.error()).message());
  if (ids.empty()) return fail("Zone could not be found");
  // Two or more exact matches fail rather than picking one.
  if (ids.size() > 1) return fail("ambiguous zone name used without an account ID");
  return ids.front();
}

base::Result<std::string> DNSProvider::AddRecord(const dns_model::PushToCloudParams& params) {
  TL_ASSIGN_OR_RETURN(std::string zone, ZoneID(params.Domain));
  // ordered_json keeps the body's keys in the order type, name, content, ttl.
  nlohmann::ordered_json body = {
      {"type", params.RecordType}, {"name", params.SubDomain}, {"content", params.Value}, {"ttl", kTTL}};
  auto answer = Call(email_, key_, "POST", "/zones/" + helper::PercentEncode(zone) + "/dns_records", body.dump());
  if (!answer) return base::Fail("cloudflare: failed to create TXT record: " + answer.error().message());
  if (!answer->success) return base::Fail("cloudflare: failed to create TXT record: " + LastError(*answer));
  auto id = helper::GetString(answer->result, "id");
  // The creation fails if result is not an object, reading "id" fails, or the id is empty. The
  // reason given is the read error when there is one, otherwise "the answer holds no record id".
  if (!answer->result.is_object() || !id || id->empty()) {
    const base::Error why = id ? base::Error("the answer holds no record id") : id.error();
    return base::Fail("cloudflare: failed to create TXT record: " + helper::UnexpectedAnswer(answer->status, why).message());
  }
  return *id;
}

// The zone is looked up again from the domain, so deletion needs the same domain that was used to
// add the record.
base::Status DNSProvider::DeleteRecord(std::string_view record_id, std::string_view domain) {
  TL_ASSIGN_OR_RETURN(std::string zone, ZoneID(domain));
  auto answer = Call(email_, key_, "DELETE",
                     "/zones/" + helper::PercentEncode(zone) + "/dns_records/" + helper::PercentEncode(record_id), "");
  if (!answer) return base::Fail("cloudflare: failed to delete TXT record: " + answer.error().message());
  if (!answer->success) return base::Fail("cloudflare: failed to delete TXT record: " + ErrorList(*answer));
  return {};
}

}  // namespace cloudflare
