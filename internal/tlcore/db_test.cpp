#include "internal/tlcore/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/tlcore/config.h"
#include "internal/tlcore/testutil_test.h"
#include "model/db.h"
#include "model/local_config.h"

namespace tlcore {
namespace {

namespace fs = std::filesystem;
using testing::CoreTest;
using testing::Py;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class DBTest : public CoreTest {
 protected:
  std::string LocalDB() const { return data_dir_ + model::kLocalConfigFile; }
  std::string DefaultDB() const { return data_dir_ + kDefaultDBFile; }
  // Path and master flag of every recent-list row.
  std::string Recent() const {
    return Py(LocalDB(), "print(con.execute('SELECT path, master FROM recent_dbs ORDER BY id').fetchall())");
  }
  std::string Query(const std::string& db, const std::string& sql) const {
    return Py(db, "print(con.execute(\"" + sql + "\").fetchall())");
  }
};

TEST_F(DBTest, FirstStartMakesBothDatabasesAndSeedsAcme) {
  const std::string data = data_dir_;  // made by the settings, still empty
  ASSERT_TRUE(fs::is_empty(data));
  StartUp();
  const std::string db = data + "tessellock.tldb";
  ASSERT_TRUE(fs::exists(data + model::kLocalConfigFile));
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(model::CurrentDBPath(), db);
  EXPECT_EQ(Py(data + model::kLocalConfigFile, "print(con.execute('SELECT path, master FROM recent_dbs').fetchall())"),
            "[('" + db + "', 1)]\n");
  EXPECT_EQ(Query(db, "SELECT count(*) FROM configs"), "[(0,)]\n");
  EXPECT_EQ(
      Query(db, "SELECT id, version, name, brand_name, provider, dir_url, authz, \\\"default\\\", build_in "
                "FROM acme_configs ORDER BY id"),
      "[(1, 'v1', \"Let's Encrypt多域名（3个月）\", \"Let's Encrypt\", 'letsencrypt01', "
      "'https://acme-v01.api.letsencrypt.org/directory', "
      "'[{\"name\":\"DNS\",\"type\":\"dns-01\",\"prefix\":\"_acme-challenge\"},"
      "{\"name\":\"FILE\",\"type\":\"http-01\",\"prefix\":\"/.well-known/acme-challenge/\"}]', 0, 1), "
      "(2, 'v2', \"Let's Encrypt通配符（3个月）\", \"Let's Encrypt\", 'letsencrypt02', "
      "'https://acme-v02.api.letsencrypt.org/directory', "
      "'[{\"name\":\"DNS\",\"type\":\"dns-01\",\"prefix\":\"_acme-challenge\"}]', 0, 1)]\n");
  EXPECT_EQ(codes::CurrentLanguage(), "zh");
  EXPECT_EQ(GetChoosedLanguage(), "zh");
  EXPECT_EQ(LastInitDBError(), "");
}

TEST_F(DBTest, StartUpFindsTheMasterKeystore) {
  StartUp();
  const std::string other = Path("other.tldb");
  const std::string third = Path("third.tldb");
  ASSERT_TRUE(OpenDB(other, true));
  ASSERT_TRUE(OpenDB(third, false));
  const std::string before = Py(LocalDB(), "print(con.execute(\"SELECT last_open FROM recent_dbs WHERE path = '" +
                                               other + "'\").fetchall())");
  ASSERT_TRUE(model::UpdateLocalConfig("en"));
  codes::SetLanguage("zh");

  // The recorded master file exists: it is opened and keeps its mark.
  StartUp();
  EXPECT_EQ(model::CurrentDBPath(), other);
  EXPECT_EQ(codes::CurrentLanguage(), "en");
  EXPECT_EQ(Recent(), "[('" + DefaultDB() + "', 0), ('" + other + "', 1), ('" + third + "', 0)]\n");
  EXPECT_NE(Py(LocalDB(), "print(con.execute(\"SELECT last_open FROM recent_dbs WHERE path = '" + other +
                              "'\").fetchall())"),
            before);
  EXPECT_EQ(LastInitDBError(), "");

  // The recorded master file is gone: the default keystore becomes master
  // and the notice names the missing file in the stored language.
  fs::remove(other);
  StartUp();
  EXPECT_EQ(model::CurrentDBPath(), DefaultDB());
  EXPECT_EQ(Recent(), "[('" + DefaultDB() + "', 1), ('" + other + "', 0), ('" + third + "', 0)]\n");
  EXPECT_EQ(LastInitDBError(), "The master keystore " + other +
                                   " does not exist and has been switched to the default keystore, please check!");
}

TEST_F(DBTest, OpeningKeepsExistingAcmeConfigsAndFailedOpeningKeepsThePrevious) {
  StartUp();
  Py(DefaultDB(),
     "con.execute('DELETE FROM acme_configs')\n"
     "con.execute(\"INSERT INTO acme_configs (id, name) VALUES (7, 'mine')\")");
  ASSERT_TRUE(OpenDB(DefaultDB(), true));
  EXPECT_EQ(Query(DefaultDB(), "SELECT id, name FROM acme_configs"), "[(7, 'mine')]\n");

  const std::string recent = Recent();
  auto failed = OpenDB(Path("no/such/folder/x.tldb"), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(model::CurrentDBPath(), DefaultDB());
  EXPECT_EQ(Recent(), recent);
  auto rows = model::FindAll<model::AcmeConfig>();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

TEST(BackupNameTest, LocalTimeAsTwelveDigits) {
  const struct {
    base::Time t;
    std::string dir, want;
  } cases[] = {
      {base::Time::FromCivil(2024, 3, 5, 14, 7, 59), "/tmp", "/tmp/tessellock_backup_202403051407.tldb"},
      {base::Time::FromCivil(1999, 12, 31, 23, 59, 0, 0, 8 * 3600), "/b/", "/b//tessellock_backup_199912312359.tldb"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupFileName(c.dir, c.t), c.want);
}

TEST_F(DBTest, ResetBacksUpAndStartsAnEmptyKeystore) {
  StartUp();
  ASSERT_TRUE(InitAccount("", "pw", true));
  const std::string old_bytes = ReadFile(DefaultDB());
  auto current = GetCurrentDBFile();
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, old_bytes);

  const std::string backups = Path("backups");
  fs::create_directory(backups);
  // A missing backup folder fails the reset and leaves everything as it was.
  ASSERT_FALSE(ResetDB(Path("missing")));
  EXPECT_FALSE(TLMasterKey().empty());
  EXPECT_EQ(Query(DefaultDB(), "SELECT count(*) FROM configs"), "[(1,)]\n");

  ASSERT_TRUE(ResetDB(backups));
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(backups)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("tessellock_backup_")) << files[0];
  EXPECT_EQ(files[0].filename().string().size(), std::string("tessellock_backup_202403051407.tldb").size());
  EXPECT_EQ(ReadFile(files[0]), old_bytes);
  EXPECT_EQ(Mode(files[0]), 0600);
  // The backup opens as the keystore it was.
  EXPECT_EQ(Query(files[0], "SELECT count(*) FROM configs"), "[(1,)]\n");

  EXPECT_EQ(model::CurrentDBPath(), DefaultDB());
  EXPECT_TRUE(TLMasterKey().empty());
  EXPECT_EQ(Query(DefaultDB(), "SELECT count(*) FROM configs"), "[(0,)]\n");
  EXPECT_EQ(Query(DefaultDB(), "SELECT id FROM acme_configs"), "[(1,), (2,)]\n");
  EXPECT_EQ(Recent(), "[('" + DefaultDB() + "', 1)]\n");
}

TEST_F(DBTest, BackupNeverOverwritesAnEarlierOne) {
  StartUp();
  const std::string backups = Path("backups");
  fs::create_directory(backups);
  // Earlier backups under the names of this minute and the next.
  const base::Time now = base::Time::Now();
  const std::string taken[] = {BackupFileName(backups, now), BackupFileName(backups, now.AddSeconds(60))};
  for (const std::string& name : taken) std::ofstream(name) << "earlier backup";

  ASSERT_TRUE(InitAccount("", "pw", false));
  const std::string first_bytes = ReadFile(DefaultDB());
  ASSERT_TRUE(ResetDB(backups));
  ASSERT_TRUE(InitAccount("", "pw2", false));
  const std::string second_bytes = ReadFile(DefaultDB());
  ASSERT_TRUE(ResetDB(backups));

  for (const std::string& name : taken) EXPECT_EQ(ReadFile(name), "earlier backup");
  std::vector<std::string> contents;
  for (const auto& e : fs::directory_iterator(backups)) {
    const std::string name = e.path().filename().string();
    if (name.find('_', std::string("tessellock_backup_").size()) == std::string::npos) continue;
    EXPECT_TRUE(name.ends_with("_1.tldb") || name.ends_with("_2.tldb")) << name;
    EXPECT_EQ(Mode(e.path()), 0600);
    contents.push_back(ReadFile(e.path()));
  }
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_TRUE((contents[0] == first_bytes && contents[1] == second_bytes) ||
              (contents[1] == first_bytes && contents[0] == second_bytes));
}

TEST_F(DBTest, FailedDeleteDuringResetReopensTheKeystore) {
  const std::string folder = Path("locked");
  fs::create_directory(folder);
  StartUp();
  const std::string db = folder + "/k.tldb";
  ASSERT_TRUE(OpenDB(db, false));
  ASSERT_TRUE(InitAccount("", "pw", false));
  const std::string mk = TLMasterKey();
  if (helper::testing::RunCommand("chattr +i " + testing::ShellQuote(folder) + " 2>/dev/null").status != 0) {
    GTEST_SKIP() << "cannot make a folder immutable here (chattr), so a failing delete cannot be provoked";
  }
  fs::create_directory(Path("backups"));
  auto reset = ResetDB(Path("backups"));
  helper::testing::RunCommand("chattr -i " + testing::ShellQuote(folder));
  ASSERT_FALSE(reset);
  EXPECT_EQ(model::CurrentDBPath(), db);
  EXPECT_EQ(TLMasterKey(), mk);
  model::Config row;
  ASSERT_TRUE(model::First(row));  // the same keystore is open again
  EXPECT_TRUE(VerifyPwd("pw"));
}

}  // namespace
}  // namespace tlcore
