// The cookie session and the login check.
//
// A session's values live only in the client's cookie, signed (not
// encrypted) with HMAC-SHA256 under a key the server draws at every start and
// never stores. A cookie of an earlier start, an altered one or a malformed
// one reads as an empty session. The cookie value is
//
//   <unix time of issue> "." <hex(JSON object of values)> "." <hex(HMAC)>
//
// where the HMAC covers "<cookie name>|<time>|<encoded values>"; a cookie
// older than its maximum age no longer verifies.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/server/context.h"
#include "pkg/base/result.h"

namespace server {

inline constexpr char kSessionName[] = "Tessellock";
inline constexpr int kSessionMaxAge = 604800;  // 7 days
inline constexpr char kLoginStatus[] = "login_status";
inline constexpr char kLoginEpoch[] = "login_epoch";
inline constexpr int kLoggedIn = 1;
inline constexpr int kLoggedOut = 2;

// Cookie attributes: Path "/", no Domain, Max-Age, HttpOnly, not Secure, no
// SameSite.
class SessionStore {
 public:
  // key: the signing key (32 random bytes).
  SessionStore(std::string key, std::string name = kSessionName, int max_age = kSessionMaxAge);

  const std::string& name() const { return name_; }

  std::string Encode(const nlohmann::ordered_json& values, std::time_t now) const;
  // The values of a cookie value, or why it does not verify.
  base::Result<nlohmann::ordered_json> Decode(std::string_view cookie, std::time_t now) const;
  // The Set-Cookie header value carrying a cookie value.
  std::string SetCookie(const std::string& cookie) const;

 private:
  std::string Mac(std::string_view stamp, std::string_view payload) const;
  std::string key_;
  std::string name_;
  int max_age_;
};

// The session of one request. Changes reach the client only through Save().
class Session {
 public:
  // Save() writes the cookie into c's answer.
  Session(std::shared_ptr<const SessionStore> store, nlohmann::ordered_json values, Context* c)
      : store_(std::move(store)), values_(std::move(values)), c_(c) {}

  // The value stored under name; null when absent.
  const nlohmann::ordered_json& Get(std::string_view name) const;
  void Set(std::string_view name, nlohmann::ordered_json value);
  // Sends the cookie with the current values and a fresh maximum age.
  void Save();

 private:
  std::shared_ptr<const SessionStore> store_;
  nlohmann::ordered_json values_;
  Context* c_;
};

// The session step: reads the request's cookie into c.session(). A cookie
// that does not verify is logged at debug level and gives an empty session.
HandlerFunc SessionStep(std::shared_ptr<const SessionStore> store);

// True exactly when the session holds login_status 1 written since the last
// EndAllLogins() and names a session id the server still keeps (a login
// draws a random id, kept in memory; logging out, a password change or
// reset, and EndAllLogins end ids), so a copy of the cookie taken before
// the session ended no longer passes.
bool IsLogin(Context& c);
// Sets login_status (kLoggedIn or kLoggedOut) and saves the session, which
// renews the cookie's 7-day life. A login keeps the id of a session still
// logged in and draws a new one otherwise; logging out ends the id. Without
// a session nothing happens.
void SetLogin(Context& c, int status);
// Ends every login but the caller's own (all of them when the caller is not
// logged in): a password change or reset calls it.
void EndOtherLogins(Context& c);
// Ends the login of every client at once: sessions logged in before the call
// count as logged out. Opening or resetting a keystore calls it, since the
// master key those logins unlocked is gone. Each login carries the login
// epoch it was made in (session value login_epoch); this raises the epoch.
void EndAllLogins();
// The login check in front of the login routes: a logged-in session is
// renewed and passed on; any other request is answered with the envelope of
// code 1101 (HTTP 200) and stopped.
void Auth(Context& c);

}  // namespace server
