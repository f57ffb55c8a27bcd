/*
 * Tests the local configuration database and the fixed lookup tables. Py runs a Python snippet
 * with con open on a named SQLite file, so the files are read and seeded independently of the
 * library. Each case uses a fresh TempDir and calls InitCacheDB, which replaces the process-wide
 * connection. A case therefore never sees another case's database.
 */
#include "model/local_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "model/db.h"
#include "model/fixed.h"
#include "model/testutil_test.h"

namespace model {
namespace {

using testing::Py;
using testing::TempDir;
namespace fs = std::filesystem;

// Lists every local_configs row, so an empty table prints "[]" and a second row would show up.
constexpr char kReadLocalConfigs[] =
    "print(con.execute('select version, uuid, language, create_at from local_configs').fetchall())";

// An older layout's cache database: two recent keystores and a users table.
std::string MakeOldCache(const TempDir& dir, const std::string& folder, bool with_user) {
  // The old database goes into the given folder under the data folder, where the take-over looks
  // for it.
  fs::create_directories(dir / folder);
  std::string path = dir / (folder + "/cache.sqlite3");
  Py(path, std::string(R"py(
con.execute("create table recent_dbs (id integer primary key autoincrement, name varchar(255), path varchar(255), master bool, last_open datetime, create_at datetime)")
con.execute("insert into recent_dbs values (4, 'a.tldb', '/x/a.tldb', 1, '2023-05-06 07:08:09+08:00', '2023-01-01 00:00:00')")
con.execute("insert into recent_dbs values (9, 'b.tldb', '/x/b.tldb', 0, '2023-06-06 07:08:09+08:00', '2023-01-02 00:00:00')")
con.execute("create table users (id integer primary key, uuid varchar(255), create_at datetime)")
)py") + (with_user ? "con.execute(\"insert into users values (1, 'old-installation-id', '2022-02-03 04:05:06')\")\n"
                   : ""));
  return path;
}

TEST(LocalConfigTest, OlderLayoutIsTakenOverOnce) {
  struct Case {
    std::string folder;  // where the older cache database lies, empty for none
    bool with_user;
    std::string recent;        // rows of recent_dbs after the first start
    std::string first_start;   // local_configs after the first start
  } cases[] = {
      {"cache", true,
       "[(4, 'a.tldb', '/x/a.tldb', 1), (9, 'b.tldb', '/x/b.tldb', 0)]\n",
       "[(1, 'old-installation-id', '', '2022-02-03 04:05:06+00:00')]\n"},
      {"Cache", true,
       "[(4, 'a.tldb', '/x/a.tldb', 1), (9, 'b.tldb', '/x/b.tldb', 0)]\n",
       "[(1, 'old-installation-id', '', '2022-02-03 04:05:06+00:00')]\n"},
      // No user row: the keystores are copied, local_configs stays empty.
      {"cache", false, "[(4, 'a.tldb', '/x/a.tldb', 1), (9, 'b.tldb', '/x/b.tldb', 0)]\n", "[]\n"},
      {"", false, "[]\n", "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + (c.with_user ? " with user" : ""));
    TempDir dir;
    if (!c.folder.empty()) MakeOldCache(dir, c.folder, c.with_user);
    // The trailing slash checks that JoinPath adds no second "/".
    ASSERT_TRUE(InitCacheDB(dir.path() + "/"));
    std::string db = dir / kLocalConfigFile;
    // Ids 4 and 9 are kept as they were in the old file.
    EXPECT_EQ(Py(db, "print(con.execute('select id, name, path, master from recent_dbs').fetchall())"), c.recent);
    EXPECT_EQ(Py(db, kReadLocalConfigs), c.first_start);
    if (!c.recent.starts_with("[]")) {
      auto rows = GetRecentDB();
      ASSERT_TRUE(rows);
      ASSERT_EQ(rows->size(), 2u);
      // b's last_open is later than a's, so b comes first, and its "+08:00" offset survives the
      // copy unchanged.
      EXPECT_EQ(base::FormatStored((*rows)[0].last_open), "2023-06-06 07:08:09+08:00");
    }

    // The next start adds the missing row; a present one is kept.
    ASSERT_TRUE(InitCacheDB(dir.path()));
    auto cfg = GetLocalConfig();
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->version, 1);
    EXPECT_EQ(cfg->uuid, c.first_start.starts_with("[]") ? "" : "old-installation-id");
    // Exactly one row either way, because the second start inserts only when there is none.
    EXPECT_EQ(Py(db, "print(con.execute('select count(*) from local_configs').fetchone()[0])"), "1\n");
  }
}

TEST(LocalConfigTest, LanguageChosenOnTheFirstRunIsKept) {
  TempDir dir;
  ASSERT_TRUE(InitCacheDB(dir.path()));
  // A first run with no older cache leaves no row yet.
  EXPECT_TRUE(base::Is(GetLocalConfig().error(), ErrRowNotFound));
  // With no row, UpdateLocalConfig inserts one holding "en"; the next start then finds the row and
  // adds none.
  ASSERT_TRUE(UpdateLocalConfig("en"));
  ASSERT_TRUE(InitCacheDB(dir.path()));
  auto cfg = GetLocalConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->language, "en");
  EXPECT_EQ(cfg->version, 1);
  // With the row present, the update path replaces the language in place.
  ASSERT_TRUE(UpdateLocalConfig("ja"));
  EXPECT_EQ(GetLocalConfig()->language, "ja");
  EXPECT_EQ(Py(dir / kLocalConfigFile, "print(con.execute('select version, language from local_configs').fetchall())"),
            "[(1, 'ja')]\n");
}

TEST(LocalConfigTest, InitCacheDBErrors) {
  auto st = InitCacheDB("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Cache db path nil");
  TempDir dir;
  // Missing parent folders are not created, so the open fails, and the message shows the path
  // joined onto the trailing slash without doubling it.
  st = InitCacheDB(dir / "no/such/folder/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "db: open cache db(" + dir.path() +
                                      "/no/such/folder/tl_local_config.sqlite3) failed: unable to open database file");
}

TEST(LocalConfigTest, RecentListRules) {
  TempDir dir;
  ASSERT_TRUE(InitCacheDB(dir.path()));
  // A fresh database has no master row.
  EXPECT_TRUE(base::Is(GetMasterDB().error(), ErrRowNotFound));

  std::string a = dir / "a.tldb", b = dir / "b.tldb";
  // Both files exist so that GetRecentDB can report them as present; a is deleted later.
  std::ofstream(a) << "x";
  std::ofstream(b) << "x";
  std::string db = dir / kLocalConfigFile;
  const char* rows = "print(con.execute('select name, path, master from recent_dbs order by id').fetchall())";
  struct Step {
    std::string path;
    bool master;
    std::string master_after;  // name of the master row afterwards, empty for none
  } steps[] = {
      {a, true, "a.tldb"},
      {b, true, "b.tldb"},   // clears a
      {b, false, "b.tldb"},  // stays master
      {a, false, "b.tldb"},
      {"plain", false, "b.tldb"},  // no "/": the whole path is the name
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(SaveRecentDB(s.path, s.master)) << s.path;
    auto m = GetMasterDB();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, s.master_after);
  }
  // Three rows, one per distinct path: repeated saves of a and b updated their rows instead of
  // adding new ones.
  EXPECT_EQ(Py(db, rows), "[('a.tldb', '" + a + "', 0), ('b.tldb', '" + b + "', 1), ('plain', 'plain', 0)]\n");

  // Most recently opened first; a deleted file stays listed, marked absent.
  fs::remove(a);
  auto list = GetRecentDB();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // "plain" was saved last, so it comes first; a, saved just before it, follows even though its
  // file is gone.
  EXPECT_EQ((*list)[0].path, "plain");
  EXPECT_EQ((*list)[1].path, a);
  EXPECT_FALSE((*list)[1].exist);
  EXPECT_EQ((*list)[2].path, b);
  EXPECT_TRUE((*list)[2].exist);

  nlohmann::ordered_json j = (*list)[2];
  // Only a 60-character prefix is compared, because the times that follow depend on the clock.
  EXPECT_EQ(j.dump().substr(0, 60), (R"({"id":2,"name":"b.tldb","path":")" + b + "\"").substr(0, 60));
  RecentDB empty;
  // A default record omits id, name and path, and its zero times print as year 1.
  EXPECT_EQ(nlohmann::ordered_json(empty).dump(),
            R"({"master":false,"exist":false,"last_open":"0001-01-01T00:00:00Z","create_at":"0001-01-01T00:00:00Z"})");
}

