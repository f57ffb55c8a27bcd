/*
 * Talks to the GoDaddy domains API for validation records. AddRecord and DeleteRecord build a
 * record-set path, readRecords fetches the set with GET, MergeRecord or WithoutValue works out the
 * new set, and updateRecords writes it back with PUT, all through makeRequest. RecordsJSON and
 * ParseRecords convert between DNSRecord lists and the JSON body. A placed record carries no id,
 * so deletion finds the zone from the name and removes the record by its value.
 */
#include "pkg/third/dnsprovider/godaddy/godaddy.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/publicsuffix.h"
#include "pkg/helper/sign_util.h"

namespace godaddy {
namespace {

using nlohmann::json;

// Path of the TXT set for name under domain, with both parts percent-encoded. The type in the path
// is fixed to TXT whatever record type the caller places.
std::string SetPath(std::string_view domain, std::string_view name) {
  return "/v1/domains/" + helper::PercentEncode(domain) + "/records/TXT/" + helper::PercentEncode(name);
}

}  // namespace

// ordered_json keeps the keys in insertion order: type, name, data, then priority and ttl, each of
// the last two left out when 0.
std::string RecordsJSON(const std::vector<DNSRecord>& records) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const DNSRecord& r : records) {
    nlohmann::ordered_json j = {{"type", r.Type}, {"name", r.Name}, {"data", r.Data}};
    if (r.Priority != 0) j["priority"] = r.Priority;
    if (r.TTL != 0) j["ttl"] = r.TTL;
    arr.push_back(std::move(j));
  }
  return arr.dump();
}

// The first element that is not an object, or any field that fails to read, fails the whole list
// rather than skipping that record.
base::Result<std::vector<DNSRecord>> ParseRecords(std::string_view json_text) {
  TL_ASSIGN_OR_RETURN(json arr, helper::ParseAnswer(json_text));
  if (!arr.is_array()) return base::Fail("json: the record set is not a list");
  std::vector<DNSRecord> out;
  for (const json& j : arr) {
    if (!j.is_object()) return base::Fail("json: the record set holds a value that is not an object");
    DNSRecord r;
    TL_ASSIGN_OR_RETURN(r.Type, helper::GetString(j, "type"));
    TL_ASSIGN_OR_RETURN(r.Name, helper::GetString(j, "name"));
    TL_ASSIGN_OR_RETURN(r.Data, helper::GetString(j, "data"));
    TL_ASSIGN_OR_RETURN(r.Priority, helper::GetInt(j, "priority"));
    TL_ASSIGN_OR_RETURN(r.TTL, helper::GetInt(j, "ttl"));
    out.push_back(std::move(r));
  }
  return out;
}

// Dropping records with our value first keeps a repeated placement from writing the value twice,
// and ours always ends up last.
std::vector<DNSRecord> MergeRecord(const std::vector<DNSRecord>& existing, const DNSRecord& ours) {
  std::vector<DNSRecord> out = WithoutValue(existing, ours.Data);
  out.push_back(ours);
  return out;
}

std::vector<DNSRecord> WithoutValue(const std::vector<DNSRecord>& existing, std::string_view value) {
  std::vector<DNSRecord> out;
  for (const DNSRecord& r : existing) {
    if (r.Data != value) out.push_back(r);
  }
  return out;
}

// Both fields must be non-empty; they are moved into the provider and sent in every Authorization
// header.
base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds) {
  std::string key = dnsprovider::CredentialField(creds, "Key");
  std::string secret = dnsprovider::CredentialField(creds, "Secret");
  if (key.empty() || secret.empty()) return base::Fail("godaddy: credentials missing");
  return DNSProvider(std::move(key), std::move(secret));
}

