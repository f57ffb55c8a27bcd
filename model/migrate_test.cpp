/*
 * Checks MigrateDB against keystores built by Python snippets (run through Py) in the layouts
 * older versions wrote. OldKeystore creates the old tables with a fixed set of keys, csrs and
 * accounts. Each test opens the file with OpenDB, runs MigrateDB and compares printed table
 * contents with expected strings. Where nothing may change, it compares a full dump taken before
 * and after instead. The cases cover each starting version, rows that already carry a kind, a
 * failure forced at the last write, and the versions with nothing to do.
 */
#include "model/migrate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/db.h"
#include "model/local_config.h"
#include "model/testutil_test.h"

namespace model {
namespace {

using testing::Py;
using testing::TempDir;

// A keystore in the layout older versions wrote: keys without ext_type and
// ext_info, configs without theme, csrs and accounts with fewer columns.
std::string OldKeystore(const TempDir& dir, int version, const std::string& uuid, bool orvinta) {
  // Named after the version, e.g. "v3.tldb", inside the test's temporary directory.
  std::string path = dir / ("v" + std::to_string(version) + ".tldb");
  std::string script = R"py(
con.execute("create table configs (version integer, uuid varchar(255), encrypted_master_key varchar(255), salt varchar(255), password_tip varchar(255), show_cert_apply_menu bool, create_at datetime)")
con.execute("create table keys (id integer primary key autoincrement, tags varchar(255), key_hash varchar(255), salt blob, private_key blob, access_at datetime, status integer, create_at datetime, key_type varchar(255), info varchar(255))")
con.execute("create table accounts (id integer primary key autoincrement, info varchar(255), account varchar(255), key_id integer, status integer, create_at datetime)")
con.execute("create table csrs (id integer primary key autoincrement, hash varchar(255), issue_status integer, issue_msg varchar(255), status integer, create_at datetime)")
rows = [("tl_cert_private_key", "ECDSA:256", 1), ("tl_cert_private_key", "DSA:1024", 1),
        ("tl_cert_private_key_test", "RSA:2048", 2), ("tl_cert_private_key_test", "Ed25519", 1),
        ("tl_cert_private_key_gm_test", "SM2:256", 1),
        ("tl_password", "cloud", 1), ("tl_acme_key", "acct", 1)]
for kt, info, st in rows:
    con.execute("insert into keys (key_type, info, status, salt, private_key) values (?, ?, ?, x'00', x'01ff')", (kt, info, st))
con.execute("insert into csrs (hash, issue_status, issue_msg, status) values ('A', 5, '第二步：设置DNS验证值失败：超时', 1)")
con.execute("insert into csrs (hash, issue_status, issue_msg, status) values ('B', 5, '获取证书失败', 1)")
con.execute("insert into csrs (hash, issue_status, issue_msg, status) values ('C', 3, '设置DNS验证值失败', 1)")
con.execute("insert into accounts (info, account, status) values ('other', 'x', 1)")
)py";
  // encrypted_master_key 'K' and a menu flag of 0 let the expectations show which config columns
  // the migration touched.
  script += "con.execute(\"insert into configs (version, uuid, encrypted_master_key, show_cert_apply_menu) values (" +
            std::to_string(version) + ", '" + uuid + "', 'K', 0)\")\n";
  // Status 2 shows that the version-2 step ignores the account's status.
  if (orvinta) script += "con.execute(\"insert into accounts (info, account, status) values ('orvinta', 'me', 2)\")\n";
  if (version >= 3) {
    // Written by a version-3 program: every row already has its kind.
    script += "con.execute(\"alter table keys add column ext_type varchar(255)\")\n"
              "con.execute(\"alter table keys add column ext_info varchar(255)\")\n"
              "con.execute(\"update keys set ext_type = 'kept_' || key_type, ext_info = 'kept', salt = x'aa'\")\n";
  }
  Py(path, script);
  return path;
}

// One tuple per line. hex() prints uppercase digits, which is why nonce_hex is built with {:02X}.
constexpr char kKeys[] =
    "for r in con.execute('select ext_type, ext_info, hex(salt) from keys order by id'): print(r)";
constexpr char kConfig[] = "print(con.execute('select version, uuid, show_cert_apply_menu, encrypted_master_key from configs').fetchall())";
constexpr char kCSRs[] = "print(con.execute('select issue_status from csrs order by id').fetchall())";

TEST(MigrateTest, OlderKeystoresReachVersion5) {
  std::string nonce_hex;
  // The expected salt of every converted row: the nonce as uppercase hex, two digits per byte.
  for (unsigned char ch : LegacyNonce()) nonce_hex += fmt::format("{:02X}", ch);
  ASSERT_EQ(LegacyNonce().size(), 12u);
  // One line per key row in id order. DSA and Ed25519 keep their key_type because only RSA, ECDSA
  // and SM2 info is mapped. The gm_test row still becomes sm2 because its key_type starts with the
  // cert-key prefix.
  const std::string converted =
      "('tl_cert_private_key_ecc', 'ECDSA:256', '" + nonce_hex + "')\n"
      "('tl_cert_private_key', 'DSA:1024', '" + nonce_hex + "')\n"
      "('tl_cert_private_key_rsa', 'RSA:2048', '" + nonce_hex + "')\n"
      "('tl_cert_private_key_test', 'Ed25519', '" + nonce_hex + "')\n"
      "('tl_cert_private_key_sm2', 'SM2:256', '" + nonce_hex + "')\n"
      "('tl_password', 'account:cloud', '" + nonce_hex + "')\n"
      "('tl_acme_key', 'acct', '" + nonce_hex + "')\n";
  // Rows from the version-3 and version-4 layouts keep exactly what the setup update wrote, salt
  // 'AA' included.
  const std::string kept =
      "('kept_tl_cert_private_key', 'kept', 'AA')\n('kept_tl_cert_private_key', 'kept', 'AA')\n"
      "('kept_tl_cert_private_key_test', 'kept', 'AA')\n('kept_tl_cert_private_key_test', 'kept', 'AA')\n"
      "('kept_tl_cert_private_key_gm_test', 'kept', 'AA')\n('kept_tl_password', 'kept', 'AA')\n"
      "('kept_tl_acme_key', 'kept', 'AA')\n";
  // The version-2 case has the account yet ends with menu 0, because step 2 runs only below
  // version 2. The version-1 case without an installation id, and the version-3 case, get a fresh
  // UUID.
  struct Case {
    int version;
    std::string uuid;        // stored in the keystore
    bool orvinta;            // an account at the free-certificate service
    std::string local_uuid;  // the installation's id, empty for none
    std::string config;      // configs afterwards; "NEW" stands for a fresh UUID
    std::string keys;
  } cases[] = {
      {1, "", false, "inst-id", "[(5, 'inst-id', 0, 'K')]\n", converted},
      {1, "", true, "", "[(5, 'NEW', 1, 'K')]\n", converted},
      {2, "ks-id", true, "inst-id", "[(5, 'ks-id', 0, 'K')]\n", converted},
      {3, "", false, "", "[(5, 'NEW', 0, 'K')]\n", kept},
      {4, "ks-id", true, "inst-id", "[(5, 'ks-id', 0, 'K')]\n", kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version));
    TempDir dir;
    // Writes the installation id into a users table of cache/cache.sqlite3 before InitCacheDB. The
    // case then expects that id as the keystore's uuid.
    if (!c.local_uuid.empty()) {
      std::string cache = dir / "cache";
      std::filesystem::create_directories(cache);
      Py(cache + "/cache.sqlite3",
         "con.execute('create table recent_dbs (id integer primary key, name, path, master, last_open, create_at)')\n"
         "con.execute('create table users (uuid, create_at)')\n"
         "con.execute(\"insert into users values ('" + c.local_uuid + "', '2022-01-01 00:00:00')\")");
    }
    ASSERT_TRUE(InitCacheDB(dir.path()));
    std::string path = OldKeystore(dir, c.version, c.uuid, c.orvinta);
    ASSERT_TRUE(OpenDB(path));
    // The keystore is still below version 5 here, so it is inconsistent.
    EXPECT_FALSE(CheckDBVersionConsistency());
    ASSERT_TRUE(MigrateDB());
    EXPECT_TRUE(CheckDBVersionConsistency());
    std::string config = Py(path, kConfig);
    if (c.config.find("NEW") != std::string::npos) {
      // A 36-character UUID replaces the 3 characters of NEW, so the printed row is 33 characters
      // longer.
      ASSERT_EQ(config.size(), c.config.size() + 33) << config;  // 36 characters in place of 3
      // "[(5, '" is 6 characters, so the UUID starts at index 6. Index 14 is the dash after its
      // first 8 hex digits, and index 20 is the version digit of a version-4 UUID. substr(5 + 38)
      // skips the quoted 36-character id and its two quotes.
      EXPECT_EQ(config[14], '-');
      EXPECT_EQ(config[20], '4');
      config = config.substr(0, 5) + "'NEW'" + config.substr(5 + 38);
    }
    EXPECT_EQ(config, c.config);
    EXPECT_EQ(Py(path, kKeys), c.keys);
    // Row A has the DNS text at status 5 and becomes 7. B is at status 5 with another message, and
    // C has the text at status 3, so both stay.
    EXPECT_EQ(Py(path, kCSRs), "[(7,), (5,), (3,)]\n");

    // A second opening finds nothing to do.
    std::string before = Py(path, "for l in con.iterdump(): print(l)");
    // The version is now 5, so MigrateDB returns before any statement and the dump is identical.
    ASSERT_TRUE(MigrateDB());
    EXPECT_EQ(Py(path, "for l in con.iterdump(): print(l)"), before);
  }
}

