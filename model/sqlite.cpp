#include "model/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

namespace model {

int64_t Value::AsInt() const {
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
  const std::string* s = std::get_if<std::string>(&v_);
  if (s == nullptr) return 0;
  int64_t out = 0;
  std::from_chars(s->data(), s->data() + s->size(), out);
  return out;
}

std::string Value::AsBytes() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  if (const Blob* b = std::get_if<Blob>(&v_)) return b->bytes;
  if (const int64_t* i = std::get_if<int64_t>(&v_)) return std::to_string(*i);
  return "";
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

base::Status Stmt::Bind(const Values& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const auto& v = args[i].v_;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, idx);
    } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, idx, *n);
    } else if (const std::string* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt_, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const std::string& b = std::get<Blob>(v).bytes;
      rc = sqlite3_bind_blob64(stmt_, idx, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return base::Fail(conn_->LastError());
  }
  return {};
}

base::Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(conn_->LastError());
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

Value Stmt::Column(int i, ReadAs as) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return Value();
  if (as == ReadAs::kInt) return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
  // sqlite3_column_blob returns the bytes of TEXT values too; the length is
  // read after the pointer, as the API requires.
  const void* p = sqlite3_column_blob(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  std::string bytes = p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : "";
  if (as == ReadAs::kBlob) return Value(Blob{std::move(bytes)});
  return Value(std::move(bytes));
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  // With URI file names enabled in the library, a name that starts with
  // "file:" would be parsed as a URI, and ":memory:" or "" name no file at
  // all. A relative name is made explicit with "./", which leaves the file it
  // names unchanged and keeps it a plain name; absolute names start with "/".
  // A zero byte would cut the name short and open another file.
  if (path.find('\0') != std::string::npos) return base::Fail("file name contains a zero byte");
  std::string name = path;
  if (name.empty() || name[0] != '/') name = "./" + name;
  // A missing file is made here with mode 0600 (keystores hold sealed keys
  // and their wrapped master key); SQLite would make it 0644 less the umask.
  // Its journal files take the database file's mode. Any failure to make it
  // is left to SQLite to report.
  if (int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  // Only a regular file holds a database: a device such as /dev/null or a
  // file of /proc would "open" and then lose or refuse every write.
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return base::Fail(err);
  }
  std::unique_ptr<Conn> conn(new Conn(db));
  sqlite3_extended_result_codes(db, 0);
  sqlite3_busy_timeout(db, 5000);
  // Double-quoted names must always be names: without this, a quoted column
  // that a table lacks would silently read as a text literal.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  // The first statement reads the schema: a file that is not a database
  // fails here.
  TL_RETURN_IF_ERROR(conn->Exec("SELECT count(*) FROM sqlite_master"));
  TL_RETURN_IF_ERROR(conn->Exec("PRAGMA locking_mode = NORMAL"));
  TL_RETURN_IF_ERROR(conn->Exec("PRAGMA synchronous = NORMAL"));
  TL_RETURN_IF_ERROR(conn->Exec("PRAGMA foreign_keys = OFF"));
  return conn;
}

Conn::~Conn() { sqlite3_close_v2(db_); }

base::Result<std::unique_ptr<Stmt>> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return base::Fail(LastError());
  }
  return std::unique_ptr<Stmt>(new Stmt(this, stmt));
}

base::Status Conn::Exec(std::string_view sql, const Values& args) {
  return Query(sql, args, [](const Stmt&) {});
}

base::Status Conn::Query(std::string_view sql, const Values& args,
                         const std::function<void(const Stmt&)>& on_row) {
  TL_ASSIGN_OR_RETURN(std::unique_ptr<Stmt> stmt, Prepare(sql));
  TL_RETURN_IF_ERROR(stmt->Bind(args));
  while (true) {
    TL_ASSIGN_OR_RETURN(bool row, stmt->Step());
    if (!row) return {};
    on_row(*stmt);
  }
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

base::Error Conn::LastError() const { return base::Error(sqlite3_errmsg(db_)); }

std::string Quote(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace model
