// A thin layer over the SQLite C API: one connection, statements with bound
// parameters, values read back with their exact lengths.
//
// SQL text given to this layer is always a constant of the program; every
// value from outside travels as a bound Value. Texts and blobs are bound and
// read with explicit lengths, so raw bytes (zero bytes, bytes that are not
// UTF-8) stored in TEXT columns come back byte for byte.
//
// A Conn is not safe for use from several threads at once; the owners in
// db.cpp and local_config.cpp guard each connection with a mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/base/times.h"

struct sqlite3;
struct sqlite3_stmt;

namespace model {

// Bytes that are bound as a BLOB rather than TEXT.
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One bound parameter or one value read from a row.
class Value {
 public:
  Value() = default;  // NULL
  Value(int v) : v_(int64_t{v}) {}
  Value(int64_t v) : v_(v) {}
  // Row statuses and other unsigned values; stored as 64-bit signed integers.
  Value(uint64_t v) : v_(static_cast<int64_t>(v)) {}
  Value(bool v) : v_(int64_t{v ? 1 : 0}) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Blob v) : v_(std::move(v)) {}
  // A time is bound in its stored text form.
  Value(const base::Time& t) : v_(base::FormatStored(t)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsBlob() const { return std::holds_alternative<Blob>(v_); }

  // Conversions used when a value is read into a record field: NULL gives the
  // zero value, text and blob give their bytes.
  int64_t AsInt() const;
  std::string AsBytes() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend class Stmt;
  std::variant<std::monostate, int64_t, std::string, Blob> v_;
};

using Values = std::vector<Value>;

// How a result column is read.
enum class ReadAs { kInt, kText, kBlob };

class Conn;

// A prepared statement; finalized on destruction.
class Stmt {
 public:
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  base::Status Bind(const Values& args);
  // True when a row is ready, false when the statement is done.
  base::Result<bool> Step();

  int ColumnCount() const;
  // The column as a value: NULL stays NULL, otherwise read as asked.
  Value Column(int i, ReadAs as) const;

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Conn* conn_;
  sqlite3_stmt* stmt_;
};

class Conn {
 public:
  // Opens (creating when missing, with mode 0600) the database file at path,
  // which must be a regular file ("not a regular file" otherwise). The path is
  // always a plain file name: it is never read as a URI, and ":memory:" or an
  // empty text does not open a database other than the named file. The
  // connection gets a busy time-out of 5000 ms, locking mode and synchronous
  // NORMAL and foreign keys off, and reads the schema once, so that a file
  // that is not a database fails here.
  static base::Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<std::unique_ptr<Stmt>> Prepare(std::string_view sql);

  // Runs a statement that returns no rows of interest.
  base::Status Exec(std::string_view sql, const Values& args = {});
  // Runs a query and calls on_row for each result row.
  base::Status Query(std::string_view sql, const Values& args,
                     const std::function<void(const Stmt&)>& on_row);
  // Number of rows changed by the last INSERT, UPDATE or DELETE.
  int64_t Changes() const;

  // The error of the last failed call, as SQLite words it.
  base::Error LastError() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// A double-quoted SQL identifier.
std::string Quote(std::string_view name);

}  // namespace model
