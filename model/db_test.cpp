#include "model/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "model/testutil_test.h"

namespace model {
namespace {

using testing::Py;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(DBTest, RawBytesRoundTripThroughTextAndBlobColumns) {
  TempDir dir;
  std::string path = dir / "k.tldb";
  ASSERT_TRUE(OpenDB(path));
  const std::string bytes("\x00\xff\x01\x80zero\x00" "end\xfe", 13);
  Config cfg;
  cfg.version = 5;
  cfg.encrypted_master_key = bytes;
  cfg.salt = std::string("\x00\x00\xff", 3);
  ASSERT_TRUE(Create(cfg));
  Key key;
  key.salt = std::string(12, '\0');
  key.private_key = bytes;
  key.status = 1;
  ASSERT_TRUE(Create(key));

  // Read independently: storage class and exact bytes.
  EXPECT_EQ(Py(path, R"py(
print(con.execute("select typeof(encrypted_master_key), hex(encrypted_master_key), hex(salt) from configs").fetchone())
print(con.execute("select typeof(salt), hex(salt), typeof(private_key), hex(private_key) from keys").fetchone())
)py"),
            "('text', '00FF01807A65726F00656E64FE', '0000FF')\n"
            "('blob', '000000000000000000000000', 'blob', '00FF01807A65726F00656E64FE')\n");

  Config back;
  ASSERT_TRUE(First(back));
  EXPECT_EQ(back.encrypted_master_key, bytes);
  EXPECT_EQ(back.salt, cfg.salt);
  Key kb{.id = key.id};
  ASSERT_TRUE(Find(kb));
  EXPECT_EQ(kb.private_key, bytes);
  EXPECT_EQ(kb.salt, key.salt);
}

TEST(DBTest, CreateFillsIdAndDatabaseDefaults) {
  TempDir dir;
  std::string path = dir / "k.tldb";
  ASSERT_TRUE(OpenDB(path));
  Config cfg;
  cfg.version = 5;
  ASSERT_TRUE(Create(cfg));
  EXPECT_EQ(cfg.theme, "light");
  Log a{.info = "first"}, b{.info = "100% done"};
  ASSERT_TRUE(Create(a));
  ASSERT_TRUE(Create(b));
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(b.id, 2);
  // The database wrote local wall-clock time without zone; the record shows
  // exactly that text.
  std::string raw = Py(path, "print(con.execute('select create_at from logs where id=2').fetchone()[0])");
  ASSERT_EQ(raw.size(), 20u) << raw;
  EXPECT_EQ(base::FormatDisplay(b.create_at), raw.substr(0, 19));
  EXPECT_EQ(b.create_at.Offset(), 0);
  EXPECT_EQ(String(b), "2." + raw.substr(0, 19) + ",100% done\n");

  // A time the program sets is stored with its offset and read back unchanged.
  Key k;
  k.access_at = base::Time::FromUnix(1709259630, 250000000, 8 * 3600);
  k.create_at = base::Time::FromUnix(1709259630, 0, 0);
  ASSERT_TRUE(Create(k));
  EXPECT_EQ(Py(path, "print(con.execute('select access_at, create_at from keys').fetchone())"),
            "('2024-03-01 10:20:30.25+08:00', '2024-03-01 02:20:30+00:00')\n");
  Key kb{.id = k.id};
  ASSERT_TRUE(Find(kb));
  EXPECT_EQ(kb.access_at, k.access_at);
  EXPECT_EQ(kb.create_at, k.create_at);
}

TEST(DBTest, RowOperationsAddressRowsById) {
  TempDir dir;
  std::string path = dir / "k.tldb";
  ASSERT_TRUE(OpenDB(path));
  Account a{.info = "a", .status = 1}, b{.info = "b", .status = 1};
  ASSERT_TRUE(Create(a));
  ASSERT_TRUE(Create(b));

  // Save of an existing id rewrites it; of a missing id inserts it.
  b.account = "changed";
  ASSERT_TRUE(Save(b));
  Account c{.id = 40, .info = "c"};
  ASSERT_TRUE(Save(c));
  auto all = FindAll<Account>();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[1].account, "changed");
  EXPECT_EQ((*all)[2].id, 40);

  // First: lowest id, or the given one.
  Account first;
  ASSERT_TRUE(First(first));
  EXPECT_EQ(first.info, "a");
  Account given{.id = 40};
  ASSERT_TRUE(First(given));
  EXPECT_EQ(given.info, "c");

  // Id 0 addresses no row: no read, no delete.
  Account none;
  auto st = Find(none);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRowNotFound));
  EXPECT_EQ(st.error().message(), "record not found");
  EXPECT_TRUE(Delete(none));
  ASSERT_TRUE(Delete(a));
  Account gone{.id = a.id};
  EXPECT_TRUE(base::Is(Find(gone).error(), ErrRowNotFound));
  EXPECT_EQ(Py(path, "print(con.execute('select count(*) from accounts').fetchone()[0])"), "2\n");

  // The file enforces the UNIQUE hash of certs.
  Cert x{.hash = "AA"}, y{.hash = "AA"};
  ASSERT_TRUE(Create(x));
  auto dup = Create(y);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed: certs.hash"), std::string::npos);

  // Tables without ids: First reads the only row.
  Config cfg{.version = 3, .uuid = "u"};
  ASSERT_TRUE(Save(cfg));
  Config back;
  ASSERT_TRUE(First(back));
  EXPECT_EQ(back.uuid, "u");
}

