#include "model/db.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/log.h"

namespace model {
namespace {

ReadAs ReadAsFor(Kind kind) {
  switch (kind) {
    case Kind::kId:
    case Kind::kInt:
    case Kind::kBool: return ReadAs::kInt;
    case Kind::kBlob: return ReadAs::kBlob;
    default: return ReadAs::kText;
  }
}

// Whether a value counts as unset for a column with a default.
bool IsEmpty(const Value& v, Kind kind) {
  if (v.IsNull()) return true;
  if (kind == Kind::kTime) {
    static const std::string kZero = base::FormatStored(base::Time());
    return v.AsBytes().empty() || v.AsBytes() == kZero;
  }
  if (kind == Kind::kText || kind == Kind::kBlob) return v.AsBytes().empty();
  return v.AsInt() == 0;
}

std::string ColumnList(const TableInfo& t) {
  std::string out;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(t.columns[i].name);
  }
  return out;
}

struct KeystoreState {
  std::mutex mu;  // guards path and has_open
  std::string path;
  bool has_open = false;
};

KeystoreState& State() {
  static KeystoreState state;
  return state;
}

}  // namespace

namespace rows {

base::Result<Values> Insert(Conn& conn, const TableInfo& t, const Values& values) {
  std::string cols, marks, returning;
  Values args;
  std::vector<size_t> returned;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& c = t.columns[i];
    bool assigned_by_db = (c.kind == Kind::kId && values[i].AsInt() == 0) ||
                          (!c.dflt.empty() && IsEmpty(values[i], c.kind));
    if (assigned_by_db) {
      returning += returning.empty() ? " RETURNING " : ", ";
      returning += Quote(c.name);
      returned.push_back(i);
      continue;
    }
    if (!args.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += Quote(c.name);
    marks += "?";
    args.push_back(values[i]);
  }
  std::string sql = "INSERT INTO " + Quote(t.name);
  sql += args.empty() ? " DEFAULT VALUES" : " (" + cols + ") VALUES (" + marks + ")";
  sql += returning;
  Values back(t.columns.size());
  TL_RETURN_IF_ERROR(conn.Query(sql, args, [&](const Stmt& s) {
    for (size_t j = 0; j < returned.size(); ++j)
      back[returned[j]] = s.Column(static_cast<int>(j), ReadAsFor(t.columns[returned[j]].kind));
  }));
  return back;
}

base::Result<bool> Update(Conn& conn, const TableInfo& t, const Values& values) {
  std::string sql = "UPDATE " + Quote(t.name) + " SET ";
  Values args;
  for (size_t i = 1; i < t.columns.size(); ++i) {
    if (i > 1) sql += ", ";
    sql += Quote(t.columns[i].name) + " = ?";
    args.push_back(values[i]);
  }
  sql += " WHERE \"id\" = ?";
  args.push_back(values[0]);
  TL_RETURN_IF_ERROR(conn.Exec(sql, args));
  return conn.Changes() > 0;
}

base::Status Select(Conn& conn, const TableInfo& t, std::string_view where, const Values& args,
                    std::string_view order, int64_t limit, int64_t offset,
                    const std::function<void(Values&&)>& on_row) {
  std::string sql = "SELECT " + ColumnList(t) + " FROM " + Quote(t.name);
  if (!where.empty()) sql += " WHERE (" + std::string(where) + ")";
  if (!order.empty()) sql += " ORDER BY " + std::string(order);
  Values all = args;
  if (limit >= 0 || offset > 0) {
    sql += " LIMIT ? OFFSET ?";
    all.emplace_back(limit);
    all.emplace_back(offset < 0 ? int64_t{0} : offset);
  }
  return conn.Query(sql, all, [&](const Stmt& s) {
    Values row(t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i)
      row[i] = s.Column(static_cast<int>(i), ReadAsFor(t.columns[i].kind));
    on_row(std::move(row));
  });
}

base::Result<int64_t> Count(Conn& conn, std::string_view table, std::string_view where,
                            const Values& args) {
  std::string sql = "SELECT count(*) FROM " + Quote(table);
  if (!where.empty()) sql += " WHERE (" + std::string(where) + ")";
  int64_t n = 0;
  TL_RETURN_IF_ERROR(conn.Query(sql, args, [&](const Stmt& s) { n = s.Column(0, ReadAs::kInt).AsInt(); }));
  return n;
}

}  // namespace rows

Slot& KeystoreSlot() {
  static Slot slot{.mu = {}, .conn = nullptr, .closed_text = "db: no keystore is open"};
  return slot;
}

base::Status OpenDB(const std::string& path) {
  auto opened = Conn::Open(path);
  if (!opened) return base::Fail("db: open db(" + path + ") failed", opened.error());
  std::unique_ptr<Conn> conn = std::move(*opened);
  // A column SQLite refuses to add to an older table is only logged; a file
  // that lacks one of the tables after this step is no keystore and does
  // not become the current one.
  if (base::Status migrated = AutoMigrateAll(*conn, KeystoreTables()); !migrated) {
    base::log::Warning("db: auto migrate failed: {}", migrated.error().message());
    for (const TableInfo* t : KeystoreTables()) {
      auto n = rows::Count(*conn, "sqlite_master", "\"type\" = 'table' AND \"name\" = ?", {std::string(t->name)});
      if (!n) return base::Fail("db: open db(" + path + ") failed", n.error());
      if (*n == 0) return base::Fail("db: open db(" + path + ") failed", migrated.error());
    }
  }
  // The certificate list's index: in creation order with status and usage
  // beside it, so its count is a scan of the index alone and its default
  // order (newest first) reads a page without sorting, while a filter on
  // status never picks it over a plain scan for the other sort columns.
  // Made on opening when missing, so older keystores get it too; a keystore
  // works without it.
  if (auto st = conn->Exec("CREATE INDEX IF NOT EXISTS \"idx_certs_list\" ON \"certs\" "
                           "(\"create_at\", \"status\", \"usage_type\")");
      !st) {
    base::log::Warning("db: create index failed: {}", st.error().message());
  }
  Slot& slot = KeystoreSlot();
  {
    std::lock_guard lock(slot.mu);
    conn.swap(slot.conn);
    KeystoreState& state = State();
    std::lock_guard state_lock(state.mu);
    state.path = path;
    state.has_open = true;
  }
  return {};  // the previous connection (now in conn) closes here
}

base::Status RemoveDB() {
  std::unique_ptr<Conn> old;
  Slot& slot = KeystoreSlot();
  {
    std::lock_guard lock(slot.mu);
    old.swap(slot.conn);
  }
  old.reset();
  std::string path = CurrentDBPath();
  if (::unlink(path.c_str()) != 0) {
    return base::Fail("remove " + path + ": " + std::strerror(errno));
  }
  return {};
}

std::string CurrentDBPath() {
  std::lock_guard lock(State().mu);
  return State().path;
}

bool HasOpen() {
  std::lock_guard lock(State().mu);
  return State().has_open;
}

base::Result<int64_t> Count(std::string_view table, std::string_view where, const Values& args) {
  return WithKeystore([&](Conn& c) { return rows::Count(c, table, where, args); });
}

base::Status Exec(std::string_view sql, const Values& args) {
  return WithKeystore([&](Conn& c) { return c.Exec(sql, args); });
}

}  // namespace model