// Returns the status and body for any HTTP status; only a transport failure is an error, so each
// caller decides which statuses count as success.
base::Result<DNSProvider::Reply> DNSProvider::makeRequest(const std::string& method, const std::string& path,
                                                          const std::string& body) const {
  httpclient::Request req;
  req.method = method;
  req.url = config::GoDaddyAPIURL() + path;
  req.body = body;
  req.timeout = helper::ServiceTimeout(kTimeout);
  // The sso-key scheme sends key and secret joined by a colon.
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "sso-key " + key_ + ":" + secret_}};
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, httpclient::Do(req));
  return Reply{resp.status, std::move(resp.body)};
}

base::Result<std::vector<DNSRecord>> DNSProvider::readRecords(const std::string& path) const {
  TL_ASSIGN_OR_RETURN(Reply reply, makeRequest("GET", path, ""));
  // A 404 means the set does not exist yet; it is read as an empty set, so the first placement
  // writes just our record.
  if (reply.status == 404) return std::vector<DNSRecord>();
  if (reply.status != 200) {
    return base::Fail("could not read records; Status: " + std::to_string(reply.status) +
                      "; Body: " + helper::ClipText(reply.body));
  }
  auto records = ParseRecords(reply.body);
  if (!records) return base::Fail("godaddy: " + helper::UnexpectedAnswer(reply.status, records.error()).message());
  return records;
}

// The PUT body is the full set, so every record the set should keep must be in records.
base::Status DNSProvider::updateRecords(const std::vector<DNSRecord>& records, const std::string& path) const {
  const std::string body = RecordsJSON(records);
  TL_ASSIGN_OR_RETURN(Reply reply, makeRequest("PUT", path, body));
  if (reply.status != 200) {
    return base::Fail("could not create record " + body + "; Status: " + std::to_string(reply.status) +
                      "; Body: " + helper::ClipText(reply.body));
  }
  return {};
}

base::Result<std::string> DNSProvider::AddRecord(const dns_model::PushToCloudParams& params) {
  const std::string path = SetPath(params.Domain, params.SubDomain);
  // Priority 0 keeps priority out of the JSON, and the record name is the sub-domain as given.
  DNSRecord ours{params.RecordType, params.SubDomain, params.Value, 0, kTTL};
  std::vector<DNSRecord> records{ours};
  // Only a TXT set can hold other values beside ours.
  if (params.RecordType == "TXT") {
    TL_ASSIGN_OR_RETURN(auto existing, readRecords(path));
    records = MergeRecord(existing, ours);
  }
  TL_RETURN_IF_ERROR(updateRecords(records, path));
  // No id comes back; DeleteRecord is later given the value and full name instead.
  return std::string();
}

base::Status DNSProvider::DeleteRecord(std::string_view record_id, std::string_view domain) {
  // A record placed here has no id: the worker passes its value and name.
  std::string fqdn(domain);
  if (!fqdn.empty() && fqdn.back() == '.') fqdn.pop_back();
  TL_ASSIGN_OR_RETURN(std::string zone, helper::RegistrableDomain(fqdn));
  std::string name = fqdn == zone ? "@" : fqdn.substr(0, fqdn.size() - zone.size() - 1);
  const std::string path = SetPath(zone, name);
  TL_ASSIGN_OR_RETURN(auto existing, readRecords(path));
  std::vector<DNSRecord> rest = WithoutValue(existing, record_id);
  // No record held the value, so there is nothing to write or delete.
  if (rest.size() == existing.size()) return {};  // already gone
  // Other values remain, so they are written back without ours instead of deleting the set.
  if (!rest.empty()) return updateRecords(rest, path);
  TL_ASSIGN_OR_RETURN(Reply reply, makeRequest("DELETE", path, ""));
  // Ours was the last value, so the whole set is deleted; 404 counts as already gone.
  if (reply.status != 204 && reply.status != 200 && reply.status != 404) {
    return base::Fail("could not delete record " + std::string(record_id) + "; Status: " +
                      std::to_string(reply.status) + "; Body: " + helper::ClipText(reply.body));
  }
  return {};
}

}  // namespace godaddy
