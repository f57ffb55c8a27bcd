/*
 * Keeps the local configuration database in one process-wide slot and answers queries on it.
 * InitCacheDB opens and migrates the file, then moves the connection into the slot under its
 * mutex. After that it runs the take-over of an older layout. Every other function reaches the
 * connection through With on the same slot, which holds no connection until InitCacheDB has
 * succeeded. Rows are read and written with the generic ...In helpers on that connection.
 */
#include "model/local_config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "model/db.h"
#include "pkg/base/log.h"

namespace model {
namespace {

Slot& CacheSlot() {
  // A static local, so every caller shares this slot for the life of the process.
  static Slot slot{{}, nullptr, "db: cache db is not open"};
  return slot;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // "data/" and "data" both give "data/x" for name "x"; an empty dir gives the bare name, relative
  // to the working folder.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Succeeds when a status query of the file system finds path.
base::Status StatFile(const std::string& path) {
  struct stat st {};
  // errno is read straight after the failing stat, before another call can change it.
  if (::stat(path.c_str(), &st) != 0) return base::Fail("stat " + path + ": " + std::strerror(errno));
  return {};
}

// The row written when none exists: version 1, creation time from the database.
base::Status InsertLocalConfig(Conn& conn, LocalConfig row) {
  // Version is forced to 1 whatever the caller passes; row is taken by value, so the caller's copy
  // is untouched.
  row.version = 1;
  return CreateIn(conn, row);
}

// Takes over an older layout's cache database. Only the final check of the
// local_configs row can fail; everything before is logged and swallowed.
base::Status MigrateLocalConfigDB(Conn& conn, const std::string& data_dir, bool was_missing) {
  if (was_missing) {
    base::log::Info("db: tl_local_config.sqlite3 not find, create!");
    std::string old_path;
    // The first candidate that stat finds wins; each miss is only logged.
    for (const char* candidate : {"cache/cache.sqlite3", "Cache/cache.sqlite3"}) {
      std::string path = JoinPath(data_dir, candidate);
      base::Status st = StatFile(path);
      if (st) {
        old_path = path;
        break;
      }
      base::log::Warning("find old local path failed ({}){}", path, st.error().message());
    }
    // With no older database, this returns before the final check, so this run adds no
    // local_configs row; the next start adds it.
    if (old_path.empty()) return {};
    base::log::Info("db: old local db path: {}", old_path);
    auto old = Conn::Open(old_path);
    if (!old) return {};
    Conn& old_conn = **old;

    auto recent = FindAllIn<RecentDB>(old_conn);
    if (!recent) {
      base::log::Warning("db: migrate local config db find recent dbs failed: {}", recent.error().message());
      return {};
    }
    // Saving with the old ids keeps them, so rows 4 and 9 keep their ids in the new file.
    for (RecentDB& row : *recent) (void)SaveIn(conn, row);  // a row that fails is skipped

    LocalConfig taken;
    bool found = false;
    base::Status st = old_conn.Query(
        "SELECT \"uuid\", \"create_at\" FROM \"users\" ORDER BY rowid LIMIT 1", {}, [&](const Stmt& s) {
          found = true;
          taken.uuid = s.Column(0, ReadAs::kText).AsBytes();
          // An unparsable time becomes a default time rather than failing the take-over.
          taken.create_at = base::ParseTime(s.Column(1, ReadAs::kText).AsBytes()).value_or(base::Time());
        });
    // An empty users table counts as a failure, so no row is written on this run, and the next
    // start inserts one without a uuid.
    if (st && !found) st = base::Fail(ErrRowNotFound);
    if (!st) {
      base::log::Warning("db: migrate local config db get uuid failed: {}", st.error().message());
      return {};
    }
    st = InsertLocalConfig(conn, taken);
    if (!st) {
      base::log::Warning("db: migrate local config save uuid failed: {}", st.error().message());
      return {};
    }
  }
  // Reached when the file already existed or after a successful take-over, which finds the row it
  // just inserted.
  LocalConfig row;
  base::Status st = FirstIn(conn, row);
  if (st) return {};
  // Only errors other than a missing row are returned; this is the one failure the take-over
  // passes up.
  if (!base::Is(st.error(), ErrRowNotFound)) return base::Fail("local db update failed", st.error());
  return InsertLocalConfig(conn, LocalConfig{});
}

}  // namespace

base::Status InitCacheDB(const std::string& data_dir) {
  if (data_dir.empty()) return base::Fail("Cache db path nil");
  std::string path = JoinPath(data_dir, kLocalConfigFile);
  // Checked before Conn::Open so that the result reflects whether the file existed before this
  // start.
  bool was_missing = !StatFile(path).has_value();
  auto opened = Conn::Open(path);
  if (!opened) return base::Fail("db: open cache db(" + path + ") failed", opened.error());
  base::Status migrated = AutoMigrateAll(**opened, LocalConfigTables());
  if (!migrated) return base::Fail("db: auto merge cache db failed", migrated.error());
  Slot& slot = CacheSlot();
  // Declared before the lock so it is destroyed after the lock_guard releases, closing the old
  // connection outside the mutex.
  std::unique_ptr<Conn> previous;
  std::lock_guard lock(slot.mu);
  previous = std::move(slot.conn);
  slot.conn = std::move(*opened);
  // The take-over runs while the slot mutex is still held, with the new connection already in
  // place.
  return MigrateLocalConfigDB(*slot.conn, data_dir, was_missing);
}

base::Result<LocalConfig> GetLocalConfig() {
  return With(CacheSlot(), [](Conn& c) -> base::Result<LocalConfig> {
    LocalConfig row;
    TL_RETURN_IF_ERROR(FirstIn(c, row));
    return row;
  });
}

base::Status UpdateLocalConfig(const std::string& language) {
  return With(CacheSlot(), [&](Conn& c) -> base::Status {
    LocalConfig row;
    base::Status st = FirstIn(c, row);
    if (!st && base::Is(st.error(), ErrRowNotFound)) {
      // Without this, a language chosen on the run that created the
      // database would be lost.
      row.language = language;
      return InsertLocalConfig(c, row);
    }
    // The statement has no WHERE, so the language is set on every local_configs row.
    return c.Exec("UPDATE \"local_configs\" SET \"language\" = ?", {language});
  });
}

base::Status SaveRecentDB(const std::string& path, bool master) {
  return With(CacheSlot(), [&](Conn& c) -> base::Status {
    base::Time now = base::Time::Now();
    // Every row's master flag is cleared before this row is set. With master false, an existing
    // master row keeps its flag.
    if (master) TL_RETURN_IF_ERROR(c.Exec("UPDATE \"recent_dbs\" SET \"master\" = ?", {false}));
    RecentDB row;
    base::Status st = FirstWhereIn(c, row, "\"path\" = ?", {path});
    if (!st && base::Is(st.error(), ErrRowNotFound)) {
      // Example: "/x/a.tldb" gives the name "a.tldb", while "plain" has no slash and keeps the
      // whole path as its name.
      size_t slash = path.rfind('/');
      row = RecentDB{};
      row.name = slash == std::string::npos ? path : path.substr(slash + 1);
      row.path = path;
      row.master = master;
      row.last_open = now;
      return CreateIn(c, row);
    }
    // Lookup errors other than a missing row are returned without writing.
    if (!st) return st;
    if (master) {
      return c.Exec("UPDATE \"recent_dbs\" SET \"last_open\" = ?, \"master\" = ? WHERE \"id\" = ?",
                    {now, true, row.id});
    }
    return c.Exec("UPDATE \"recent_dbs\" SET \"last_open\" = ? WHERE \"id\" = ?", {now, row.id});
  });
}

base::Result<RecentDB> GetMasterDB() {
  return With(CacheSlot(), [](Conn& c) -> base::Result<RecentDB> {
    RecentDB row;
    TL_RETURN_IF_ERROR(FirstWhereIn(c, row, "\"master\" = ?", {true}));
    return row;
  });
}

base::Result<std::vector<RecentDB>> GetRecentDB() {
  auto rows = With(CacheSlot(), [](Conn& c) {
    // The empty condition text applies no filter, so every row is returned, newest last_open
    // first.
    return FindWhereIn<RecentDB>(c, "", {}, "\"last_open\" DESC");
  });
  if (!rows) return rows;
  // exist is worked out by stat at read time and is not stored, so a file deleted since its last
  // opening reads as absent.
  for (RecentDB& row : *rows) row.exist = StatFile(row.path).has_value();
  return rows;
}

}  // namespace model
