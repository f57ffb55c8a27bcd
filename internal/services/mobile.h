// The phone install server: a LAN side server (side_server.h) from which a
// phone on the local network installs a stored certificate with its key
// after scanning a QR code that the desktop shows.
//
//   GET  /api/v1/ios/getprofile        the signed profile-service profile
//   POST /api/v1/ios/regdevice         the device reply in, 301 to cert/install
//   GET  /api/v1/ios/cert/install      the signed install profile (PKCS#12 payload)
//   GET  /api/v1/ios/health            HTTP 200, the JSON string "ok"
//   GET  /api/v1/android/cert/install  the PKCS#12 file
//
// Profiles are answered as application/x-apple-aspen-config, the Android
// file as application/x-pkcs12; nothing is written to disk. Failures answer
// the envelope (1001 a missing value, 1 anything else, 1135 the server not
// running).
//
// The server has no login, so each QR URL carries a random token ("Token",
// 128 bits) bound to the URL's other values, to the keystore open when it
// was issued and to the stored hash of each certificate the URL names, and
// valid for 10 minutes; the phone routes refuse a request without a valid
// one (1001 when missing, 1 when unknown, expired or bound otherwise). A
// route checks the token while it holds the open keystore (so that no other
// keystore can open before it has served the request). The registration URL
// and the redirect carry it on; the registration route's body (the device
// reply) is received only once its token has been found valid.
//
// Instruction texts and the profile's display texts follow the current
// language.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "internal/response.h"
#include "internal/server/context.h"
#include "internal/server/side_server.h"
#include "pkg/base/result.h"

namespace services {

inline constexpr char kMobileHealthPath[] = "/api/v1/ios/health";
inline constexpr char kMobileTokenKey[] = "Token";
inline constexpr std::chrono::minutes kMobileTokenTTL{10};

// Tokens of the phone URLs: each bound to a text of the URL's values.
class MobileTokens {
 public:
  using Clock = std::chrono::steady_clock;
  // A new token (32 lower-case hex digits) bound to binding until now + ttl.
  std::string Issue(const std::string& binding, Clock::time_point now);
  // True when token was issued for binding and has not expired at now.
  bool Check(const std::string& token, const std::string& binding, Clock::time_point now);

 private:
  struct Entry {
    std::string binding;
    Clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// The binding texts of the iOS and Android values: the values, the open
// keystore's generation and the stored hash of each certificate named
// (tlcore::StoredCertHash). Made when a token is issued and again on each
// use, so that a token stops passing once another keystore is open or its
// id names another certificate.
std::string IOSTokenBinding(const std::string& id, const std::string& is_ca, const std::string& sign_id,
                            const std::string& sign_is_ca);
std::string AndroidTokenBinding(const std::string& id, const std::string& is_ca, const std::string& password);

// Starts the phone server on the machine's LAN address (or reuses the one
// running there; one on another address is replaced) and returns its
// address. tlcore::ErrCreateAgentSever or the error of learning the LAN
// address.
base::Result<std::string> StartMobileServer();
server::SideServerState MobileServerState();
// Stops the phone server and waits for its open requests (tests end with it).
void ShutdownMobileServer();

// Routes of the main API (login required).
void HandleGetIOS2DCodeOfInstallMobileCert(server::Context& c, internal::ServiceResponse& resp);
void HandleGetAndroid2DCodeOfInstallMobileCert(server::Context& c, internal::ServiceResponse& resp);

// Routes of the phone server; each answers its artefact or the envelope.
void HandleGetRegDeviceProfile(server::Context& c);
void HandleRegDevice(server::Context& c);
void HandleCertInstall(server::Context& c);
void HandleAndoriodCertInstall(server::Context& c);

}  // namespace services
