/*
 * Signs, checks and stores the per-request cookie session, and tracks which logins are still
 * valid. SessionStep decodes the request's cookie through a SessionStore into a Session placed on
 * the Context. IsLogin, SetLogin and Auth read and write that Session, so they need SessionStep to
 * have run first; without a session they report not logged in or do nothing. Login validity has
 * two process-wide parts: the live_sessions table of random session ids under live_mu, and the
 * atomic login_epoch. EndAllLogins clears the table and raises the epoch, while EndOtherLogins
 * clears every id but one.
 */
#include "internal/server/session.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/server/handler.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/hex.h"
#include "pkg/helper/crypto.h"

namespace server {

namespace {

constexpr std::size_t kMaxCookieBytes = 4096;

// The login epoch of EndAllLogins().
std::atomic<long long> login_epoch{0};

// The ids of the sessions logged in, each with the time it was last renewed.
// A cookie copied before its session ended names an id no longer here. The
// table is bounded: ids past the cookie's maximum age go first, then the
// least recently renewed.
constexpr std::size_t kMaxLiveSessions = 4096;
constexpr std::size_t kSessionIDBytes = 16;
constexpr char kSessionID[] = "sid";
std::mutex live_mu;
std::unordered_map<std::string, std::time_t> live_sessions;  // guarded by live_mu

std::string NewSessionID() { return certutil::HexEncode(helper::GenerateRandomKey(kSessionIDBytes)); }

// The session's id when it names a live session.
std::optional<std::string> LiveID(const Session& s) {
  const auto& id = s.Get(kSessionID);
  if (!id.is_string()) return std::nullopt;
  std::lock_guard lock(live_mu);
  if (!live_sessions.contains(id.get<std::string>())) return std::nullopt;
  return id.get<std::string>();
}

// Records or renews id with the time now. Eviction runs only when the table is full and id is new,
// so renewing an existing id never evicts another. It first drops ids last renewed more than
// kSessionMaxAge ago, then drops the least recently renewed until there is room. For example, with
// 4096 entries and none expired, one is removed, leaving 4095, and the insert brings the table
// back to 4096.
void Remember(const std::string& id, std::time_t now) {
  std::lock_guard lock(live_mu);
  if (live_sessions.size() >= kMaxLiveSessions && !live_sessions.contains(id)) {
    std::erase_if(live_sessions, [now](const auto& e) { return e.second < now - kSessionMaxAge; });
    while (live_sessions.size() >= kMaxLiveSessions) {
      auto oldest = std::min_element(live_sessions.begin(), live_sessions.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      live_sessions.erase(oldest);
    }
  }
  live_sessions[id] = now;
}

void Forget(const std::string& id) {
  std::lock_guard lock(live_mu);
  live_sessions.erase(id);
}

// The value of the first cookie called name in the request's Cookie headers.
std::optional<std::string> FindCookie(const Context& c, std::string_view name) {
  for (const std::string& line : c.HeaderValues("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      std::size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
      std::string_view value = pair.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

SessionStore::SessionStore(std::string key, std::string name, int max_age)
    : key_(std::move(key)), name_(std::move(name)), max_age_(max_age) {}

// HMAC-SHA256 over name, stamp and the hex payload text, giving 32 bytes. Because the cookie name
// is in the input, a value signed under one name does not verify under another name with the same
// key.
std::string SessionStore::Mac(std::string_view stamp, std::string_view payload) const {
  std::string input = name_ + "|" + std::string(stamp) + "|" + std::string(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::string SessionStore::Encode(const nlohmann::ordered_json& values, std::time_t now) const {
  std::string stamp = std::to_string(static_cast<long long>(now));
  std::string payload = certutil::HexEncode(values.dump());
  return stamp + "." + payload + "." + certutil::HexEncode(Mac(stamp, payload));
}

// Checks run in a fixed order: length, shape, MAC, timestamp, then payload. The MAC is verified
// before the stamp or payload is parsed, so nothing unsigned is ever decoded. CRYPTO_memcmp
// compares in constant time.
base::Result<nlohmann::ordered_json> SessionStore::Decode(std::string_view cookie, std::time_t now) const {
  if (cookie.size() > kMaxCookieBytes) return base::Fail("securecookie: the value is too long");
  std::size_t dot1 = cookie.find('.');
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : cookie.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return base::Fail("securecookie: the value is not valid");
  std::string_view stamp = cookie.substr(0, dot1);
  std::string_view payload = cookie.substr(dot1 + 1, dot2 - dot1 - 1);
  auto mac = certutil::HexDecode(cookie.substr(dot2 + 1));
  const std::string want = Mac(stamp, payload);
  if (!mac || mac->size() != want.size() || CRYPTO_memcmp(mac->data(), want.data(), want.size()) != 0) {
    return base::Fail("securecookie: the value is not valid");
  }
  long long issued = 0;
  auto [ptr, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), issued);
  if (ec != std::errc() || ptr != stamp.data() + stamp.size()) return base::Fail("securecookie: invalid timestamp");
  // With max_age_ 604800 and now 1000000, a cookie issued before 395200 is expired; one issued at
  // exactly 395200 still passes.
  if (issued < static_cast<long long>(now) - max_age_) return base::Fail("securecookie: expired timestamp");
  auto json = certutil::HexDecode(payload);
  if (!json) return base::Fail("securecookie: the value is not valid");
  auto values = nlohmann::ordered_json::parse(*json, nullptr, false);
  // A parse failure is reported through is_discarded() rather than an exception. A JSON value that
  // is not an object is rejected as well, since the Session is read by key.
  if (values.is_discarded() || !values.is_object()) return base::Fail("securecookie: the value is not valid");
  return values;
}

std::string SessionStore::SetCookie(const std::string& cookie) const {
  return name_ + "=" + cookie + "; Path=/; Max-Age=" + std::to_string(max_age_) + "; HttpOnly";
}

const nlohmann::ordered_json& Session::Get(std::string_view name) const {
  static const nlohmann::ordered_json kNull;
  auto it = values_.find(name);
  return it == values_.end() ? kNull : *it;
}

void Session::Set(std::string_view name, nlohmann::ordered_json value) { values_[std::string(name)] = std::move(value); }

void Session::Save() {
  // Encode stamps the cookie with the current time, so every save restarts the cookie's maximum
  // age.
  const std::string header = store_->SetCookie(store_->Encode(values_, std::time(nullptr)));
  // One Set-Cookie for the session per answer, whatever saved it last.
  c_->RemoveHeader("Set-Cookie", store_->name() + "=");
  c_->AddHeader("Set-Cookie", header);
}

HandlerFunc SessionStep(std::shared_ptr<const SessionStore> store) {
  return [store = std::move(store)](Context& c) {
    // Starts from an empty object, so an absent cookie or one that fails to decode both give an
    // empty session. The Session keeps &c, so it must not outlive this Context.
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    if (auto cookie = FindCookie(c, store->name())) {
      auto decoded = store->Decode(*cookie, std::time(nullptr));
      if (decoded) {
        values = std::move(*decoded);
      } else {
        base::log::Debug("session: {}", decoded.error().message());
      }
    }
    c.set_session(std::make_unique<Session>(store, std::move(values), &c));
  };
}

bool IsLogin(Context& c) {
  if (c.session() == nullptr) return false;
  const auto& v = c.session()->Get(kLoginStatus);
  const auto& epoch = c.session()->Get(kLoginEpoch);
  return v.is_number_integer() && v.get<long long>() == kLoggedIn && epoch.is_number_integer() &&
         epoch.get<long long>() == login_epoch.load() && LiveID(*c.session()).has_value();
}

void SetLogin(Context& c, int status) {
  if (c.session() == nullptr) return;
  Session& s = *c.session();
  const std::optional<std::string> live = LiveID(s);
  if (status == kLoggedIn) {
    // A renewal keeps its id; a new login gets a new one.
    const bool renewal = live && IsLogin(c);
    const std::string id = renewal ? *live : NewSessionID();
    if (live && !renewal) Forget(*live);
    Remember(id, std::time(nullptr));
    s.Set(kSessionID, id);
  } else {
    if (live) Forget(*live);
    s.Set(kSessionID, nullptr);
  }
  s.Set(kLoginStatus, status);
  // Writing the current epoch makes a login made after EndAllLogins valid again.
  s.Set(kLoginEpoch, login_epoch.load());
  s.Save();
}

// The table is cleared and the epoch raised under the same lock, so a cookie issued earlier fails
// both the id check and the epoch check.
void EndAllLogins() {
  std::lock_guard lock(live_mu);
  live_sessions.clear();
  ++login_epoch;
}

void EndOtherLogins(Context& c) {
  std::optional<std::string> keep;
  // keep is worked out before live_mu is taken because IsLogin and LiveID lock live_mu themselves,
  // and a std::mutex locked twice on one thread deadlocks.
  if (c.session() != nullptr && IsLogin(c)) keep = LiveID(*c.session());
  std::lock_guard lock(live_mu);
  std::erase_if(live_sessions, [&keep](const auto& e) { return !keep || e.first != *keep; });
}

void Auth(Context& c) {
  // The SetLogin call re-saves the cookie, so each request that passes Auth renews the login's age
  // and keeps its id.
  if (IsLogin(c)) {
    SetLogin(c, kLoggedIn);
    return;
  }
  RenderCode(c, codes::NotLogin);
  c.Abort();
}

}  // namespace server
