#include "internal/tlcore/acme_conf.h"

#include "internal/tlcore/model.h"
#include "model/db.h"

namespace tlcore {

void to_json(nlohmann::ordered_json& j, const AuthzMethod& m) {
  j = nlohmann::ordered_json{{"name", m.Name}, {"type", m.Type}, {"prefix", m.Prefix}};
}

base::Result<model::AcmeConfig> AcmeConfig::ToDB() const {
  nlohmann::ordered_json methods = nlohmann::ordered_json::array();
  for (const AuthzMethod& m : Authz) methods.push_back(m);
  return model::AcmeConfig{
      .id = ID,
      .version = Version,
      .name = Name,
      .brand_name = BrandName,
      .provider = Provider,
      .dir_url = DirURL,
      .authz = methods.dump(),
      .is_default = Default,
      .build_in = BuildIn,
      .create_at = CreateAt,
  };
}

const std::vector<AcmeConfig>& DefaultAcmeConfigs() {
  static const std::vector<AcmeConfig> configs = [] {
    const AuthzMethod dns{"DNS", "dns-01", "_acme-challenge"};
    const AuthzMethod file{"FILE", "http-01", "/.well-known/acme-challenge/"};
    return std::vector<AcmeConfig>{
        {.ID = 1,
         .Version = "v1",
         .Name = "Let's Encrypt多域名（3个月）",
         .BrandName = "Let's Encrypt",
         .Provider = "letsencrypt01",
         .DirURL = kDefaultDirV1,
         .Authz = {dns, file},
         .Default = false,
         .BuildIn = true,
         .CreateAt = StartTime()},
        {.ID = 2,
         .Version = "v2",
         .Name = "Let's Encrypt通配符（3个月）",
         .BrandName = "Let's Encrypt",
         .Provider = "letsencrypt02",
         .DirURL = kDefaultDirV2,
         .Authz = {dns},
         .Default = false,
         .BuildIn = true,
         .CreateAt = StartTime()},
    };
  }();
  return configs;
}

base::Status InitAcmeConfig() {
  TL_ASSIGN_OR_RETURN(auto rows, model::FindAll<model::AcmeConfig>());
  if (!rows.empty()) return {};
  for (const AcmeConfig& c : DefaultAcmeConfigs()) {
    TL_ASSIGN_OR_RETURN(model::AcmeConfig row, c.ToDB());
    TL_RETURN_IF_ERROR(model::Create(row));
  }
  return {};
}

}  // namespace tlcore
