// Fixed lookup data of the storage layer and the records that travel as JSON
// without being tables. The tables are built on first use and only read
// afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/schema.h"

namespace model {

// Layout of every time shown to the user interface: year-month-day
// hour:minute:second, 24-hour clock (base::FormatDisplay writes it).
inline constexpr std::string_view TimeFormatStr = "%Y-%m-%d %H:%M:%S";

// Product id of the maker's order service to brand name.
const std::map<std::string, std::string>& ProductID2Brand();

// The password of the PKCS#12 data made for the install agent and phones
// (the TL_COMMON_PFX_KEY setting).
const std::string& CommonPFXKey();

// One field of a stored secret or credential form as the user interface shows it.
struct FrontEndTemp {
  std::string key;
  std::string label;
  nlohmann::ordered_json value;  // any JSON value; null when unset
  bool sensitive = false;
  bool necessary = false;
};
void to_json(nlohmann::ordered_json& j, const FrontEndTemp& f);

// Field name to its template (value null, necessary false).
const std::map<std::string, FrontEndTemp>& DBFieldsToFrontEndFields();
// Field names shown for cloud API credentials, SSH keys and certificate keys.
const std::vector<std::string>& APIKeyFileds();
const std::vector<std::string>& SSHKeyFileds();
const std::vector<std::string>& SSLKeyFileds();

// One validation record of an AuthData.
struct AuthInfo {
  std::string auth_path;
  std::string auth_key;
  std::string auth_value;
  std::string status;
};
// One domain validation as the maker's one-click service returns it.
struct AuthData {
  std::string id;
  std::string auth_method;
  std::vector<AuthInfo> auth_info;
};
void to_json(nlohmann::ordered_json& j, const AuthInfo& a);
void from_json(const nlohmann::ordered_json& j, AuthInfo& a);
void to_json(nlohmann::ordered_json& j, const AuthData& a);
void from_json(const nlohmann::ordered_json& j, AuthData& a);

// What the install agent fetches with an install token.
struct CertInstallInfo {
  std::string cert_hash, site_name, ip_addr, port, host_name;
  std::string cert_pfx;  // Base64 PKCS#12 data
};
void to_json(nlohmann::ordered_json& j, const CertInstallInfo& c);

// A saved account as the API returns it; times as year-month-day
// hour:minute:second.
struct OutAccount {
  int64_t id = 0;
  std::string info;
  std::string account;
  std::string access_at;
  int64_t access_count = 0;
  std::string password;
  std::string create_at;
};
struct AccountListOut {
  int64_t count = 0;
  std::vector<OutAccount> accounts;
};
void to_json(nlohmann::ordered_json& j, const OutAccount& a);
void to_json(nlohmann::ordered_json& j, const AccountListOut& a);

// "id", "name", "path" (each left out when empty), "master", "exist",
// "last_open", "create_at" (RFC 3339).
void to_json(nlohmann::ordered_json& j, const RecentDB& r);

}  // namespace model
