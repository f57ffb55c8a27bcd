#include "internal/tlcore/acme_conf.h"

#include "codes/codes.h"
#include "config/config.h"
#include "model/db.h"
#include "model/queries.h"

namespace tlcore {

void to_json(nlohmann::ordered_json& j, const AuthzMethod& m) {
  j = nlohmann::ordered_json{{"name", m.Name}, {"type", m.Type}, {"prefix", m.Prefix}};
}

namespace {

// Reads the member key of j into out when it is present and not null; a
// member of another type throws.
template <class T>
void GetOptional(const nlohmann::ordered_json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, AuthzMethod& m) {
  if (!j.is_object()) throw nlohmann::ordered_json::type_error::create(302, "a validation method is not an object", &j);
  m = AuthzMethod{};
  GetOptional(j, "name", m.Name);
  GetOptional(j, "type", m.Type);
  GetOptional(j, "prefix", m.Prefix);
}

void to_json(nlohmann::ordered_json& j, const AcmeConfig& c) {
  nlohmann::ordered_json methods = nlohmann::ordered_json::array();
  for (const AuthzMethod& m : c.Authz) methods.push_back(m);
  j = nlohmann::ordered_json{{"id", c.ID},
                             {"version", c.Version},
                             {"name", c.Name},
                             {"brand_name", c.BrandName},
                             {"provider", c.Provider},
                             {"dir_url", c.DirURL},
                             {"authz", methods},
                             {"default", c.Default},
                             {"build_in", c.BuildIn},
                             {"create_at", base::FormatRFC3339(c.CreateAt)}};
}

void from_json(const nlohmann::ordered_json& j, AcmeConfig& c) {
  c = AcmeConfig{};
  GetOptional(j, "id", c.ID);
  GetOptional(j, "version", c.Version);
  GetOptional(j, "name", c.Name);
  GetOptional(j, "brand_name", c.BrandName);
  GetOptional(j, "provider", c.Provider);
  GetOptional(j, "dir_url", c.DirURL);
  GetOptional(j, "authz", c.Authz);
  GetOptional(j, "default", c.Default);
  GetOptional(j, "build_in", c.BuildIn);
  std::string created;
  GetOptional(j, "create_at", created);
  if (!created.empty()) {
    auto t = base::ParseTime(created);
    if (!t) throw nlohmann::ordered_json::other_error::create(501, "create_at is not a time", &j);
    c.CreateAt = *t;
  }
}

base::Result<AcmeConfig> DBToAcmeConfig(const model::AcmeConfig& row) {
  AcmeConfig c;
  try {
    auto methods = nlohmann::ordered_json::parse(row.authz);
    if (!methods.is_array()) return base::Fail("acme config " + std::to_string(row.id) + ": authz is not a list");
    c.Authz = methods.get<std::vector<AuthzMethod>>();
  } catch (const nlohmann::ordered_json::exception& e) {
    return base::Fail(std::string("acme config authz: ") + e.what());
  }
  c.ID = row.id;
  c.Version = row.version;
  c.Name = codes::Translate(row.name);
  c.BrandName = row.brand_name;
  c.Provider = row.provider;
  c.DirURL = row.dir_url;
  c.Default = row.is_default;
  c.BuildIn = row.build_in;
  c.CreateAt = row.create_at;
  return c;
}

base::Result<int64_t> AddAcmeConfig(const AcmeConfig& cfg) {
  TL_ASSIGN_OR_RETURN(model::AcmeConfig row, cfg.ToDB());
  TL_RETURN_IF_ERROR(model::Create(row));
  return row.id;
}

base::Status UpdateAcmeConfig(const AcmeConfig& cfg) {
  TL_ASSIGN_OR_RETURN(model::AcmeConfig row, cfg.ToDB());
  if (row.is_default) (void)model::SetAcmeConfigNoDefault();
  return model::UpdateAcmeConfig(row);
}

base::Result<std::vector<AcmeConfig>> GetAcmeConfigs() {
  TL_ASSIGN_OR_RETURN(auto rows, model::FindAll<model::AcmeConfig>());
  std::vector<AcmeConfig> out;
  for (const model::AcmeConfig& row : rows) {
    TL_ASSIGN_OR_RETURN(AcmeConfig c, DBToAcmeConfig(row));
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<AcmeConfig> GetAcmeConfig(int64_t id) {
  model::AcmeConfig row;
  row.id = id;
  if (id == 0) return base::Fail(model::ErrRowNotFound);
  TL_RETURN_IF_ERROR(model::Find(row));
  return DBToAcmeConfig(row);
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

std::vector<AcmeConfig> DefaultAcmeConfigs() {
  const AuthzMethod dns{"DNS", "dns-01", "_acme-challenge"};
  const AuthzMethod file{"FILE", "http-01", "/.well-known/acme-challenge/"};
  return {
      {.ID = 1,
       .Version = "v1",
       .Name = "Let's Encrypt多域名（3个月）",
       .BrandName = "Let's Encrypt",
       .Provider = "letsencrypt01",
       .DirURL = config::AcmeV1Directory(),
       .Authz = {dns, file},
       .Default = false,
       .BuildIn = true,
       .CreateAt = {}},
      {.ID = 2,
       .Version = "v2",
       .Name = "Let's Encrypt通配符（3个月）",
       .BrandName = "Let's Encrypt",
       .Provider = "letsencrypt02",
       .DirURL = config::AcmeV2Directory(),
       .Authz = {dns},
       .Default = false,
       .BuildIn = true,
       .CreateAt = {}},
  };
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
