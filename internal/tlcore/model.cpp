/*
 * Holds process-wide tables built once on first use: the DNS-provider credential templates, a
 * lookup of them by key, the key-type names, and the process start time with its display text.
 * Build info is the only state that changes, and a mutex guards it. InitTables forces both
 * statics, so the start time is taken at that call. The to_json overloads fix each object's key
 * order through ordered_json.
 */
#include "internal/tlcore/model.h"

#include <mutex>

namespace tlcore {
namespace {

CloudAuthKey Temp(std::string key, std::string label, std::vector<std::string> fields) {
  return CloudAuthKey{std::move(key), std::move(label), std::move(fields)};
}

struct Tables {
  std::vector<CloudAuthKey> temps;
  // std::less<> lets lookups take a string_view without building a std::string.
  std::map<std::string, CloudAuthKey, std::less<>> temp_map;
  std::map<std::string, std::string, std::less<>> key_types;
};

const Tables& GetTables() {
  // A function-local static, so the first caller from any thread builds it and later callers get
  // the same object.
  static const Tables t = [] {
    Tables t;
    // The accessors below index this vector by position, AliyunTemp as element 0 through
    // GoDaddyTemp as element 6; reordering here changes what they return.
    t.temps = {
        Temp("aliyun", "阿里云", {"AccessKeyId", "AccessKeySecret"}),
        Temp("qcloud", "腾讯云", {"SecretId", "SecretKey"}),
        Temp("huaweicloud", "华为云", {"AccessKeyId", "SecretAccessKey"}),
        Temp("dnscom", "DNS.COM", {"APIKey", "APISecret"}),
        Temp("dnspod", "DNSPOD", {"ID", "Token"}),
        Temp("cloudflare", "CLOUDFLARE", {"LoginEmail", "GlobalAPIKey"}),
        Temp("godaddy", "GoDaddy", {"Key", "Secret"}),
    };
    // The keys are unique, so emplace drops none; the map holds copies of the vector's entries.
    for (const CloudAuthKey& c : t.temps) t.temp_map.emplace(c.CloudKey, c);
    t.key_types = {
        {"RSA", kKeyTypeRSA},         {"ECDSA", kKeyTypeECC},      {"SM2", kKeyTypeSM2},
        {"ML-DSA", kKeyTypePQC},      {"API_KEY", kKeyTypeAPIKey}, {"SSH_KEY", kKeyTypeSSHKey},
    };
    return t;
  }();
  return t;
}

struct Start {
  base::Time time;
  std::string text;
};

const Start& GetStart() {
  static const Start s = [] {
    // Time and text come from one reading, so StartAt always formats StartTime exactly.
    base::Time now = base::Time::Now();
    return Start{now, base::FormatDisplay(now)};
  }();
  return s;
}

std::mutex build_mu;
BuildInfo build_info;

}  // namespace

const std::map<std::string, std::string, std::less<>>& TLKeyTypes() { return GetTables().key_types; }

const std::vector<CloudAuthKey>& CloudAuthKeyTemps() { return GetTables().temps; }
const std::map<std::string, CloudAuthKey, std::less<>>& CloudAuthKeyTempMap() { return GetTables().temp_map; }
const CloudAuthKey& AliyunTemp() { return GetTables().temps[0]; }
const CloudAuthKey& QCloudTemp() { return GetTables().temps[1]; }
const CloudAuthKey& HWCloudTemp() { return GetTables().temps[2]; }
const CloudAuthKey& DNSComTemp() { return GetTables().temps[3]; }
const CloudAuthKey& DNSPodTemp() { return GetTables().temps[4]; }
const CloudAuthKey& CloudFlareTemp() { return GetTables().temps[5]; }
const CloudAuthKey& GoDaddyTemp() { return GetTables().temps[6]; }

const base::Time& StartTime() { return GetStart().time; }
const std::string& StartAt() { return GetStart().text; }

void SetBuildInfo(BuildInfo info) {
  std::lock_guard lock(build_mu);
  build_info = std::move(info);
}

// Returns a copy taken under the lock, so a concurrent SetBuildInfo never yields a half-written
// value.
BuildInfo GetBuildInfo() {
  std::lock_guard lock(build_mu);
  return build_info;
}

void InitTables() {
  GetStart();
  GetTables();
}

void to_json(nlohmann::ordered_json& j, const Config& c) {
  j = nlohmann::ordered_json{{"version", c.Verson},
                             {"uuid", c.UUID},
                             {"show_cert_apply_menu", c.ShowCertApplyMenu},
                             {"recover_key_already_set", c.RecoverKeyAlreadySet},
                             {"theme", c.Theme}};
}

void to_json(nlohmann::ordered_json& j, const Log& l) {
  j = nlohmann::ordered_json{{"key", l.Key}, {"info", l.Info}, {"create_at", l.CreateAt}};
}

// "logs" is written before "count" and ordered_json keeps that order; an empty list still yields
// "logs": [].
void to_json(nlohmann::ordered_json& j, const LogList& l) {
  j = nlohmann::ordered_json::object();
  j["logs"] = nlohmann::ordered_json::array();
  for (const Log& line : l.Logs) j["logs"].push_back(line);
  j["count"] = l.Count;
}

void to_json(nlohmann::ordered_json& j, const SSHInfo& s) {
  j = nlohmann::ordered_json{
      {"id", s.ID},           {"tags", s.Tags},
      {"user_name", s.UserName}, {"host", s.Host},
      {"port", s.Port},       {"password", s.Password},
      {"ssh_key_id", s.KeyID}, {"auth_type", s.AuthType},
      {"server_type", s.ServerType}, {"cert_path", s.CertPath},
      {"key_path", s.KeyPath}, {"reload", s.Reload},
      {"access_at", s.AccessAt}, {"create_at", s.CreateAt},
  };
}

void to_json(nlohmann::ordered_json& j, const SSHInfoSimple& s) {
  j = nlohmann::ordered_json{
      {"id", s.ID},           {"tags", s.Tags},
      {"host_info", s.Info},  {"port", s.Port},
      {"auth_type", s.AuthType}, {"server_type", s.ServerType},
      {"ssh_key_id", s.KeyID}, {"pass_id", s.PassID},
      {"create_at", s.CreateAt},
  };
}

// Here count comes first, then the array.
void to_json(nlohmann::ordered_json& j, const SSHInfoList& l) {
  j = nlohmann::ordered_json::object();
  j["count"] = l.Count;
  j["ssh_info_simples"] = nlohmann::ordered_json::array();
  for (const SSHInfoSimple& s : l.Infos) j["ssh_info_simples"].push_back(s);
}

}  // namespace tlcore