TEST(DBTest, FailedOpenKeepsThePreviousKeystore) {
  TempDir dir;
  std::string good = dir / "good.tldb";
  ASSERT_TRUE(OpenDB(good));
  std::string not_db = dir / "not_db.tldb";
  std::ofstream(not_db) << std::string(4096, 'x');
  // An SQLite file whose keystore table names are taken by a view.
  std::string views = dir / "views.sqlite";
  Py(views, "con.execute('create view certs as select 1 as id')");
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {
      {not_db, "file is not a database"},
      {dir / "missing/folder/x.tldb", "unable to open database file"},
      {dir.path(), "not a regular file"},  // a folder
      {"/dev/null", "not a regular file"},
      // A regular file as far as stat tells, but no table can be made in it.
      {"/proc/self/environ", "table configs: unable to open database file"},
      {views, "table certs: Cannot add a column to a view"},
      {dir / std::string("good.tldb\0x", 11), "file name contains a zero byte"},
  };
  for (const Case& c : cases) {
    auto st = OpenDB(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), "db: open db(" + c.path + ") failed: " + c.cause);
    EXPECT_EQ(CurrentDBPath(), good);
    Log l{.info = "still here"};
    ASSERT_TRUE(Create(l)) << c.path;
  }
  EXPECT_EQ(Py(good, "print(con.execute('select count(*) from logs').fetchone()[0])"), std::to_string(std::size(cases)) + "\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // The non-database file is left as it was.
  EXPECT_EQ(fs::file_size(not_db), 4096u);
}

TEST(DBTest, PathsAreOpenedAsPlainFileNames) {
  TempDir dir;
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    std::string path;  // as given to OpenDB
    std::string file;  // the file that must appear
  } cases[] = {
      {dir / "a.tldb?immutable=1", dir / "a.tldb?immutable=1"},
      {dir / "b.tldb?mode=memory&cache=shared#x%41", dir / "b.tldb?mode=memory&cache=shared#x%41"},
      {"file:c.tldb?mode=ro", dir / "file:c.tldb?mode=ro"},
      {":memory:", dir / ":memory:"},
      {"rel.tldb", dir / "rel.tldb"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(OpenDB(c.path)) << c.path;
    Log l{.info = c.path};
    ASSERT_TRUE(Create(l)) << c.path;
    EXPECT_EQ(CurrentDBPath(), c.path);
    ASSERT_TRUE(fs::exists(c.file)) << c.file;
    EXPECT_EQ(Py(c.file, "print(con.execute('select info from logs').fetchone()[0])"), c.path + "\n");
  }
  // Only the named files were made.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 5);
}

TEST(DBTest, RemoveDeletesTheFileAndKeepsItsPath) {
  TempDir dir;
  std::string path = dir / "gone.tldb";
  ASSERT_TRUE(OpenDB(path));
  ASSERT_TRUE(RemoveDB());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(CurrentDBPath(), path);
  EXPECT_TRUE(HasOpen());
  auto rows = FindAll<Log>();
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message(), "db: no keystore is open");
  // A second removal finds no file.
  auto again = RemoveDB();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "remove " + path + ": No such file or directory");
  // Reopening the same path, and opening the current path again, both work.
  ASSERT_TRUE(OpenDB(path));
  ASSERT_TRUE(OpenDB(path));
  Log l{.info = "x"};
  EXPECT_TRUE(Create(l));
}

}  // namespace
}  // namespace model

namespace model {
namespace {

// A keystore whose certs table predates the usage column gains the column
// and the list index on opening; the list's count and default page use it,
// other sort columns keep the plain scan.
TEST(DBTest, CertListIndexesAreAddedToOlderKeystores) {
  testing::TempDir dir;
  const std::string path = dir / "old.tldb";
  testing::Py(path, R"py(
con.execute("create table certs (id integer primary key autoincrement, hash varchar(255) unique, common_name varchar(255), status integer, create_at datetime)")
con.execute("insert into certs (hash, common_name, status, create_at) values ('A', 'a.example', 1, '2024-01-02 03:04:05')")
)py");
  ASSERT_TRUE(OpenDB(path));
  const std::string out = testing::Py(path, R"py(
print(sorted(r[0] for r in con.execute("select name from sqlite_master where type = 'index' and tbl_name = 'certs' and name like 'idx_%'")))
print(con.execute("select count(*) from certs").fetchone()[0])
for q in ['select count(*) from certs where "status" = 1 and ("usage_type" & 63) != 0',
          'select * from certs where "status" = 1 and ("usage_type" & 63) != 0 order by "create_at" desc limit 10',
          'select * from certs where "status" = 1 and ("usage_type" & 63) != 0 order by "id" desc limit 10']:
    print(any("idx_certs_list" in r[3] for r in con.execute("explain query plan " + q)))
)py");
  EXPECT_EQ(out, "['idx_certs_list']\n1\nTrue\nTrue\nFalse\n");
  // Opening again keeps them.
  ASSERT_TRUE(OpenDB(path));
  ASSERT_TRUE(OpenDB(path));
}

}  // namespace
}  // namespace model
