// The open keystore and the generic row operations on it.
//
// The process holds at most one open keystore. OpenDB replaces it; queries
// running on other threads finish on the old connection first, and the old
// connection is closed only once the new file is open. Every operation here
// holds the keystore's connection for its whole run, so a statement never
// races with a replacement.
//
// Generic operations take a record of one of the tables of schema.h:
//   Create(rec)   inserts rec; empty columns with a default (create_at, theme)
//                 take it; the new row id and the defaulted values are written
//                 back into rec. A non-zero id is inserted as given.
//   Save(rec)     id 0, or a table without ids: Create. Otherwise writes
//                 every column into the row with that id, inserting it with
//                 that id when there is none. Never for a row read earlier
//                 that the user may delete meanwhile: that would bring it
//                 back; such writes go by id and column (queries.h).
//   First(rec)    the only row (configs, local_configs), the row with rec's
//                 id when it is not 0, else the row with the lowest id.
//   Find(rec)     the row with rec's id; id 0 addresses no row.
//   FindAll<R>()  every row in id order.
//   Delete(rec)   deletes the row with rec's id; id 0 deletes nothing.
// Single-row reads report a missing row with ErrRowNotFound.
//
// FindWhere/FirstWhere/Count/Exec take a condition or statement that must be
// a constant of the program; values always go in as bound arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/schema.h"
#include "model/sqlite.h"
#include "pkg/base/result.h"

