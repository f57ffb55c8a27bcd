// Read-only tables, process-wide texts and fixed error values of the core,
// and the views of the keystore's configuration and activity log.
//
// The tables are built once on first use and never change; they may be read
// from any thread without locking.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/times.h"

namespace tlcore {

// ---- Kinds of rows in the keys table (keys.ext_type) -----------------------

inline constexpr char kKeyTypeRSA[] = "tl_cert_private_key_rsa";
inline constexpr char kKeyTypeECC[] = "tl_cert_private_key_ecc";
inline constexpr char kKeyTypeSM2[] = "tl_cert_private_key_sm2";
inline constexpr char kKeyTypePQC[] = "tl_cert_private_key_pqc";
// A private key of any other algorithm; also the key_type of every
// certificate and SSH private key row.
inline constexpr char kKeyTypeCertPrivateKey[] = "tl_cert_private_key";
inline constexpr char kKeyTypeSSHKey[] = "tl_ssh_key";
inline constexpr char kKeyTypeAPIKey[] = "tl_api_key";
inline constexpr char kKeyTypePassword[] = "tl_password";
inline constexpr char kKeyTypeAcmeKey[] = "tl_acme_key";
inline constexpr char kKeyTypeSSHPassword[] = "tl_ssh_password";

// Public-key algorithm name ("RSA", "ECDSA", "SM2", "ML-DSA", "API_KEY",
// "SSH_KEY") to key kind. Other names are absent.
const std::map<std::string, std::string, std::less<>>& TLKeyTypes();

// ---- Credential templates of cloud and DNS platforms -----------------------

struct CloudAuthKey {
  std::string CloudKey;                // platform id, stored after "APIKey:"
  std::string CloudLabel;              // message id of the display label
  std::vector<std::string> KeyFileds;  // credential field names, form order
};

const CloudAuthKey& AliyunTemp();
const CloudAuthKey& QCloudTemp();
const CloudAuthKey& HWCloudTemp();
const CloudAuthKey& DNSComTemp();
const CloudAuthKey& DNSPodTemp();
const CloudAuthKey& CloudFlareTemp();
const CloudAuthKey& GoDaddyTemp();

// The seven templates in form order: aliyun, qcloud, huaweicloud, dnscom,
// dnspod, cloudflare, godaddy.
const std::vector<CloudAuthKey>& CloudAuthKeyTemps();
// Platform id to template (the same seven).
const std::map<std::string, CloudAuthKey, std::less<>>& CloudAuthKeyTempMap();

// ---- Default key settings ---------------------------------------------------

inline constexpr int DefeultPubKeyAlgo = 1;         // RSA
inline constexpr int DefeultPubKeyStrength = 2048;  // bits
inline constexpr int DefaultSignHashAlgo = 256;     // SHA-256

// ---- Process-wide texts -------------------------------------------------------

// The process start time, and its local wall clock as year-month-day
// hour:minute:second. Fixed the first time either is read; InitTables()
// fixes it at start-up.
const base::Time& StartTime();
const std::string& StartAt();

// Program version, build time and build-tool version; set once by the
// server's start-up before it serves requests, empty before.
struct BuildInfo {
  std::string Version;
  std::string BuildAt;
  std::string BuildToolVersion;
};
void SetBuildInfo(BuildInfo info);
BuildInfo GetBuildInfo();

// Builds every table and fixes StartAt. Process set-up calls it once; the
// accessors also build their table on first use.
void InitTables();

// ---- Fixed error values, compared by identity --------------------------------

inline const base::Error ErrPasswordError = base::Error::Sentinel("password error");
inline const base::Error ErrNoAvaiableCert = base::Error::Sentinel("no avaible cert");
inline const base::Error ErrIISNoPassword = base::Error::Sentinel("paltform IIS or JKS need password");
inline const base::Error ErrSM2UnsupportPlatform =
    base::Error::Sentinel("SM2 cert not support export to this paltform");
inline const base::Error ErrUnsupportWildCardDomain = base::Error::Sentinel("该产品不支持通配符");
inline const base::Error ErrCannotCompleteOrderStatus = base::Error::Sentinel("该状态订单无法完成");
inline const base::Error ErrCertAlreadyExpired = base::Error::Sentinel("证书已过期");
inline const base::Error ErrDeleteDefaultAcmeConfig = base::Error::Sentinel("默认ACME配置不可删除");
inline const base::Error ErrUnknowKeyType = base::Error::Sentinel("未知的私钥类型");
inline const base::Error ErrNoAvailableAcmeAccount = base::Error::Sentinel("ACME账号不可用");
inline const base::Error ErrWrongOrderInfo = base::Error::Sentinel("订单信息错误");
inline const base::Error ErrNoKeyUsage = base::Error::Sentinel("密钥用途不可为空");
inline const base::Error ErrNoEmailForEmailCert = base::Error::Sentinel("邮件证书邮箱不可为空");
inline const base::Error ErrNoCommonName = base::Error::Sentinel("通用名称不可为空");
inline const base::Error ErrNotStandardCertPolicy = base::Error::Sentinel("证书政策ID不规范");
inline const base::Error ErrCertNotFound = base::Error::Sentinel("证书不存在");
inline const base::Error ErrKeyNotFound = base::Error::Sentinel("私钥不存在");
inline const base::Error ErrCreateAgentSever = base::Error::Sentinel("代理服务启动失败");
inline const base::Error ErrTokenCertNotMatch = base::Error::Sentinel("Token与证书不匹配");
inline const base::Error ErrTokenInvaild = base::Error::Sentinel("无效的Token");
inline const base::Error ErrNoCertScanTask = base::Error::Sentinel("未获取到正在处理的扫描任务");
inline const base::Error ErrSetCertCalendarRemind = base::Error::Sentinel("设置证书日历到期提醒失败");
inline const base::Error ErrIISNoPrivateKey = base::Error::Sentinel("tlcore: not find match private key");
inline const base::Error ErrExistRecoverKey = base::Error::Sentinel("tlcore: alreay have recover key");
inline const base::Error ErrRecoverKeyNotSet = base::Error::Sentinel("tlcore: recover key not set");

// ---- Views --------------------------------------------------------------------

// The configuration of the open keystore as the heartbeat route shows it.
struct Config {
  int64_t Verson = 0;
  std::string UUID;
  bool ShowCertApplyMenu = false;
  bool RecoverKeyAlreadySet = false;
  std::string Theme;
};
// "version", "uuid", "show_cert_apply_menu", "recover_key_already_set", "theme".
void to_json(nlohmann::ordered_json& j, const Config& c);

// One activity-log line.
struct Log {
  int64_t Key = 0;
  std::string Info;
  std::string CreateAt;  // year-month-day hour:minute:second
};
// "key", "info", "create_at".
void to_json(nlohmann::ordered_json& j, const Log& l);

struct LogList {
  std::vector<Log> Logs;
  int64_t Count = 0;
};
// "logs", then "count".
void to_json(nlohmann::ordered_json& j, const LogList& l);

// One SSH deployment target with its decrypted password.
struct SSHInfo {
  int64_t ID = 0;
  std::string Tags;
  std::string UserName;
  std::string Host;
  std::string Port;
  std::string Password;  // empty when the target has no password
  int64_t KeyID = 0;
  std::string AuthType;
  std::string ServerType;
  std::string CertPath;
  std::string KeyPath;
  std::string Reload;
  std::string AccessAt;  // year-month-day hour:minute:second
  std::string CreateAt;
};
// "id", "tags", "user_name", "host", "port", "password", "ssh_key_id",
// "auth_type", "server_type", "cert_path", "key_path", "reload",
// "access_at", "create_at".
void to_json(nlohmann::ordered_json& j, const SSHInfo& s);

// One row of the target list.
struct SSHInfoSimple {
  int64_t ID = 0;
  std::string Tags;
  std::string Info;  // user_name "@" host
  std::string Port;
  std::string AuthType;
  std::string ServerType;
  int64_t KeyID = 0;
  int64_t PassID = 0;
  std::string CreateAt;
};
// "id", "tags", "host_info", "port", "auth_type", "server_type",
// "ssh_key_id", "pass_id", "create_at".
void to_json(nlohmann::ordered_json& j, const SSHInfoSimple& s);

struct SSHInfoList {
  int64_t Count = 0;
  std::vector<SSHInfoSimple> Infos;
};
// "count", then "ssh_info_simples" (a list, never null).
void to_json(nlohmann::ordered_json& j, const SSHInfoList& l);

}  // namespace tlcore