TEST(FixedTest, LookupTables) {
  EXPECT_EQ(ProductID2Brand().at("letsencrypt02"), "Let's Encrypt");
  EXPECT_EQ(ProductID2Brand().at("rapidssl01"), "RapidSSL");
  EXPECT_EQ(ProductID2Brand().count("other"), 0u);
  const auto& fields = DBFieldsToFrontEndFields();
  // 8 plain fields, 13 credential names and 2 time fields.
  EXPECT_EQ(fields.size(), 23u);
  for (const std::string& name : APIKeyFileds()) EXPECT_TRUE(fields.contains(name)) << name;
  for (const std::string& name : SSHKeyFileds()) EXPECT_TRUE(fields.contains(name)) << name;
  // A template as built: value null and necessary false, with sensitive set for a credential name.
  EXPECT_EQ(nlohmann::ordered_json(fields.at("SecretKey")).dump(),
            R"({"key":"SecretKey","label":"SecretKey","value":null,"sensitive":true,"necessary":false})");
  EXPECT_EQ(fields.at("create_at").label, "创建时间");
  EXPECT_FALSE(fields.at("pin").sensitive);

  // The unknown "extra" member is ignored on reading and does not appear when the data is written
  // back.
  AuthData data = nlohmann::ordered_json::parse(
      R"({"id":"7","auth_method":"DNS","auth_info":[{"auth_path":"_a","auth_key":"k","auth_value":"v","status":"ok"}],"extra":1})");
  EXPECT_EQ(data.auth_info.at(0).auth_value, "v");
  EXPECT_EQ(nlohmann::ordered_json(data).dump(),
            R"({"id":"7","auth_method":"DNS","auth_info":[{"auth_path":"_a","auth_key":"k","auth_value":"v","status":"ok"}]})");
}

}  // namespace
}  // namespace model