namespace model {

// The single-row reads' error for a missing row, compared by identity.
inline const base::Error ErrRowNotFound = base::Error::Sentinel("record not found");

// Opens the keystore file at path (a regular file, created when missing; path
// is a plain file name), creates its missing tables and columns, and makes it
// the current one. A column that cannot be added is only logged; a table
// that cannot be made fails the opening. On failure the error is
// "db: open db(<path>) failed: <cause>" and the previous keystore stays open
// and current.
base::Status OpenDB(const std::string& path);

// Closes the current keystore and deletes its file. CurrentDBPath() keeps
// naming it; no keystore is open until the next OpenDB.
base::Status RemoveDB();

// The path of the keystore last opened (also after RemoveDB); empty before.
std::string CurrentDBPath();
// Whether a keystore has been opened in this process.
bool HasOpen();

// ---- Row primitives on one connection -------------------------------------

namespace rows {

// Inserts values (column order). Empty values of columns with a default are
// left out. Returns a row of the same width holding the new id and the
// defaulted values, NULL elsewhere.
base::Result<Values> Insert(Conn& conn, const TableInfo& t, const Values& values);
// Writes every column but the id into the row with values[0] as id; false
// when there is no such row.
base::Result<bool> Update(Conn& conn, const TableInfo& t, const Values& values);
// SELECT of every column of t. where and order may be empty; limit < 0 means
// no limit.
base::Status Select(Conn& conn, const TableInfo& t, std::string_view where, const Values& args,
                    std::string_view order, int64_t limit, int64_t offset,
                    const std::function<void(Values&&)>& on_row);
base::Result<int64_t> Count(Conn& conn, std::string_view table, std::string_view where,
                            const Values& args);

}  // namespace rows

// ---- Generic operations on a given connection ------------------------------

template <class R>
base::Status CreateIn(Conn& conn, R& rec) {
  const Table<R>& t = TableOf<R>();
  TL_ASSIGN_OR_RETURN(Values back, rows::Insert(conn, t.info, t.ToValues(rec)));
  t.FromValues(back, rec, /*keep_on_null=*/true);
  return {};
}

template <class R>
base::Status SaveIn(Conn& conn, R& rec) {
  const Table<R>& t = TableOf<R>();
  if (t.Id(rec) == 0) return CreateIn(conn, rec);
  TL_ASSIGN_OR_RETURN(bool found, rows::Update(conn, t.info, t.ToValues(rec)));
  if (found) return {};
  return CreateIn(conn, rec);
}

template <class R>
base::Result<std::vector<R>> FindWhereIn(Conn& conn, std::string_view where, const Values& args,
                                         std::string_view order = "", int64_t limit = -1,
                                         int64_t offset = 0) {
  const Table<R>& t = TableOf<R>();
  std::vector<R> out;
  TL_RETURN_IF_ERROR(rows::Select(conn, t.info, where, args, order, limit, offset,
                                  [&](Values&& v) { t.FromValues(v, out.emplace_back()); }));
  return out;
}

// Reads the first row of the selection into rec.
template <class R>
base::Status FirstWhereIn(Conn& conn, R& rec, std::string_view where, const Values& args,
                          std::string_view order = "") {
  const Table<R>& t = TableOf<R>();
  std::string default_order = t.info.has_id ? "\"id\"" : "rowid";
  bool found = false;
  TL_RETURN_IF_ERROR(rows::Select(conn, t.info, where, args, order.empty() ? default_order : order,
                                  1, 0, [&](Values&& v) {
                                    found = true;
                                    t.FromValues(v, rec);
                                  }));
  if (!found) return base::Fail(ErrRowNotFound);
  return {};
}

template <class R>
base::Status FirstIn(Conn& conn, R& rec) {
  const Table<R>& t = TableOf<R>();
  if (t.Id(rec) != 0) return FirstWhereIn(conn, rec, "\"id\" = ?", {t.Id(rec)});
  return FirstWhereIn(conn, rec, "", {});
}

template <class R>
base::Status FindIn(Conn& conn, R& rec) {
  const Table<R>& t = TableOf<R>();
  if (t.Id(rec) == 0) return base::Fail(ErrRowNotFound);
  return FirstWhereIn(conn, rec, "\"id\" = ?", {t.Id(rec)});
}

template <class R>
base::Result<std::vector<R>> FindAllIn(Conn& conn) {
  return FindWhereIn<R>(conn, "", {}, TableOf<R>().info.has_id ? "\"id\"" : "rowid");
}

template <class R>
base::Status DeleteIn(Conn& conn, const R& rec) {
  const Table<R>& t = TableOf<R>();
  if (t.Id(rec) == 0) return {};
  return conn.Exec("DELETE FROM " + Quote(t.info.name) + " WHERE \"id\" = ?", {t.Id(rec)});
}

// ---- The open keystore -----------------------------------------------------

// One guarded connection: operations hold mu for their whole run.
struct Slot {
  std::mutex mu;
  std::unique_ptr<Conn> conn;
  const char* closed_text;  // error text when there is no connection
};

Slot& KeystoreSlot();

// Runs fn(Conn&) while holding the slot's connection; fails when none is open.
template <class F>
auto With(Slot& slot, F&& fn) -> decltype(fn(std::declval<Conn&>())) {
  std::lock_guard lock(slot.mu);
  if (!slot.conn) return base::Fail(slot.closed_text);
  return fn(*slot.conn);
}

template <class F>
auto WithKeystore(F&& fn) {
  return With(KeystoreSlot(), std::forward<F>(fn));
}

template <class R>
base::Status Create(R& rec) {
  return WithKeystore([&](Conn& c) { return CreateIn(c, rec); });
}
template <class R>
base::Status Save(R& rec) {
  return WithKeystore([&](Conn& c) { return SaveIn(c, rec); });
}
template <class R>
base::Status First(R& rec) {
  return WithKeystore([&](Conn& c) { return FirstIn(c, rec); });
}
template <class R>
base::Status Find(R& rec) {
  return WithKeystore([&](Conn& c) { return FindIn(c, rec); });
}
// The row of table R with the given id; ErrRowNotFound when there is none
// (an id of 0 included).
template <class R>
base::Result<R> FindByID(int64_t id) {
  R rec;
  rec.id = id;
  TL_RETURN_IF_ERROR(Find(rec));
  return rec;
}
template <class R>
base::Result<std::vector<R>> FindAll() {
  return WithKeystore([&](Conn& c) { return FindAllIn<R>(c); });
}
template <class R>
base::Status Delete(const R& rec) {
  return WithKeystore([&](Conn& c) { return DeleteIn(c, rec); });
}
template <class R>
base::Result<std::vector<R>> FindWhere(std::string_view where, const Values& args,
                                       std::string_view order = "", int64_t limit = -1,
                                       int64_t offset = 0) {
  return WithKeystore([&](Conn& c) { return FindWhereIn<R>(c, where, args, order, limit, offset); });
}
template <class R>
base::Status FirstWhere(R& rec, std::string_view where, const Values& args,
                        std::string_view order = "") {
  return WithKeystore([&](Conn& c) { return FirstWhereIn(c, rec, where, args, order); });
}
base::Result<int64_t> Count(std::string_view table, std::string_view where, const Values& args);
base::Status Exec(std::string_view sql, const Values& args = {});

}  // namespace model
