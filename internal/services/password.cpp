#include "internal/services/password.h"

#include <optional>
#include <string>
#include <string_view>

#include "codes/codes.h"
#include "config/config.h"
#include "internal/server/session.h"
#include "internal/services/guess_throttle.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/model.h"
#include "model/db.h"
#include "model/migrate.h"
#include "model/queries.h"
#include "pkg/base/log.h"

namespace services {

namespace {

// Sets the keystore up under the default master password when it has no
// configuration yet. Returns the configuration read before, nullopt when
// this call (or a concurrent one) created it.
base::Result<std::optional<tlcore::Config>> EnsureAccount() {
  auto cfg = tlcore::GetConfig();
  if (!cfg) {
    base::log::Warning("Register get config count err: {}", cfg.error().message());
    return base::Fail(cfg.error());
  }
  if (cfg->has_value()) return cfg;
  auto made = tlcore::InitAccount(kDefaultPasswordTip, config::DefaultPassword(), false);
  // A concurrent first call made the configuration: it is there, as wanted.
  if (!made && !base::Is(made.error(), tlcore::ErrConfigExist)) {
    base::log::Error("InitAccount err: {}", made.error().message());
    return base::Fail(made.error());
  }
  return std::optional<tlcore::Config>();
}

// A new password longer than the master-key wrapping can take is refused
// before anything changes, with a parameter error that says why.
bool RefuseLongPassword(std::string_view password, internal::ServiceResponse& resp) {
  if (password.size() <= tlcore::kMaxPasswordSize) return false;
  resp.code = codes::ParamErr;
  resp.error = codes::Message("密码不能超过31个字节").Tr();
  return true;
}

// The one throttle of every route that checks the master password or the
// recovery code, shared by all clients.
GuessThrottle& Guesses() {
  static GuessThrottle throttle;
  return throttle;
}

// Waits for the turn to check a guessed secret. An attempt that comes too
// soon after failed ones is answered at once instead: HTTP 429 with
// Retry-After, the route's failure code and the localised text saying when
// to try again; then nullopt.
std::optional<GuessThrottle::Turn> TurnToGuess(server::Context& c, internal::ServiceResponse& resp,
                                               codes::Code refused) {
  auto turn = Guesses().Begin();
  if (turn) return std::move(*turn);
  const std::string seconds = std::to_string(turn.error().count());
  base::log::Warning("{}: too many failed attempts, refused for {} s", c.Path(), seconds);
  c.Status(429);
  c.Header("Retry-After", seconds);
  resp.code = refused;
  resp.error = codes::Message(kTooManyAttempts).TrW({{"Seconds", seconds}});
  return std::nullopt;
}

}  // namespace

void HandleGetHealth(server::Context& c, internal::ServiceResponse& resp) {
  auto cfg = EnsureAccount();
  if (!cfg) {
    resp.code = codes::SystemErr;
    return;
  }
  bool logged_in = server::IsLogin(c);
  // Runs on every call: while the default password unlocks, the core holds
  // the master key.
  const bool default_unlocks = tlcore::VerifyPwd(config::DefaultPassword()).has_value();
  if (!logged_in && default_unlocks) {
    server::SetLogin(c, server::kLoggedIn);
    logged_in = true;
  }

  const tlcore::BuildInfo build = tlcore::GetBuildInfo();
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  auto put_text = [&h](const char* key, const std::string& value) {
    if (!value.empty()) h[key] = value;
  };
  put_text("version", build.Version);
  put_text("listen", config::ServerAddr());
  put_text("build_time", build.BuildAt);
  put_text("start_time", tlcore::StartAt());
  h["run_mode"] = config::RunMode();
  h["db_version"] = model::kSchemaVersion;
  put_text("db_path", model::CurrentDBPath());
  put_text("data_dir", config::DBPath());
  h["init_db_error"] = tlcore::LastInitDBError();
  h["is_login"] = logged_in;
  h["is_init"] = true;
  h["language"] = codes::CurrentLanguage();
  h["uuid"] = cfg->has_value() ? (*cfg)->UUID : "";
  h["theme"] = cfg->has_value() ? (*cfg)->Theme : "";
  h["changed_password"] = !default_unlocks;
  resp.data = std::move(h);
}

void HandleHeartbeat(server::Context& c, internal::ServiceResponse& resp) {
  if (server::IsLogin(c)) server::SetLogin(c, server::kLoggedIn);
  auto cfg = tlcore::GetConfig();
  if (!cfg) {
    base::log::Error("HandleHeartbeat GetConfig err: {}", cfg.error().message());
    resp.code = codes::SystemDBErr;
    return;
  }
  if (cfg->has_value()) resp.data = **cfg;
}

void HandleGetPasswordTip(server::Context&, internal::ServiceResponse& resp) {
  auto tip = model::GetPasswordTip();
  if (!tip) {
    base::log::Error("HandleGetPasswordTip err: {}", tip.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *tip;
}

void HandleLogin(server::Context& c, internal::ServiceResponse& resp) {
  const std::string password = c.PostForm("password");
  if (password.empty()) {
    resp.code = codes::PasswordEmpty;
    return;
  }
  auto turn = TurnToGuess(c, resp, codes::PasswordErr);
  if (!turn) return;
  if (auto st = tlcore::VerifyPwd(password); !st) {
    turn->Failed();
    base::log::Error("Login decrypt err: {}", st.error().message());
    resp.code = codes::PasswordErr;
    return;
  }
  turn->Succeeded();
  server::SetLogin(c, server::kLoggedIn);
  resp.data = model::CheckDBVersionConsistency() ? std::string() : codes::CheckVersionFailed.String();
}

void HandleInitialize(server::Context& c, internal::ServiceResponse& resp) {
  auto cfg = tlcore::GetConfig();
  if (!cfg) {
    base::log::Warning("Register get config count err: {}", cfg.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  if (cfg->has_value()) {
    resp.code = codes::AlreadyInit;
    return;
  }
  const std::string password = c.PostForm("password");
  const std::string tip = c.PostForm("password_tip");
  if (password.empty()) {
    resp.code = codes::PasswordEmpty;
    return;
  }
  if (tip.empty()) {
    resp.code = codes::PasswordTipEmpty;
    return;
  }
  if (RefuseLongPassword(password, resp)) return;
  const bool want_recover = c.PostForm("need_recover_key") == "true";
  auto code = tlcore::InitAccount(tip, password, want_recover);
  if (!code) {
    // The core checks and inserts in one step: a concurrent first call
    // (this route or the health route) may have set the keystore up since.
    if (base::Is(code.error(), tlcore::ErrConfigExist)) {
      resp.code = codes::AlreadyInit;
      return;
    }
    base::log::Error("Reginster set config err: {}", code.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  server::SetLogin(c, server::kLoggedIn);
  resp.data = nlohmann::ordered_json{{"recover_key", *code}};
}

void HandleRecover(server::Context& c, internal::ServiceResponse& resp) {
  const std::string code = c.PostForm("recover_key");
  if (code.size() != kRecoverKeyLength) {
    resp.code = codes::InvaildRecoverKey;
    return;
  }
  auto turn = TurnToGuess(c, resp, codes::RecoverFailed);
  if (!turn) return;
  auto id = tlcore::RecoverKey(code);
  if (!id) {
    base::log::Error("HandleRecover {}", id.error().message());
    // Without a stored recovery code there was nothing to check.
    if (base::Is(id.error(), tlcore::ErrRecoverKeyNotSet)) {
      resp.code = codes::RecoverKeyNotSet;
      return;
    }
    turn->Failed();
    resp.code = codes::RecoverFailed;
    return;
  }
  turn->Succeeded();
  resp.data = *id;
}

void HandleResetPassword(server::Context& c, internal::ServiceResponse& resp) {
  const std::string password = c.PostForm("password");
  // As at login: an empty password could never be entered again.
  if (password.empty()) {
    resp.code = codes::PasswordEmpty;
    return;
  }
  if (RefuseLongPassword(password, resp)) return;
  if (auto st = tlcore::ResetPassword(c.PostForm("id"), password, c.PostForm("tips")); !st) {
    base::log::Error("HandleResetPassword {}", st.error().message());
    resp.code = codes::RecoverFailed;
    return;
  }
  server::EndOtherLogins(c);
  resp.code = codes::ModifySuccess;
}

void HandleLogout(server::Context& c, internal::ServiceResponse& resp) {
  server::SetLogin(c, server::kLoggedOut);
  resp.data = codes::LogoutSuccess.String();
}

void HandleGetRecoverKey(server::Context&, internal::ServiceResponse& resp) {
  auto code = tlcore::SetRecoverKey();
  if (!code) {
    if (base::Is(code.error(), tlcore::ErrExistRecoverKey)) {
      resp.code = codes::ExistRecoverKey;
      return;
    }
    base::log::Error("HandleGetRecoverKey {}", code.error().message());
    resp.code = codes::GetRecoverKeyFail;
    return;
  }
  resp.data = *code;
}

void HandleChangePassword(server::Context& c, internal::ServiceResponse& resp) {
  std::string old_password = c.PostForm("old_password");
  const std::string new_password = c.PostForm("new_password");
  const std::string tip = c.PostForm("password_tip");
  if (new_password.empty() || tip.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  if (RefuseLongPassword(new_password, resp)) return;
  if (old_password.empty()) old_password = config::DefaultPassword();
  auto turn = TurnToGuess(c, resp, codes::OldPasswordErr);
  if (!turn) return;
  if (auto st = tlcore::ChangePassword(old_password, new_password, tip); !st) {
    if (!base::Is(st.error(), tlcore::ErrPasswordError)) {
      resp.code = codes::SystemErr;
      return;
    }
    turn->Failed();
    resp.code = codes::OldPasswordErr;
    return;
  }
  turn->Succeeded();
  server::EndOtherLogins(c);
  resp.code = codes::ModifySuccess;
}

void HandleClosePassword(server::Context& c, internal::ServiceResponse& resp) {
  const std::string password = c.PostForm("password");
  if (password.empty()) {
    resp.code = codes::PasswordEmpty;
    return;
  }
  auto turn = TurnToGuess(c, resp, codes::PasswordErr);
  if (!turn) return;
  if (auto st = tlcore::ChangePassword(password, config::DefaultPassword(), kDefaultPasswordTip); !st) {
    if (base::Is(st.error(), tlcore::ErrPasswordError)) turn->Failed();
    resp.code = codes::PasswordErr;
    return;
  }
  turn->Succeeded();
  server::EndOtherLogins(c);
  resp.code = codes::ModifySuccess;
}

}  // namespace services
