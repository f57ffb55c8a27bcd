/*
 * Checks that the tables this package creates, and the columns it adds to files in an older
 * layout, come out exactly as declared, with Python's sqlite3 module as the reader so the check
 * does not depend on this package's own code. kDumpSchema turns each file's schema into one text
 * line per table, and the expected texts below are built in that same format. Fixtures in older
 * layouts are written by Python before OpenDB opens and upgrades them, and old rows are then read
 * back through FindAll.
 */
#include "model/schema.h"

#include <gtest/gtest.h>

#include "model/db.h"
#include "model/local_config.h"
#include "model/testutil_test.h"

namespace model {
namespace {

using testing::Py;
using testing::TempDir;

// Prints every table of the file, in creation order, as
// "table: column type[=default][ pk autoincrement][ unique], ...".
constexpr char kDumpSchema[] = R"py(
for (t, sql) in con.execute("select name, sql from sqlite_master where type='table' and name not like 'sqlite_%' order by rowid").fetchall():
    uniq = set()
    for idx in con.execute(f'pragma index_list("{t}")').fetchall():
        if idx[2]:
            uniq.update(c[2] for c in con.execute(f'pragma index_info("{idx[1]}")'))
    cols = []
    for cid, name, typ, notnull, dflt, pk in con.execute(f'pragma table_info("{t}")').fetchall():
        s = name + " " + typ.lower()
        if dflt is not None: s += "=" + dflt
        if pk: s += " pk"
        if pk and "AUTOINCREMENT" in sql.upper(): s += " autoincrement"
        if name in uniq: s += " unique"
        if notnull: s += " notnull"
        cols.append(s)
    print(t + ": " + ", ".join(cols))
)py";

#define NOW "=datetime(CURRENT_TIMESTAMP,'localtime')"
#define ID "id integer pk autoincrement"
// Column type text after lowering, with the space that separates it from the column name.
#define S " varchar(255)"

// Compared with EXPECT_EQ, so table order (creation order, by rowid), column order, defaults and
// unique flags must all match. Adding a table or column to the schema means adding it here at the
// same place. No column shows " notnull", so a NOT NULL constraint anywhere would break the match.
// Each table line ends in "\n" because Python's print adds one.
constexpr char kKeystoreSchema[] =
    "configs: version integer, uuid" S ", encrypted_master_key" S ", encrypted_cycle_key" S
    ", salt" S ", password_tip" S ", show_cert_apply_menu bool, encrypt_recover_key" S
    ", encrypt_recover_salt" S ", theme" S "='light', create_at datetime" NOW "\n"
    "logs: " ID ", info" S ", create_at datetime" NOW "\n"
    "keys: " ID ", tags" S ", key_hash" S ", salt blob, private_key blob, ext_type" S ", ext_info" S
    ", access_at datetime, status integer, create_at datetime" NOW ", key_type" S ", info" S "\n"
    "certs: " ID ", hash" S " unique, tags" S ", common_name" S ", sans" S
    ", not_before datetime, not_after datetime, issuer" S ", public_key blob, brand_name" S
    ", key_id integer, csr_id integer, status integer, access_at datetime, access_count integer"
    ", is_test bool, is_gm_cert bool, usage_type integer, create_at datetime" NOW ", chain" S
    ", gm_enc_key" S ", gm_enc_cert" S ", related_csr integer, last_cert_id integer, source_from" S "\n"
    "ca_certs: " ID ", hash" S " unique, subject_key_id" S ", tags" S ", common_name" S ", sans" S
    ", pub_algo" S ", not_before datetime, not_after datetime, issuer" S
    ", public_key blob, key_id integer, status integer, access_at datetime, access_count integer"
    ", is_test bool, is_root bool, is_gm_cert bool, is_common_use bool, brand_name" S
    ", brand_group" S ", usage_type integer, create_at datetime" NOW "\n"
    "accounts: " ID ", info" S ", account" S ", access_at datetime, access_count integer"
    ", key_id integer, status integer, create_at datetime" NOW "\n"
    "orders: " ID ", order_id" S ", brand" S ", common_name" S ", sans" S ", order_status integer"
    ", csr" S ", key_id integer, auth_info" S ", auth_type" S ", cert_id integer, csr_id integer"
    ", status integer, product_id" S ", order_info" S ", is_acme bool, create_at datetime" NOW "\n"
    "acme_configs: " ID ", version" S ", name" S ", brand_name" S ", provider" S ", dir_url" S
    ", authz" S ", default bool, build_in bool, create_at datetime" NOW "\n"
    "token_certs: " ID ", token" S " unique, cert_id integer, cert_hash" S ", site_name" S
    ", ip_addr" S ", port" S ", host_name" S ", expired_at datetime, access_at datetime"
    ", access_count integer, access_info" S ", create_at datetime" NOW "\n"
    "csrs: " ID ", hash" S ", common_name" S ", sans" S ", source_from" S ", comment" S
    ", raw blob, is_sm2 bool, key_id integer, issue_status integer, issue_msg" S
    ", cert_id integer, one_click_apply_info blob, status integer, access_at datetime"
    ", access_count integer, create_at datetime" NOW "\n"
    "sshs: " ID ", tags" S ", user_name" S ", host" S ", port" S ", auth_type" S ", server_type" S
    ", cert_path" S ", key_path" S ", reload" S ", ssh_key_id integer, pass_id integer"
    ", status integer, access_at datetime, create_at datetime" NOW "\n";

// The schema of the local config file that InitCacheDB makes, in the same dump format.
constexpr char kLocalConfigSchema[] =
    "recent_dbs: " ID ", name" S ", path" S ", master bool, last_open datetime, create_at datetime" NOW "\n"
    "local_configs: version integer, uuid" S ", language" S ", create_at datetime" NOW "\n";

#undef NOW
#undef ID
#undef S

// A new keystore must be created with the full schema. The local config file must be created in
// the given folder under kLocalConfigFile.
TEST(SchemaTest, NewDatabasesHaveTheDeclaredTables) {
  TempDir dir;
  ASSERT_TRUE(OpenDB(dir / "new.tldb"));
  EXPECT_EQ(Py(dir / "new.tldb", kDumpSchema), kKeystoreSchema);
  // The folder is given with a trailing "/", and the file is then looked for directly inside it.
  ASSERT_TRUE(InitCacheDB(dir.path() + "/"));
  EXPECT_EQ(Py(dir / kLocalConfigFile, kDumpSchema), kLocalConfigSchema);
}

// Columns that an older table lacks are appended after its existing ones, in declared order. A
// column that SQLite refuses to add is skipped without stopping the ones after it.
TEST(SchemaTest, OlderTablesGainTheirMissingColumnsAtTheEnd) {
  TempDir dir;
  std::string path = dir / "old.tldb";
  // An older certs table without the six newest columns, one row; and a
  // logs table with rows but without create_at, which SQLite refuses to add
  // (non-constant default): the columns after it must still come.
  Py(path, R"py(
con.execute("create table certs (id integer primary key autoincrement, hash varchar(255) unique, tags varchar(255), common_name varchar(255), sans varchar(255), not_before datetime, not_after datetime, issuer varchar(255), public_key blob, brand_name varchar(255), key_id integer, csr_id integer, status integer, access_at datetime, access_count integer, is_test bool, is_gm_cert bool, usage_type integer, create_at datetime default (datetime(CURRENT_TIMESTAMP,'localtime')))")
con.execute("insert into certs (hash, common_name, key_id, status, not_after) values ('AB', 'a.example', 3, 1, '2030-01-02 03:04:05+00:00')")
con.execute("create table keys (id integer primary key autoincrement, tags varchar(255))")
con.execute("insert into keys (tags) values ('t')")
)py");
  // Opening the older file must succeed even though one column could not be added.
  ASSERT_TRUE(OpenDB(path));
  std::string dump = Py(path, kDumpSchema);
  // The match ends at "\n", so the six added columns must be the last ones of certs. The text
  // before them shows that the existing columns kept their order.
  EXPECT_NE(dump.find("is_gm_cert bool, usage_type integer, create_at datetime=datetime(CURRENT_TIMESTAMP,'localtime'), "
                      "chain varchar(255), gm_enc_key varchar(255), gm_enc_cert varchar(255), related_csr integer, "
                      "last_cert_id integer, source_from varchar(255)\n"),
            std::string::npos)
      << dump;
  // keys: create_at was refused, key_type and info after it were added.
  EXPECT_NE(dump.find("keys: id integer pk autoincrement, tags varchar(255), key_hash varchar(255), salt blob, "
                      "private_key blob, ext_type varchar(255), ext_info varchar(255), access_at datetime, "
                      "status integer, key_type varchar(255), info varchar(255)\n"),
            std::string::npos)
      << dump;

  // The row written by Python must still read back. Columns it lacks, or added later, hold NULL
  // and read as zero values, since Value::AsInt gives 0 and AsBytes "" for NULL.
  auto certs = FindAll<Cert>();
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  const Cert& c = (*certs)[0];
  EXPECT_EQ(c.common_name, "a.example");
  EXPECT_EQ(c.key_id, 3);
  // The stored time text must survive a read and FormatStored unchanged.
  EXPECT_EQ(base::FormatStored(c.not_after), "2030-01-02 03:04:05+00:00");
  // not_before existed but was not set in the insert, so it is NULL and reads as a zero time.
  EXPECT_TRUE(c.not_before.IsZero());
  EXPECT_EQ(c.chain, "");
  EXPECT_EQ(c.related_csr, 0);
  EXPECT_EQ(c.last_cert_id, 0);
  // A query that needs the refused column fails with SQLite's error.
  auto keys = FindAll<Key>();
  // The Key query names create_at, which keys lacks. Because Conn turns off double-quoted string
  // literals, the missing column is an error rather than text. The error must name the column so
  // it can be traced.
  ASSERT_FALSE(keys);
  EXPECT_NE(keys.error().message().find("create_at"), std::string::npos) << keys.error().message();
}

}  // namespace
}  // namespace model
