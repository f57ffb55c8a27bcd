/*
 * Builds the storage layer's fixed lookup tables and converts records that are not tables to and
 * from JSON. Each table is a function-local static built on the first call and returned by const
 * reference, so every caller shares one instance, and C++ makes that first initialisation
 * thread-safe. The to_json functions write keys in ordered_json insertion order. The from_json
 * functions copy only string members through ReadText, so members of another type leave the target
 * field unchanged instead of throwing.
 */
#include "model/fixed.h"

#include "config/config.h"

namespace model {

const std::map<std::string, std::string>& ProductID2Brand() {
  static const std::map<std::string, std::string> table = {
      {"letsencrypt01", "Let's Encrypt"}, {"letsencrypt02", "Let's Encrypt"},
      {"veltrana01", "Veltrana"},         {"veltrana02", "Veltrana"},
      {"certum01", "Certum"},             {"certum02", "Certum"},
      {"rapidssl01", "RapidSSL"},         {"rapidssl02", "RapidSSL"},
  };
  return table;
}

const std::string& CommonPFXKey() { return config::CommonPFXKey(); }

const std::map<std::string, FrontEndTemp>& DBFieldsToFrontEndFields() {
  static const std::map<std::string, FrontEndTemp> table = [] {
    std::map<std::string, FrontEndTemp> t;
    // Each entry's key repeats its map key, and every template starts with a null value and
    // necessary false.
    auto add = [&](const std::string& key, const std::string& label, bool sensitive) {
      t[key] = FrontEndTemp{key, label, nullptr, sensitive, false};
    };
    add("id", "ID", false);
    add("platform", "平台", false);
    add("tags", "标签", false);
    add("key_type", "秘钥类型", false);
    add("strength", "秘钥强度", false);
    add("info", "秘钥信息", false);
    add("key_hash", "秘钥指纹", false);
    add("pin", "公钥256PIN", false);
    // These thirteen credential names are their own labels and the only sensitive entries. "ID"
    // and "id" are distinct keys because std::map compares case-sensitively, so the table holds 8
    // + 13 + 2 = 23 entries.
    for (const char* secret : {"AccessKeyId", "SecretId", "SecretKey", "AccessKeySecret",
                               "SecretAccessKey", "APIKey", "APISecret", "ID", "Token", "LoginEmail",
                               "GlobalAPIKey", "Key", "Secret"})
      add(secret, secret, true);
    // Labels fixed at start in the default language, whatever is chosen later.
    add("access_at", "最后使用于", false);
    add("create_at", "创建时间", false);
    return t;
  }();
  return table;
}

// Every name here must be a key of DBFieldsToFrontEndFields; the lookup tables test checks this.
const std::vector<std::string>& APIKeyFileds() {
  static const std::vector<std::string> fields = {
      "platform",  "tags",       "key_hash",     "AccessKeyId",     "SecretId",    "SecretKey",
      "AccessKeySecret", "SecretAccessKey", "APIKey", "APISecret", "ID", "Token", "LoginEmail",
      "GlobalAPIKey", "Key", "Secret", "access_at", "create_at"};
  return fields;
}

const std::vector<std::string>& SSHKeyFileds() {
  static const std::vector<std::string> fields = {"key_hash", "strength", "tags",
                                                  "pin",      "access_at", "create_at"};
  return fields;
}

// Certificate keys show the same six fields as SSH keys; this returns that same static vector.
const std::vector<std::string>& SSLKeyFileds() { return SSHKeyFileds(); }

// value may hold any JSON, and an unset one is written as null.
void to_json(nlohmann::ordered_json& j, const FrontEndTemp& f) {
  j = nlohmann::ordered_json{{"key", f.key},
                             {"label", f.label},
                             {"value", f.value},
                             {"sensitive", f.sensitive},
                             {"necessary", f.necessary}};
}

void to_json(nlohmann::ordered_json& j, const AuthInfo& a) {
  j = nlohmann::ordered_json{{"auth_path", a.auth_path},
                             {"auth_key", a.auth_key},
                             {"auth_value", a.auth_value},
                             {"status", a.status}};
}

namespace {

// Reads a text member when present and a string; anything else keeps out.
void ReadText(const nlohmann::ordered_json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // A present key whose value is a number, bool or null is ignored, because get<std::string> on a
  // non-string would throw.
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, AuthInfo& a) {
  ReadText(j, "auth_path", a.auth_path);
  ReadText(j, "auth_key", a.auth_key);
  ReadText(j, "auth_value", a.auth_value);
  // status is text here, so a numeric status in the input is dropped and the field keeps its prior
  // value.
  ReadText(j, "status", a.status);
}

void to_json(nlohmann::ordered_json& j, const AuthData& a) {
  j = nlohmann::ordered_json{{"id", a.id}, {"auth_method", a.auth_method}, {"auth_info", a.auth_info}};
}

void from_json(const nlohmann::ordered_json& j, AuthData& a) {
  ReadText(j, "id", a.id);
  ReadText(j, "auth_method", a.auth_method);
  // Cleared first so that parsing into a reused AuthData does not append to old entries; a missing
  // or non-array auth_info leaves the list empty.
  a.auth_info.clear();
  auto it = j.find("auth_info");
  if (it != j.end() && it->is_array()) {
    for (const auto& item : *it) {
      // Items that are not objects are skipped; top-level members other than the three read here,
      // such as "extra", are never looked at.
      if (item.is_object()) a.auth_info.push_back(item.get<AuthInfo>());
    }
  }
}

void to_json(nlohmann::ordered_json& j, const CertInstallInfo& c) {
  j = nlohmann::ordered_json{{"cert_hash", c.cert_hash}, {"site_name", c.site_name},
                             {"ip_addr", c.ip_addr},     {"port", c.port},
                             {"host_name", c.host_name}, {"cert_pfx", c.cert_pfx}};
}

void to_json(nlohmann::ordered_json& j, const OutAccount& a) {
  j = nlohmann::ordered_json{{"id", a.id},
                             {"info", a.info},
                             {"account", a.account},
                             {"access_at", a.access_at},
                             {"access_count", a.access_count},
                             {"password", a.password},
                             {"create_at", a.create_at}};
}

void to_json(nlohmann::ordered_json& j, const AccountListOut& a) {
  j = nlohmann::ordered_json{{"count", a.count}, {"accounts", a.accounts}};
}

// Unlike the other writers, this one omits id 0 and an empty name or path. master, exist and both
// times are always written, and a default time formats as "0001-01-01T00:00:00Z".
void to_json(nlohmann::ordered_json& j, const RecentDB& r) {
  j = nlohmann::ordered_json::object();
  if (r.id != 0) j["id"] = r.id;
  if (!r.name.empty()) j["name"] = r.name;
  if (!r.path.empty()) j["path"] = r.path;
  j["master"] = r.master;
  j["exist"] = r.exist;
  j["last_open"] = base::FormatRFC3339(r.last_open);
  j["create_at"] = base::FormatRFC3339(r.create_at);
}

}  // namespace model
