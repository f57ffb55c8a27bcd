// Process settings, read from the environment once at start by Init().
//
// The four settings of the system:
//   TL_DB_PATH        data folder, with a trailing "/" (required)
//   TL_API_ADDR       listen address, default "127.0.0.1:12200"
//   TL_RESOURCE_PATH  resource folder (required)
//   RUN_MODE          "production", anything else is development
// and the settings that hold values the program would otherwise build in:
//   TL_DEFAULT_PASSWORD     master password of a keystore whose user chose none
//   TL_RECOVERY_WRAP_KEY    32 hex digits: key that wraps recovery keys
//   TL_RECOVERY_WRAP_NONCE  24 hex digits: nonce used with it
//   TL_COMMON_PFX_KEY       password of PKCS#12 data made for agents and phones
//   TL_MOBILE_PROFILE_PASSWORD  password of the PKCS#12 in a phone's install profile
//   TL_CA_FILE              extra trusted CAs (PEM file) for outbound HTTPS
// and the base URLs of outside services (default: the real service; tests
// point them at local fakes):
//   TL_ACME_V1_DIRECTORY    default ACME version 1 directory
//   TL_ACME_V2_DIRECTORY    default ACME version 2 directory
//   TL_ALIYUN_DNS_URL, TL_ALIYUN_DOMAIN_URL, TL_QCLOUD_CNS_URL,
//   TL_HUAWEI_DNS_URL, TL_CLOUDFLARE_API_URL, TL_DNSPOD_API_URL,
//   TL_DNSCOM_API_URL, TL_GODADDY_API_URL  the DNS services
//   TL_ALIYUN_CAS_URL, TL_QCLOUD_SSL_URL  the cloud certificate services
// and the Linux stand-ins:
//   TL_DOC_OPENER           program that opens a document with the user's
//                           default application (default "xdg-open")
//   TL_PKCS11_MODULE        the PKCS#11 module of the USB tokens (default: the
//                           vendor module's file in the resource folder)
//   TL_NSSDB                the user's NSS database of identities (default
//                           "sql:" + ~/.pki/nssdb)
// and the request guard:
//   TL_ALLOW_NULL_ORIGIN    "true" lets requests with the opaque Origin
//                           "null" through (a desktop interface loaded from
//                           local files); off by default, since any web page
//                           can send that origin from a sandboxed frame
// and the test seams:
//   TL_BRAND_REBUILD_DELAY_MS  milliseconds the CA brand store's builder
//                           waits before each rebuild (default 0)
//
// The accessors return empty texts before Init() has run; afterwards the
// values never change and may be read from any thread without locking.
#pragma once

#include <chrono>
#include <string>

namespace config {

inline constexpr char kDefaultServerAddr[] = "127.0.0.1:12200";
inline constexpr char kProduction[] = "production";
inline constexpr char kDevelopment[] = "development";
inline constexpr char kDefaultAcmeV1Directory[] = "https://acme-v01.api.letsencrypt.org/directory";
inline constexpr char kDefaultAcmeV2Directory[] = "https://acme-v02.api.letsencrypt.org/directory";

// Reads every setting and creates the data folder (up to its last "/", each
// new level with mode 0700; a failure there is ignored). A missing
// TL_DB_PATH or TL_RESOURCE_PATH, or a malformed value of one of the built-in
// value settings, is logged at panic level, which ends the process.
void Init();

const std::string& DBPath();
const std::string& ServerAddr();
const std::string& ResourcePath();
const std::string& RunMode();
bool IsProduction();

const std::string& DefaultPassword();
// Raw bytes: 16 and 12 bytes long.
const std::string& RecoveryWrapKey();
const std::string& RecoveryWrapNonce();
const std::string& CommonPFXKey();
// Password of the PKCS#12 payload of a phone's install profile (it travels
// inside the profile); before Init() the built-in value.
inline constexpr char kMobileProfilePassword[] = "tewk581nzpsu";
const std::string& MobileProfilePassword();
// Empty when no extra CA file is set.
const std::string& CAFile();
// The default ACME directories; before Init() the built-in URLs.
const std::string& AcmeV1Directory();
const std::string& AcmeV2Directory();

// Base URLs of the DNS services, without a trailing "/".
inline constexpr char kAliyunDNSURL[] = "https://alidns.cn-shanghai.aliyuncs.com";
inline constexpr char kAliyunDomainURL[] = "https://domain.aliyuncs.com";
inline constexpr char kQCloudCNSURL[] = "https://cns.api.qcloud.com";
inline constexpr char kHuaweiDNSURL[] = "https://dns.cn-north-4.myhuaweicloud.com";
inline constexpr char kCloudflareAPIURL[] = "https://api.cloudflare.com/client/v4";
inline constexpr char kDNSPodAPIURL[] = "https://dnsapi.cn";
inline constexpr char kDNScomAPIURL[] = "https://www.dns.com";
inline constexpr char kGoDaddyAPIURL[] = "https://api.godaddy.com";
const std::string& AliyunDNSURL();
const std::string& AliyunDomainURL();
const std::string& QCloudCNSURL();
const std::string& HuaweiDNSURL();
const std::string& CloudflareAPIURL();
const std::string& DNSPodAPIURL();
const std::string& DNScomAPIURL();
const std::string& GoDaddyAPIURL();

// Base URLs of the cloud certificate services, without a trailing "/".
inline constexpr char kAliyunCASURL[] = "https://cas.aliyuncs.com";
inline constexpr char kQCloudSSLURL[] = "https://ssl.tencentcloudapi.com";
const std::string& AliyunCASURL();
const std::string& QCloudSSLURL();
// The document opener: a program name (looked up in PATH) or a path.
const std::string& DocOpener();
// The PKCS#11 module file of the USB tokens, as a clean path (repeated
// separators and "." or ".." elements resolved).
inline constexpr char kPKCS11ModuleName[] = "libgm3000_pkcs11.dylib";
const std::string& PKCS11Module();
// Test seam: how long the CA brand store's builder waits before each
// rebuild, so that tests can ask for chains of a keystore just opened while
// no rebuild has run. A value that is not a count of milliseconds is
// reported and 0 kept.
std::chrono::milliseconds BrandRebuildDelay();
// The NSS database of the user's identities, and its default.
const std::string& NSSDB();
std::string DefaultNSSDB();
// Whether TL_ALLOW_NULL_ORIGIN is exactly "true"; false before Init().
bool AllowNullOrigin();

// Creates every missing folder of path, each with mode 0700 (before umask).
// Exposed for tests and for callers that make private folders.
bool MakePrivateDirs(const std::string& path);

}  // namespace config
