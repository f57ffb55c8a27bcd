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

// One validation method a configuration permits.
struct AuthzMethod {
  std::string Name;    // "DNS", "FILE", ...
  std::string Type;    // "dns-01" or "http-01"
  std::string Prefix;  // "_acme-challenge" or "/.well-known/acme-challenge/"
};
// "name", "type", "prefix". Reading takes a member that is missing or null
// as empty; a member of another type, or a method that is not an object,
// fails.
void to_json(nlohmann::ordered_json& j, const AuthzMethod& m);
void from_json(const nlohmann::ordered_json& j, AuthzMethod& m);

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

// "id", "version", "name", "brand_name", "provider", "dir_url", "authz",
// "default", "build_in", "create_at" (RFC 3339); no key is left out. Reading
// is strict: a key of the wrong type fails.
void to_json(nlohmann::ordered_json& j, const AcmeConfig& c);
void from_json(const nlohmann::ordered_json& j, AcmeConfig& c);

// The API form of a row: the methods decoded (a text that is not a JSON list
// fails), the name rendered in the current language.
base::Result<AcmeConfig> DBToAcmeConfig(const model::AcmeConfig& row);

base::Result<int64_t> AddAcmeConfig(const AcmeConfig& cfg);
// A default configuration first clears the flag of every row; an id that
// names no row changes nothing.
base::Status UpdateAcmeConfig(const AcmeConfig& cfg);
base::Result<std::vector<AcmeConfig>> GetAcmeConfigs();
base::Result<AcmeConfig> GetAcmeConfig(int64_t id);

// The built-in configurations, ids 1 and 2, with the directories of the
// TL_ACME_V1_DIRECTORY and TL_ACME_V2_DIRECTORY settings (the public ones by
// default) and no creation time, so that the row takes the time of its
// insertion.
std::vector<AcmeConfig> DefaultAcmeConfigs();

// Inserts the built-in configurations into the open keystore when its
// acme_configs table holds no row at all; a table with any row is left alone.
// The first failure is returned; rows inserted before it stay.
base::Status InitAcmeConfig();

}  // namespace tlcore