TEST(MigrateTest, RowsStoredSinceAreNeverRewritten) {
  TempDir dir;
  ASSERT_TRUE(InitCacheDB(dir.path()));
  std::string path = OldKeystore(dir, 2, "ks", false);
  ASSERT_TRUE(OpenDB(path));
  // A row the present version stored while the keystore stayed at version 2.
  Py(path, "con.execute(\"insert into keys (ext_type, ext_info, key_type, info, salt) values "
           "('tl_api_key', 'APIKey:aliyun', 'tl_cert_private_key', 'RSA:2048', x'0102')\")");
  // The insert names ext_type and ext_info, which the version-2 layout lacks, so it relies on
  // OpenDB having added them. Because ext_type is set, step 3 skips the row even though its
  // key_type and info would map to the rsa kind.
  ASSERT_TRUE(MigrateDB());
  EXPECT_EQ(Py(path, "print(con.execute('select ext_type, ext_info, hex(salt) from keys order by id desc limit 1').fetchone())"),
            "('tl_api_key', 'APIKey:aliyun', '0102')\n");
}

TEST(MigrateTest, FailedMigrationLeavesTheFileUnchanged) {
  TempDir dir;
  ASSERT_TRUE(InitCacheDB(dir.path()));
  std::string path = OldKeystore(dir, 1, "", true);
  ASSERT_TRUE(OpenDB(path));
  // The final write of configs is refused, after every step changed rows.
  Py(path, "con.execute(\"create trigger refuse before update on configs begin select raise(abort, 'forced'); end\")");
  const char* dump = "for l in con.iterdump(): print(l)";
  std::string before = Py(path, dump);
  // The trigger aborts every update of configs, so the last statement of RunSteps fails after
  // steps 3 and 5 have already rewritten keys and csrs.
  auto st = MigrateDB();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "forced");
  // The rollback undoes those key and csr changes too, so the dump matches byte for byte.
  EXPECT_EQ(Py(path, dump), before);
  // The version is still 1, so the next opening will try again.
  EXPECT_FALSE(CheckDBVersionConsistency());
  // The keystore stays usable.
  Log l;
  l.info = "still usable";
  // A later write succeeding shows that the connection is not left inside the failed transaction.
  EXPECT_TRUE(Create(l));
}

// No configs row, version 0, version 5 and version 6 must all leave the file untouched. Only
// version 5 reports consistency.
TEST(MigrateTest, VersionsWithNothingToDo) {
  struct Case {
    std::string setup;  // configs rows
    bool consistent;
  } cases[] = {
      {"", false},  // never initialised
      {"insert into configs (version, uuid) values (0, '')", false},
      {"insert into configs (version, uuid) values (5, 'u')", true},
      {"insert into configs (version, uuid) values (6, '')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    TempDir dir;
    std::string path = dir / "k.tldb";
    ASSERT_TRUE(OpenDB(path));
    if (!c.setup.empty()) Py(path, "con.execute(\"" + c.setup + "\")");
    std::string before = Py(path, "for l in con.iterdump(): print(l)");
    ASSERT_TRUE(MigrateDB());
    EXPECT_EQ(Py(path, "for l in con.iterdump(): print(l)"), before);
    // Version 6 is left as it is but still does not equal kSchemaVersion, so it reads as
    // inconsistent.
    EXPECT_EQ(CheckDBVersionConsistency(), c.consistent);
  }
}

}  // namespace
}  // namespace model
