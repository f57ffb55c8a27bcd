/*
 * Reads the process settings from environment variables into file-level globals, in Init, and
 * serves them through accessors that return references to those globals. Init ends the process
 * through a panic log when a required setting is missing or a built-in value setting is malformed.
 * It strips trailing slashes from base URLs, cleans the module path and creates the data folder. A
 * setting that is unset or empty falls back to its compiled-in default. Init must finish before
 * readers use the references; a later Init call overwrites the same globals in place.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "pkg/base/log.h"

namespace config {
namespace {

// Every field starts empty except the ACME directories and the phone profile password, which hold
// their built-in values so that their accessors return those before Init.
struct Settings {
  std::string db_path, server_addr, resource_path, run_mode;
  std::string default_password, recovery_wrap_key, recovery_wrap_nonce, common_pfx_key, ca_file;
  std::string acme_v1_directory = kDefaultAcmeV1Directory, acme_v2_directory = kDefaultAcmeV2Directory;
  std::string doc_opener;
  std::string mobile_profile_password = kMobileProfilePassword;
  bool allow_null_origin = false;
};
Settings g;

// Unset and empty both come back as "", so callers cannot tell them apart.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Reads a setting, or its default when unset or empty.
std::string EnvOr(const char* name, const char* fallback) {
  std::string v = Env(name);
  return v.empty() ? std::string(fallback) : v;
}

// Filled only by Init, so these URLs are empty before it runs.
struct DNSSettings {
  std::string aliyun_dns, aliyun_domain, qcloud_cns, huawei_dns, cloudflare, dnspod, dnscom, godaddy;
};
DNSSettings dns;

struct CloudCertSettings {
  std::string aliyun_cas, qcloud_ssl;
};
CloudCertSettings cloud_cert;
std::string pkcs11_module;
std::string nssdb;
std::chrono::milliseconds brand_rebuild_delay{0};

// A path with repeated separators and "." or ".." elements resolved, and no
// trailing separator (except the root itself).
std::string CleanPath(const std::string& path) {
  // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"), hence the loop. The size
  // check keeps the root "/". For example, "/res//lib/../x.so" becomes "/res/x.so".
  if (path.empty()) return ".";
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// A base URL setting without its trailing "/".
std::string URLSetting(const char* name, const char* fallback) {
  std::string v = EnvOr(name, fallback);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

// -1 marks a non-hex character so that HexSetting can reject the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly `bytes` bytes of hexadecimal or ends start-up.
std::string HexSetting(const char* name, const char* fallback, size_t bytes) {
  std::string text = EnvOr(name, fallback);
  std::string out;
  // The length check comes first and forces an even length, so text[i + 1] below is always in
  // range. For 16 bytes, 32 digits are needed, and 31 fail before the loop.
  bool ok = text.size() == bytes * 2;
  for (size_t i = 0; ok && i < text.size(); i += 2) {
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) ok = false;
    else out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!ok) base::log::Panic("config: {} must be {} hexadecimal digits", name, bytes * 2);
  return out;
}

// Only the standard alphabet is accepted, with no padding "=" and no URL-safe "-" or "_".
bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The built-in values, kept for keystores and peers that rely on them.
constexpr char kDefaultPassword[] = "cXZ7cj4sYQZaJFMp";
constexpr char kRecoveryWrapKey[] = "7c0e4f92d51b8a6e03f7c29d84be1a56";
constexpr char kRecoveryWrapNonce[] = "5d2a9f063e7b41c8e0a35f6d";
constexpr char kCommonPFXKey[] = "qopzvantemkrub7sacowyl";

}  // namespace

// Calls mkdir on each prefix that ends just before a '/', then on the whole path. Starting at 1
// skips the empty prefix of an absolute path. EEXIST passes, and existing levels keep their mode.
// For "a/b/", mkdir runs on "a", "a/b", then "a/b/" (EEXIST). The first other error returns false
// and leaves the levels already made.
bool MakePrivateDirs(const std::string& path) {
  if (path.empty()) return true;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void Init() {
  g.db_path = Env("TL_DB_PATH");
  // TL_DB_PATH is checked first; the panic ends the process there, so a missing TL_RESOURCE_PATH
  // is not reported as well.
  if (g.db_path.empty()) base::log::Panic("请设置TL_DB_PATH环境变量");
  size_t slash = g.db_path.rfind('/');
  // Only the part up to and including the last '/' is created: "c/d/data" makes "c/d" but not
  // "data".
  if (slash != std::string::npos) MakePrivateDirs(g.db_path.substr(0, slash + 1));

  g.server_addr = Env("TL_API_ADDR");
  if (g.server_addr.empty()) {
    g.server_addr = kDefaultServerAddr;
    base::log::Warning("环境变量TL_API_ADDR为空，默认监听:{}", g.server_addr);
  }

  g.resource_path = Env("TL_RESOURCE_PATH");
  if (g.resource_path.empty()) base::log::Panic("请设置TL_RESOURCE_PATH环境变量");

  // Only the exact text "production" selects production mode; case or spaces make it development.
  g.run_mode = Env("RUN_MODE") == kProduction ? kProduction : kDevelopment;

  g.default_password = EnvOr("TL_DEFAULT_PASSWORD", kDefaultPassword);
  // Only the length and the alphabet are checked, not whether the text decodes.
  bool password_ok = g.default_password.size() == 16;
  for (char c : g.default_password) password_ok = password_ok && IsBase64Char(c);
  if (!password_ok) base::log::Panic("config: TL_DEFAULT_PASSWORD must be 16 Base64 characters");

  // 16 and 12 bytes, so 32 and 24 hex digits.
  g.recovery_wrap_key = HexSetting("TL_RECOVERY_WRAP_KEY", kRecoveryWrapKey, 16);
  g.recovery_wrap_nonce = HexSetting("TL_RECOVERY_WRAP_NONCE", kRecoveryWrapNonce, 12);

  g.common_pfx_key = EnvOr("TL_COMMON_PFX_KEY", kCommonPFXKey);
  g.mobile_profile_password = EnvOr("TL_MOBILE_PROFILE_PASSWORD", kMobileProfilePassword);

  g.ca_file = Env("TL_CA_FILE");
  // Readability is checked once, at start.
  if (!g.ca_file.empty() && ::access(g.ca_file.c_str(), R_OK) != 0)
    base::log::Panic("config: TL_CA_FILE {} cannot be read", g.ca_file);

  dns.aliyun_dns = URLSetting("TL_ALIYUN_DNS_URL", kAliyunDNSURL);
  dns.aliyun_domain = URLSetting("TL_ALIYUN_DOMAIN_URL", kAliyunDomainURL);
  dns.qcloud_cns = URLSetting("TL_QCLOUD_CNS_URL", kQCloudCNSURL);
  dns.huawei_dns = URLSetting("TL_HUAWEI_DNS_URL", kHuaweiDNSURL);
  dns.cloudflare = URLSetting("TL_CLOUDFLARE_API_URL", kCloudflareAPIURL);
  dns.dnspod = URLSetting("TL_DNSPOD_API_URL", kDNSPodAPIURL);
  dns.dnscom = URLSetting("TL_DNSCOM_API_URL", kDNScomAPIURL);
  dns.godaddy = URLSetting("TL_GODADDY_API_URL", kGoDaddyAPIURL);
  // The ACME directories use EnvOr, not URLSetting, so their trailing slashes are kept.
  g.acme_v1_directory = EnvOr("TL_ACME_V1_DIRECTORY", kDefaultAcmeV1Directory);
  g.acme_v2_directory = EnvOr("TL_ACME_V2_DIRECTORY", kDefaultAcmeV2Directory);
  cloud_cert.aliyun_cas = URLSetting("TL_ALIYUN_CAS_URL", kAliyunCASURL);
  cloud_cert.qcloud_ssl = URLSetting("TL_QCLOUD_SSL_URL", kQCloudSSLURL);
  g.doc_opener = EnvOr("TL_DOC_OPENER", "xdg-open");
  g.allow_null_origin = Env("TL_ALLOW_NULL_ORIGIN") == "true";

  // The default joins the resource path and the module name, and CleanPath collapses the resulting
  // double slash: "/res/" gives "/res//name", which becomes "/res/name".
  pkcs11_module = CleanPath(EnvOr("TL_PKCS11_MODULE", (g.resource_path + "/" + kPKCS11ModuleName).c_str()));
  // The default is read from HOME at the time of the Init call.
  nssdb = EnvOr("TL_NSSDB", DefaultNSSDB().c_str());

  // Reset on every call, so that an unset variable on a later Init does not keep an earlier value.
  brand_rebuild_delay = std::chrono::milliseconds(0);
  if (const std::string delay = Env("TL_BRAND_REBUILD_DELAY_MS"); !delay.empty()) {
    int64_t ms = 0;
    // The whole text must parse. "x" fails, "10ms" stops at 'm', and "-5" parses but is negative;
    // each warns and keeps 0.
    auto [end, ec] = std::from_chars(delay.data(), delay.data() + delay.size(), ms);
    if (ec != std::errc() || end != delay.data() + delay.size() || ms < 0) {
      base::log::Warning("config: TL_BRAND_REBUILD_DELAY_MS {} is not a count of milliseconds, using 0", delay);
    } else {
      brand_rebuild_delay = std::chrono::milliseconds(ms);
    }
  }
}

// Each accessor returns a reference into the globals that Init rewrites.
const std::string& DBPath() { return g.db_path; }
const std::string& ServerAddr() { return g.server_addr; }
const std::string& ResourcePath() { return g.resource_path; }
const std::string& RunMode() { return g.run_mode; }
bool IsProduction() { return g.run_mode == kProduction; }
const std::string& DefaultPassword() { return g.default_password; }
const std::string& RecoveryWrapKey() { return g.recovery_wrap_key; }
const std::string& RecoveryWrapNonce() { return g.recovery_wrap_nonce; }
const std::string& CommonPFXKey() { return g.common_pfx_key; }
const std::string& MobileProfilePassword() { return g.mobile_profile_password; }
const std::string& CAFile() { return g.ca_file; }
const std::string& AliyunDNSURL() { return dns.aliyun_dns; }
const std::string& AliyunDomainURL() { return dns.aliyun_domain; }
const std::string& QCloudCNSURL() { return dns.qcloud_cns; }
const std::string& HuaweiDNSURL() { return dns.huawei_dns; }
const std::string& CloudflareAPIURL() { return dns.cloudflare; }
const std::string& DNSPodAPIURL() { return dns.dnspod; }
const std::string& DNScomAPIURL() { return dns.dnscom; }
const std::string& GoDaddyAPIURL() { return dns.godaddy; }
const std::string& AcmeV1Directory() { return g.acme_v1_directory; }
const std::string& AcmeV2Directory() { return g.acme_v2_directory; }
const std::string& AliyunCASURL() { return cloud_cert.aliyun_cas; }
const std::string& QCloudSSLURL() { return cloud_cert.qcloud_ssl; }
const std::string& DocOpener() { return g.doc_opener; }
const std::string& PKCS11Module() { return pkcs11_module; }
const std::string& NSSDB() { return nssdb; }
std::chrono::milliseconds BrandRebuildDelay() { return brand_rebuild_delay; }
bool AllowNullOrigin() { return g.allow_null_origin; }
std::string DefaultNSSDB() {
  const char* home = std::getenv("HOME");
  // Without HOME the result is "sql:/.pki/nssdb".
  return std::string("sql:") + (home != nullptr ? home : "") + "/.pki/nssdb";
}

}  // namespace config
