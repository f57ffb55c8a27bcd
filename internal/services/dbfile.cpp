/*
 * Handlers for the keystore file and the two preferences. Each JSON handler binds one field,
 * rejects an empty value and stores it before answering. The file handlers check that the path has
 * a file name before touching the store. When a call leaves a different file open, every login is
 * ended through LogEveryoneOut. The download writes the raw response itself, so it checks the
 * login and renders its own error code.
 */
#include "internal/services/dbfile.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/server/handler.h"
#include "internal/server/session.h"
#include "internal/tlcore/db.h"
#include "model/db.h"
#include "model/fixed.h"
#include "model/local_config.h"
#include "model/queries.h"
#include "pkg/base/log.h"

namespace services {

namespace {

// The text after the last "/" of a path: empty for "" and for "dir/".
std::string_view BaseName(std::string_view path) {
  // rfind finds the last slash, so "keys/a.tldb" gives "a.tldb" and a path with no slash is
  // returned whole.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The keystore changed: every login unlocked the master key that is now
// gone, this caller's included.
void LogEveryoneOut(server::Context& c) {
  // Ends the other logins, then marks this request's own context logged out so its answer reflects
  // the change too.
  server::EndAllLogins();
  server::SetLogin(c, server::kLoggedOut);
}

}  // namespace

void HandleUpdateLanguage(server::Context& c, internal::ServiceResponse& resp) {
  std::string language;
  // A body that does not decode, or a Language field of the wrong type, answers ParamErr before
  // the empty check runs.
  if (auto st = server::BindJSON(c, {server::Field("Language", &language)}); !st) {
    base::log::Error("HandleUpdateLanguage {}", st.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  if (language.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  // The language is stored first, so a failed write answers SystemErr and leaves the running
  // process on its old language.
  if (auto st = model::UpdateLocalConfig(language); !st) {
    base::log::Error(" UpdateLocalConfig err = {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  codes::SetLanguage(language);
  resp.code = codes::ModifySuccess;
}

void HandleUpdateTheme(server::Context& c, internal::ServiceResponse& resp) {
  std::string theme;
  if (auto st = server::BindJSON(c, {server::Field("Theme", &theme)}); !st) {
    base::log::Error("HandleUpdateTheme {}", st.error().message());
    resp.code = codes::ParamErr;
    return;
  }
  if (theme.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  // Only these two exact values pass. An empty theme was already answered with ParamEmpty, so the
  // caller can tell the two failures apart.
  if (theme != "dark" && theme != "light") {
    resp.code = codes::ParamErr;
    return;
  }
  if (auto st = model::UpdateConfigTheme(theme); !st) {
    base::log::Error(" UpdateConfigTheme err = {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::ModifySuccess;
}

void HandleOpenDB(server::Context& c, internal::ServiceResponse& resp) {
  const std::string path = c.Query("db");
  // Rejects "" and paths ending in "/" such as "keys/" with OpenEmptyDB before any file is opened.
  if (BaseName(path).empty()) {
    resp.code = codes::OpenEmptyDB;
    return;
  }
  // Only the exact text "true" sets master; "1" or "TRUE" count as false.
  const bool master = c.Query("master") == "true";
  // The path is taken before the open, so a failure that still switched files can be detected
  // afterwards.
  const std::string before = model::CurrentDBPath();
  auto st = tlcore::OpenDB(path, master);
  // The recent list can fail after the new file is already open; the held
  // key is gone then too.
  if (st || model::CurrentDBPath() != before) LogEveryoneOut(c);
  // On success resp.code is left as it was, and the logout above has already run.
  if (!st) {
    base::log::Error("HandleOpenmodel.OpenDB err: {}", st.error().message());
    resp.code = codes::OpenDBFailed;
  }
}

void HandleDBSaveAs(server::Context& c) {
  // The route is open, so the login check happens here; without it anyone could download the
  // keystore.
  if (!server::IsLogin(c)) {
    server::RenderCode(c, codes::NotLogin);
    return;
  }
  auto data = tlcore::GetCurrentDBFile();
  if (!data) {
    base::log::Error("handleDBSaveAs.GetCurrentDBFile err: {}", data.error().message());
    server::RenderCode(c, codes::GetCurrentDBFailed);
    return;
  }
  // Access-Control-Expose-Headers lets browser scripts on another origin read the file name from
  // Content-Disposition.
  c.Header("Content-Disposition", "attachment; filename=Tessellock.tldb");
  c.Header("Accept-Length", std::to_string(data->size()));
  c.Header("Access-Control-Expose-Headers", "Content-Disposition");
  c.Data(200, "application/tldb", std::move(*data));
}

void HandleDBHistory(server::Context&, internal::ServiceResponse& resp) {
  auto recent = model::GetRecentDB();
  if (!recent) {
    base::log::Error("HandleDBHistory.GetRecentDB err: {}", recent.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  // The array is set before the loop, so an empty history answers [] rather than null.
  resp.data = nlohmann::ordered_json::array();
  for (const auto& r : *recent) resp.data.push_back(nlohmann::ordered_json(r));
}

void HandleResetDB(server::Context& c, internal::ServiceResponse& resp) {
  const std::string backup_dir = c.PostForm("backup_path");
  // The backup goes into a folder the caller names and that exists; an
  // empty name would put it at the file system's root.
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path count as "not a folder" instead of
  // throwing.
  if (backup_dir.empty() || !std::filesystem::is_directory(backup_dir, ec)) {
    base::log::Error("HandleResetDB backup folder \"{}\" is not a folder", backup_dir);
    resp.code = codes::ResetDBFail;
    return;
  }
  // Logins are ended only after the reset succeeds; a failed reset leaves every session as it was.
  if (auto st = tlcore::ResetDB(backup_dir); !st) {
    base::log::Error("HandleResetDB {}", st.error().message());
    resp.code = codes::ResetDBFail;
    return;
  }
  LogEveryoneOut(c);
}

void HandleSetMasterDB(server::Context& c, internal::ServiceResponse& resp) {
  const std::string path = c.PostForm("db");
  if (BaseName(path).empty()) {
    resp.code = codes::OpenEmptyDB;
    return;
  }
  // Only the file name part is checked; the path is stored without being opened here.
  if (auto st = model::SaveRecentDB(path, true); !st) {
    base::log::Error("HandleSetMasterDB SetMasterDB {}", st.error().message());
    resp.code = codes::SetMasterDBFailed;
  }
}

}  // namespace services
