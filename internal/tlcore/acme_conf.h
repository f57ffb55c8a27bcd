// ACME directory configurations: the two built-in ones and their seeding
// into a keystore that has none.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "model/schema.h"
#include "pkg/base/result.h"
#include "pkg/base/times.h"

namespace tlcore {

// Production directories of the built-in certificate authority.
inline constexpr char kDefaultDirV1[] = "https://acme-v01.api.letsencrypt.org/directory";
inline constexpr char kDefaultDirV2[] = "https://acme-v02.api.letsencrypt.org/directory";

// One validation method a configuration permits.
struct AuthzMethod {
  std::string Name;    // "DNS", "FILE", ...
  std::string Type;    // "dns-01" or "http-01"
  std::string Prefix;  // "_acme-challenge" or "/.well-known/acme-challenge/"
};
// "name", "type", "prefix".
void to_json(nlohmann::ordered_json& j, const AuthzMethod& m);

struct AcmeConfig {
  int64_t ID = 0;
  std::string Version;  // "v1" or "v2"
  std::string Name;     // stored untranslated; may be a message id
  std::string BrandName;
  std::string Provider;
  std::string DirURL;
  std::vector<AuthzMethod> Authz;
  bool Default = false;
  bool BuildIn = false;
  base::Time CreateAt;  // zero: the database default applies

  // The acme_configs row: the methods as their JSON list, the rest copied.
  base::Result<model::AcmeConfig> ToDB() const;
};

// The built-in configurations, ids 1 and 2, created at the process start time.
const std::vector<AcmeConfig>& DefaultAcmeConfigs();

// Inserts the built-in configurations into the open keystore when its
// acme_configs table holds no row at all; a table with any row is left alone.
// The first failure is returned; rows inserted before it stay.
base::Status InitAcmeConfig();

}  // namespace tlcore
