// One DNS record to place with a stored API key. The cloud certificate
// upload fills the same record with other contents (see its module).
#pragma once

#include <cstdint>
#include <string>

namespace dns_model {

struct PushToCloudParams {
  int64_t KeyId = 0;            // id of the stored API key
  std::string SubDomainHuawei;  // fully qualified record name: SubDomain + "." + Domain
  std::string Domain;           // registrable domain (public suffix plus one label)
  std::string SubDomain;        // record name relative to Domain
  std::string RecordType;       // "TXT" or "CNAME"
  std::string Value;            // record value
};

}  // namespace dns_model
