/*
 * Serves the phone side of certificate installation. The two main-API handlers start the LAN side
 * server, issue a token bound to the request's values and answer a URL that carries them. The
 * phone routes then rebuild that binding from their own query and serve only when the token
 * matches. On iOS the phone fetches getprofile, posts its reply to regdevice, is redirected to
 * cert/install with that reply as Data, and receives the install profile; Android fetches one
 * PKCS#12 file. Tokens live in one process-wide table, and the side server is one lazily made
 * instance whose current address every later URL reuses.
 */
#include "internal/services/mobile.h"

#include <optional>
#include <shared_mutex>
#include <vector>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/server/handler.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/mobile.h"
#include "internal/tlcore/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/net.h"
#include "pkg/helper/sign_util.h"

namespace services {
namespace {

// Used for both the registration profile and the install profile answers.
constexpr char kProfileType[] = "application/x-apple-aspen-config";
constexpr char kPKCS12Type[] = "application/x-pkcs12";
// The body gate compares request paths against this text exactly, and the profile embeds it in the
// registration URL, so both uses move together.
constexpr char kRegDevicePath[] = "/api/v1/ios/regdevice";
constexpr char kIOSInstallPath[] = "/api/v1/ios/cert/install";
constexpr char kIOSProfilePath[] = "/api/v1/ios/getprofile";
constexpr char kAndroidInstallPath[] = "/api/v1/android/cert/install";

// Catalogue ids of the instruction texts, answered in the current language.
constexpr char kSafariHint[] =
    "请按照以下步骤，在Safari内安装：\r\n 第一步：右击右上角的按钮。\r\n 第二步：选择在“Safari“浏览器打开。";
// Shown instead of the file when the Android route finds the in-app marker in the user agent.
constexpr char kBrowserHint[] =
    "请按照以下步骤，在浏览器内安装：\r\n 第一步：右击右上角的按钮。\r\n 第二步：选择在浏览器打开。";

// Heap-allocated once and never deleted, so the table outlives every static destructor and stays
// usable by handlers still running at exit; first use is thread-safe by the rules for
// function-local statics.
MobileTokens& Tokens() {
  static MobileTokens* tokens = new MobileTokens();
  return *tokens;
}

void Answer(server::Context& c, codes::Code code) { server::RenderCode(c, code); }

// The instruction text in the current language followed by the envelope
// with code 0.
void AnswerHint(server::Context& c, const char* hint) {
  internal::ServiceResponse resp;
  resp.code = codes::OK;
  // The body is the translated text directly followed by the rendered envelope, sent together as
  // one HTTP 200 answer with the JSON content type.
  c.Data(200, internal::kJSONContentType, codes::Message(hint).Tr() + resp.Render());
}

// The values of keys, or nullopt when one is missing.
std::optional<std::vector<std::string>> Required(const server::Context& c, std::initializer_list<const char*> keys) {
  // Values come back in the order of keys, so callers unpack by position; a key present with an
  // empty value is accepted, and only an absent one fails.
  std::vector<std::string> out;
  for (const char* k : keys) {
    auto v = c.GetQuery(k);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

bool TokenValid(const server::Context& c, const std::string& binding) {
  auto token = c.GetQuery(kMobileTokenKey);
  // An empty token is refused before the table is consulted, and Check passes only when the stored
  // binding equals the one rebuilt here, so any changed value in the URL fails.
  return token && !token->empty() && Tokens().Check(*token, binding, MobileTokens::Clock::now());
}

// Checks the URL's token against binding; false when the answer was sent.
bool TokenOK(server::Context& c, const std::string& binding, const char* route) {
  // Missing and empty tokens alike answer ParamEmpty; a present but unknown, expired or
  // differently bound one answers SystemErr, and both are logged only at debug level.
  if (c.Query(kMobileTokenKey).empty()) {
    base::log::Debug("services.{}: request without token", route);
    Answer(c, codes::ParamEmpty);
    return false;
  }
  if (!TokenValid(c, binding)) {
    base::log::Debug("services.{}: unknown or expired token", route);
    Answer(c, codes::SystemErr);
    return false;
  }
  return true;
}

// The body of the registration route (a device reply) is received only
// with a valid token; without one the handler answers on the headers alone.
bool AdmitRegDeviceBody(const server::Context& c) {
  // Requests to any other path pass untouched. For registration the values are read as ID, SignID,
  // IsCA, SignIsCA but handed to IOSTokenBinding in its own order (id, is_ca, sign_id,
  // sign_is_ca), matching the binding the issuer and handler build; a missing value refuses the
  // body.
  if (c.Path() != kRegDevicePath) return true;
  auto v = Required(c, {"ID", "SignID", "IsCA", "SignIsCA"});
  return v && TokenValid(c, IOSTokenBinding((*v)[0], (*v)[2], (*v)[1], (*v)[3]));
}

// The stored hash of the certificate a URL names by its id text and CA
// flag; empty for an id that names no row.
std::string CertHashOf(const std::string& id, const std::string& is_ca) {
  // Only the exact text "true" selects a CA row, so "True" or "1" count as false; an id that does
  // not parse gives the empty hash without a lookup.
  auto n = server::ParseInt(id);
  return n ? tlcore::StoredCertHash(*n, is_ca == "true") : "";
}

std::string URLOf(const std::string& address, const char* path, const std::map<std::string, std::string>& query) {
  return "http://" + address + path + "?" + helper::FormEncode(query);
}

// Created on first call and never deleted. The routes are registered through the engine callback,
// and the body gate installed there decides for each request whether a POST body may be read.
server::SideServer& MobileServer() {
  // Serves until the process ends or the LAN address changes.
  static server::SideServer* server = new server::SideServer(server::SideServerConfig{
      .health_path = kMobileHealthPath,
      .routes =
          [](server::Engine& e) {
            e.Root().Handle("GET", kIOSProfilePath, "HandleGetRegDeviceProfile", HandleGetRegDeviceProfile);
            e.Root().Handle("POST", kRegDevicePath, "HandleRegDevice", HandleRegDevice);
            e.Root().Handle("GET", kIOSInstallPath, "HandleCertInstall", HandleCertInstall);
            e.Root().Handle("GET", kMobileHealthPath, "handleMobileHealth", server::HandleSideHealth);
            e.Root().Handle("GET", kAndroidInstallPath, "HandleAndoriodCertInstall", HandleAndoriodCertInstall);
            e.UseBodyGate(AdmitRegDeviceBody);
          },
  });
  return *server;
}

}  // namespace

std::string MobileTokens::Issue(const std::string& binding, Clock::time_point now) {
  // The 16 random bytes become 32 hex digits; they are made before the lock is taken, so only the
  // table update is serialised.
  std::string token = helper::HexLower(helper::GenerateRandomKey(16));
  std::lock_guard lock(mu_);
  // Expired tokens are dropped as new ones are made, so the table stays small.
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= now; });
  entries_[token] = Entry{binding, now + kMobileTokenTTL};
  return token;
}

bool MobileTokens::Check(const std::string& token, const std::string& binding, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return false;
  // An expired entry found here is erased at once, while a live token with the wrong binding is
  // kept, so a mismatched try does not spend it. Expiry is inclusive: a token issued at t0 passes
  // at t0+9min and fails from exactly t0+10min.
  if (it->second.expires <= now) {
    entries_.erase(it);
    return false;
  }
  return it->second.binding == binding;
}

std::string IOSTokenBinding(const std::string& id, const std::string& is_ca, const std::string& sign_id,
                            const std::string& sign_is_ca) {
  // The "ios" and "android" marker keys keep a binding of one platform from equalling one of the
  // other. Form encoding escapes each value, so an ID of "1&IsCA=x" cannot pose as ID 1 with IsCA
  // x. The keystore generation and the hashes are read on every call, so the same URL values bind
  // differently once either changes.
  return helper::FormEncode(std::vector<std::pair<std::string, std::string>>{
      {"ios", ""},
      {"ID", id},
      {"IsCA", is_ca},
      {"SignID", sign_id},
      {"SignIsCA", sign_is_ca},
      {"keystore", std::to_string(tlcore::KeystoreGeneration())},
      {"hash", CertHashOf(id, is_ca)},
      {"sign_hash", CertHashOf(sign_id, sign_is_ca)}});
}

// The password is part of the binding, so editing it in the URL makes the token fail.
std::string AndroidTokenBinding(const std::string& id, const std::string& is_ca, const std::string& password) {
  return helper::FormEncode(std::vector<std::pair<std::string, std::string>>{
      {"android", ""},
      {"ID", id},
      {"IsCA", is_ca},
      {"Password", password},
      {"keystore", std::to_string(tlcore::KeystoreGeneration())},
      {"hash", CertHashOf(id, is_ca)}});
}

base::Result<std::string> StartMobileServer() {
  // Ensure evaluates the address lambda itself; an error from it or from starting is returned
  // unchanged through TL_ASSIGN_OR_RETURN.
  TL_ASSIGN_OR_RETURN(server::SideServerStart started,
                      MobileServer().Ensure([] { return helper::GetBoundIP(); }, /*follow_lan_ip=*/true));
  // Only a reused server is logged here, together with the time it has been running since.
  if (started.reused) {
    base::log::Info("Exist StartAgentServer.Agent Server Started {} At {}", started.address,
                    base::FormatStored(started.since));
  }
  return started.address;
}

server::SideServerState MobileServerState() { return MobileServer().State(); }

void ShutdownMobileServer() { MobileServer().Shutdown(/*wait=*/true); }

void HandleGetIOS2DCodeOfInstallMobileCert(server::Context& c, internal::ServiceResponse& resp) {
  // Main-API keys are lower-case ("id", "sign_id"), while the URL built below uses the upper-case
  // names the phone routes read.
  auto v = Required(c, {"id", "sign_id", "is_ca", "sign_is_ca"});
  if (!v) {
    resp.code = codes::ParamEmpty;
    return;
  }
  const auto& [id, sign_id, is_ca, sign_is_ca] = std::tie((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  // The server is started before the token is issued, so the URL carries its live address; on
  // failure no token is made.
  auto address = StartMobileServer();
  if (!address) {
    base::log::Debug("services.HandleGetIOS2DCodeOfInstallMobileCert.StartMobileServer err : {}",
                     address.error().message());
    resp.code = codes::CertAgentStartErr;
    return;
  }
  base::log::Debug("Handle sertvice : {} 启动成功", *address);
  // The URL carries the same four values the token is bound to; the phone echoes them back, and
  // each route rebuilds the binding from them.
  const std::string token =
      Tokens().Issue(IOSTokenBinding(id, is_ca, sign_id, sign_is_ca), MobileTokens::Clock::now());
  resp.code = codes::OK;
  resp.data = URLOf(*address, kIOSProfilePath,
                    {{"ID", id}, {"IsCA", is_ca}, {"SignID", sign_id}, {"SignIsCA", sign_is_ca}, {kMobileTokenKey, token}});
}

void HandleGetAndroid2DCodeOfInstallMobileCert(server::Context& c, internal::ServiceResponse& resp) {
  auto v = Required(c, {"id", "password", "is_ca"});
  if (!v) {
    resp.code = codes::ParamEmpty;
    return;
  }
  const auto& [id, password, is_ca] = std::tie((*v)[0], (*v)[1], (*v)[2]);
  auto address = StartMobileServer();
  if (!address) {
    base::log::Debug("services.HandleGetAndroid2DCodeOfInstallMobileCert.StartMobileServer err : {}",
                     address.error().message());
    resp.code = codes::CertAgentStartErr;
    return;
  }
  base::log::Debug("Handle sertvice : {} 启动成功", *address);
  // The password also travels in the URL, because the install route encrypts the file with it and
  // rebuilds the binding from it.
  const std::string token = Tokens().Issue(AndroidTokenBinding(id, is_ca, password), MobileTokens::Clock::now());
  resp.code = codes::OK;
  resp.data = URLOf(*address, kAndroidInstallPath,
                    {{"ID", id}, {"IsCA", is_ca}, {"Password", password}, {kMobileTokenKey, token}});
}

void HandleGetRegDeviceProfile(server::Context& c) {
  auto v = Required(c, {"ID", "SignID", "IsCA", "SignIsCA"});
  if (!v) return Answer(c, codes::ParamEmpty);
  const auto& [id, sign_id, is_ca, sign_is_ca] = std::tie((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  const std::string ua = c.GetHeader("User-Agent");
  base::log::Debug("useragent = {}", base::log::Clip(ua));
  // The shared keystore lock is taken before the token check and held until the answer is sent, so
  // the generation and hashes that the binding reads cannot change while the profile is made.
  std::shared_lock keystore(tlcore::KeystoreLock());
  if (!TokenOK(c, IOSTokenBinding(id, is_ca, sign_id, sign_is_ca), "HandleGetRegDeviceProfile")) return;
  // Checked after the token, so only holders of a valid URL see the hint; any agent not naming
  // Safari gets the text and envelope instead of a profile.
  if (ua.find("Safari") == std::string::npos) return AnswerHint(c, kSafariHint);
  // Both ids must parse, although only sign_id is used below; id enters only the registration URL.
  if (!server::ParseInt(id) || !server::ParseInt(sign_id)) return Answer(c, codes::SystemErr);
  const int64_t sign = *server::ParseInt(sign_id);
  // The address comes from the running server rather than the request, so the registration URL
  // points at the current LAN address; a stopped server answers CertAgentStartErr.
  server::SideServerState state = MobileServerState();
  if (!state.running) {
    base::log::Debug("services.HandleGetProfile.getMobileCertInstallServer failed  ");
    return Answer(c, codes::CertAgentStartErr);
  }
  const std::string reg_url =
      URLOf(state.address, kRegDevicePath,
            {{"ID", id}, {"IsCA", is_ca}, {"SignID", sign_id}, {"SignIsCA", sign_is_ca}, {kMobileTokenKey, *c.GetQuery(kMobileTokenKey)}});
  // The registration URL carries the same token, and the device posts to it later; the profile is
  // signed with the sign certificate and its CA flag.
  auto profile = tlcore::RenderRegDeviceTemp(reg_url, sign, sign_is_ca == "true");
  if (!profile) {
    base::log::Debug("services.HandleGetRegDeviceProfile.RenderRegDeviceTemp err : {}", profile.error().message());
    return Answer(c, codes::SystemErr);
  }
  c.Data(200, kProfileType, std::move(*profile));
}

void HandleRegDevice(server::Context& c) {
  auto v = Required(c, {"ID", "SignID", "IsCA", "SignIsCA"});
  if (!v) return Answer(c, codes::ParamEmpty);
  const auto& [id, sign_id, is_ca, sign_is_ca] = std::tie((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
  // The token first: without a valid one the body was never received.
  if (!TokenOK(c, IOSTokenBinding(id, is_ca, sign_id, sign_is_ca), "HandleRegDevice")) return;
  // The gate has already admitted the body by the same token check; a body that cannot be read
  // answers SystemErr.
  auto body = c.Body();
  if (!body) return Answer(c, codes::SystemErr);
  server::SideServerState state = MobileServerState();
  if (!state.running) {
    base::log::Debug("services.HandleGetProfile.getMobileCertInstallServer failed");
    return Answer(c, codes::CertAgentStartErr);
  }
  // The raw device reply travels as the Data query value of the redirect, together with the same
  // values and token, so cert/install can rebuild the binding without stored state.
  c.Header("Location", URLOf(state.address, kIOSInstallPath,
                             {{"Data", **body},
                              {"ID", id},
                              {"IsCA", is_ca},
                              {"SignID", sign_id},
                              {"SignIsCA", sign_is_ca},
                              {kMobileTokenKey, *c.GetQuery(kMobileTokenKey)}}));
  // The status is set after the Location header, and the envelope with code OK follows as the
  // body.
  c.Status(301);
  Answer(c, codes::OK);
}

void HandleCertInstall(server::Context& c) {
  // Data is required here, so a request that lacks the device reply is refused with ParamEmpty
  // before the token check.
  auto v = Required(c, {"ID", "SignID", "IsCA", "SignIsCA", "Data"});
  if (!v) return Answer(c, codes::ParamEmpty);
  const auto& [id, sign_id, is_ca, sign_is_ca, data] = std::tie((*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4]);
  std::shared_lock keystore(tlcore::KeystoreLock());
  if (!TokenOK(c, IOSTokenBinding(id, is_ca, sign_id, sign_is_ca), "HandleCertInstall")) return;
  auto cert_id = server::ParseInt(id);
  auto sign = server::ParseInt(sign_id);
  if (!cert_id || !sign) {
    base::log::Debug("services.HandleCertInstall.Atoi failed");
    return Answer(c, codes::SystemErr);
  }
  // The product and UDID read from the posted reply are used only for the activity log.
  const tlcore::DeviceInfo device = tlcore::GetDeviceInfo(data);
  tlcore::CertInstallProfile partial;
  auto made = tlcore::RenderCertInstallTemp(*cert_id, *sign, is_ca == "true", sign_is_ca == "true", &partial);
  if (!made) {
    base::log::Debug("services.HandleCertInstall.RenderCertInstallTemp failed {}", made.error().message());
    return Answer(c, codes::SystemErr);
  }
  // The install status is judged from the device reply against the profile's fingerprint. Only the
  // two statuses below write an activity entry, and any other status still gets the profile.
  const std::string status = tlcore::CheckInstallStatus(data, made->fingerprint);
  base::Status logged;
  if (status == "InstallSuccessful") {
    logged = tlcore::LoggingInstallCertToIOSMobile(c.RemoteAddr(), made->common_name, device.product, device.udid);
  } else if (status == "DownloadSuccessful") {
    logged =
        tlcore::LoggingDownloadDeviceToIOSMobile(c.RemoteAddr(), made->common_name, device.product, device.udid);
  }
  // A failed log write is only a warning; the profile is answered anyway.
  if (!logged) base::log::Warning("services.HandleCertInstall activity log: {}", logged.error().message());
  c.Data(200, kProfileType, std::move(made->profile));
}

void HandleAndoriodCertInstall(server::Context& c) {
  auto v = Required(c, {"ID", "Password", "IsCA"});
  if (!v) return Answer(c, codes::ParamEmpty);
  const auto& [id, password, is_ca] = std::tie((*v)[0], (*v)[1], (*v)[2]);
  const std::string ua = c.GetHeader("User-Agent");
  base::log::Debug("useragent = {}", base::log::Clip(ua));
  std::shared_lock keystore(tlcore::KeystoreLock());
  if (!TokenOK(c, AndroidTokenBinding(id, is_ca, password), "HandleAndoriodCertInstall")) return;
  // After the token check, a user agent containing this marker gets the browser hint instead of
  // the file.
  if (ua.find("MicroMessenger") != std::string::npos) return AnswerHint(c, kBrowserHint);
  auto cert_id = server::ParseInt(id);
  if (!cert_id) {
    base::log::Debug("services.HandleAndoriodCertInstall.Atoi failed");
    return Answer(c, codes::SystemErr);
  }
  // The chain and private key come from the row named by the id and CA flag, read while the
  // keystore lock is held.
  auto bundle = tlcore::GetCertChainAndPrivateKey(*cert_id, is_ca == "true");
  if (!bundle) {
    base::log::Debug("tlcore.HandleAndoriodCertInstall.GetCertChainAndPrivateKey err : {}", bundle.error().message());
    return Answer(c, codes::SystemErr);
  }
  // The password is the user's secret: never logged.
  auto pfx = tlcore::EncodeToPFX(*bundle, password);
  if (!pfx) {
    base::log::Debug("tlcore.HandleAndoriodCertInstall.EncodeToPFX err : {}", pfx.error().message());
    return Answer(c, codes::SystemErr);
  }
  // Only the leaf's common name is logged. A failed log write is a warning, and the file is still
  // sent.
  if (auto st = tlcore::LoggingInstallCertToAndoidMobile(tlcore::CertCommonName(bundle->LeafCert.get())); !st) {
    base::log::Warning("services.HandleAndoriodCertInstall activity log: {}", st.error().message());
  }
  c.Data(200, kPKCS12Type, std::move(*pfx));
}

}  // namespace services
