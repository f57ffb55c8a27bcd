// Which keystore file the server works on, and the two user preferences.
//
//   POST /language    HandleUpdateLanguage  JSON {"Language": tag}
//   PUT  /theme       HandleUpdateTheme     JSON {"Theme": "dark" | "light"}
//   GET  /db/open     HandleOpenDB          query db (file path), master
//   GET  /db/saveas   HandleDBSaveAs        the open keystore file itself
//   GET  /db/history  HandleDBHistory       the keystores opened before
//   POST /db/reset    HandleResetDB         form backup_path (folder)
//   POST /db/master   HandleSetMasterDB     form db (file path)
//
// All are open routes (they run before any login); the download checks the
// login itself. Opening or resetting a keystore drops the master key that
// every login unlocked, so it ends every client's login.
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

// Stores the language for the next start and switches the process to it.
void HandleUpdateLanguage(server::Context& c, internal::ServiceResponse& resp);
// Stores the theme in the open keystore's configuration.
void HandleUpdateTheme(server::Context& c, internal::ServiceResponse& resp);
// Opens another keystore file (a new one when it does not exist).
void HandleOpenDB(server::Context& c, internal::ServiceResponse& resp);
// Answers the open keystore file as a download "Tessellock.tldb"; the
// envelope only on failure (1101 when not logged in, 1108).
void HandleDBSaveAs(server::Context& c);
// Data: the recent keystores, most recently opened first.
void HandleDBHistory(server::Context& c, internal::ServiceResponse& resp);
// Backs the open keystore up into an existing folder, then replaces it with
// a new empty one.
void HandleResetDB(server::Context& c, internal::ServiceResponse& resp);
// Chooses the keystore file that the next start opens.
void HandleSetMasterDB(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
