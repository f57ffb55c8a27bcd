// DNS hosting services behind one small interface, so that the record
// dispatch can place and remove a validation record without knowing the
// service. A provider is made for each placement or removal and dropped
// afterwards; it holds no shared state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/third/dnsprovider/dns_model/dns_model.h"

namespace dnsprovider {

using Credentials = std::map<std::string, std::string>;

class Provider {
 public:
  virtual ~Provider() = default;
  // Places the record; the record id may be empty when the service gives none.
  virtual base::Result<std::string> AddRecord(const dns_model::PushToCloudParams& params) = 0;
  // Removes a record placed before: the id AddRecord returned and the
  // registrable domain, or (for a record placed without an id) the record
  // value and the fully qualified name.
  virtual base::Status DeleteRecord(std::string_view record_id, std::string_view domain) = 0;
};

// "cloudflare", "dnspod", "dnscom" or "godaddy"; any other id fails with
// "unrecognized DNS provider: <id>".
base::Result<std::unique_ptr<Provider>> NewDNSChallengeProviderByName(std::string_view id, const Credentials& creds);

// A credential field, empty when missing.
inline std::string CredentialField(const Credentials& creds, const char* key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string() : it->second;
}

}  // namespace dnsprovider
