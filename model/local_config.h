// The local configuration database "tl_local_config.sqlite3" in the data
// folder: the recent-keystore list and the installation's settings.
//
// InitCacheDB opens it once at start. On the run that creates the file it
// takes over an older layout's cache database ("cache/cache.sqlite3", else
// "Cache/cache.sqlite3" in the data folder): its recent keystores (ids and
// all columns kept) and, from the first row of its users table, the
// installation id and creation time into local_configs. Every failure of the
// take-over is logged and swallowed. A start that finds the file already
// present inserts the local_configs row (version 1) when it is missing.
#pragma once

#include <string>
#include <vector>

#include "model/schema.h"
#include "pkg/base/result.h"

namespace model {

inline constexpr char kLocalConfigFile[] = "tl_local_config.sqlite3";

// Opens or creates the database in data_dir. Errors: "Cache db path nil" for
// an empty data_dir, "db: open cache db(<path>) failed: <cause>",
// "db: auto merge cache db failed: <cause>", "local db update failed: <cause>".
base::Status InitCacheDB(const std::string& data_dir);

// The local_configs row; ErrRowNotFound when there is none.
base::Result<LocalConfig> GetLocalConfig();

// Stores the chosen language tag, inserting the row (version 1) when the
// database has none yet.
base::Status UpdateLocalConfig(const std::string& language);

// Records an opening of the keystore at path at the current time. With master
// set, this row becomes the only master row; without, a master row stays
// master. A new path gets a row named after the text after its last "/".
base::Status SaveRecentDB(const std::string& path, bool master);

// The master row with the lowest id; ErrRowNotFound when no row is master.
base::Result<RecentDB> GetMasterDB();

// Every row, most recently opened first, each with `exist` telling whether
// its file is present.
base::Result<std::vector<RecentDB>> GetRecentDB();

}  // namespace model
