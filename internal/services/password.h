// Unlocking the keystore, its master password and the recovery code.
//
// A keystore whose user never chose a password is locked by the default
// master password of the settings; the health route sets such a keystore up
// on first sight and logs a logged-out caller in while that password still
// unlocks it. The cryptography is the core's; these handlers pick the core
// operation, map its outcome to a result code and set the session's login
// state.
//
//   GET  /health          HandleGetHealth       open
//   GET  /heartbeat       HandleHeartbeat       open
//   GET  /password_tip    HandleGetPasswordTip  open
//   POST /login           HandleLogin           open   password
//   POST /initialize      HandleInitialize      open   password, password_tip, need_recover_key
//   POST /recover         HandleRecover         open   recover_key
//   POST /reset_password  HandleResetPassword   open   id, password, tips
//   GET  /logout          HandleLogout          login
//   GET  /recover_key     HandleGetRecoverKey   login
//   POST /change_password HandleChangePassword  login  old_password, new_password, password_tip
//   POST /close_password  HandleClosePassword   login  password
//
// Every route that checks the master password or the recovery code (login,
// change_password, close_password, recover) takes its turn from one
// process-wide GuessThrottle: after three failures in a row further checks
// wait a growing delay, and an attempt whose turn lies too far ahead is
// answered at once with HTTP 429, a Retry-After header, the route's failure
// code and the text kTooManyAttempts. The health route's check of the
// default password guesses nothing and does not take a turn.
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

// The tip stored with the default master password.
inline constexpr char kDefaultPasswordTip[] = "Created by Tessellock";
// Length of a recovery code as entered: 64 hexadecimal digits.
inline constexpr std::size_t kRecoverKeyLength = 64;
// The message of an attempt refused for coming too soon; {{.Seconds}} is
// the wait before the next try.
inline constexpr char kTooManyAttempts[] = "尝试次数过多，请{{.Seconds}}秒后再试";

// Data: the state of the server and its keystore (version, listen,
// build_time, start_time, run_mode, db_version, db_path, data_dir,
// init_db_error, is_login, is_init, language, uuid, theme, changed_password).
// Sets a keystore without configuration up under the default password.
void HandleGetHealth(server::Context& c, internal::ServiceResponse& resp);
// Data: the keystore's configuration view, or null. Renews a logged-in
// session.
void HandleHeartbeat(server::Context& c, internal::ServiceResponse& resp);
// Data: the stored password tip ("" when none).
void HandleGetPasswordTip(server::Context& c, internal::ServiceResponse& resp);
// Unlocks with the password and logs the caller in. Data: "" or the text of
// code 1232 when the keystore's schema version is not the current one.
void HandleLogin(server::Context& c, internal::ServiceResponse& resp);
// First use with the caller's own password. Data: {"recover_key": code or ""}.
void HandleInitialize(server::Context& c, internal::ServiceResponse& resp);
// Checks a recovery code. Data: the reset id of the 300-second window.
void HandleRecover(server::Context& c, internal::ServiceResponse& resp);
// Sets a new password through the open recovery window. Does not log in.
void HandleResetPassword(server::Context& c, internal::ServiceResponse& resp);
// Logs the caller out; the held master key stays.
void HandleLogout(server::Context& c, internal::ServiceResponse& resp);
// Makes the keystore's one recovery code. Data: its text.
void HandleGetRecoverKey(server::Context& c, internal::ServiceResponse& resp);
// Changes the password; an empty old password stands for the default one.
void HandleChangePassword(server::Context& c, internal::ServiceResponse& resp);
// Goes back to the default master password.
void HandleClosePassword(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
