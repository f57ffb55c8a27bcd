/*
 * Tests the model queries against a fresh keystore file that each test opens in its own temporary
 * directory. The fixture opens the file in SetUp, and the helpers AddCert and Names build and read
 * certs rows. The tests cover the sort whitelist, searches, paging, one-row-per-hash saves,
 * lookups and updates. Results are checked through the query functions and through Py scripts on
 * the file, whose printed output is compared as text.
 */
#include "model/queries.h"

#include <gtest/gtest.h>

#include <limits>

#include "model/testutil_test.h"

namespace model {
namespace {

using testing::Py;
using testing::TempDir;

// Each test gets a new TempDir, so row ids start at 1 and several expectations below rely on that.
class QueriesTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE inside SetUp stops the test before its body runs when the file cannot be opened.
  void SetUp() override { ASSERT_TRUE(OpenDB(path_)); }

  // Inserts one certs row through Create and returns the id that Create stores into c. A failed
  // Create is recorded by EXPECT_TRUE without stopping the test.
  int64_t AddCert(const std::string& hash, const std::string& cn, int64_t usage, int64_t status = 1,
                  const std::string& tags = "", const std::string& not_after = "2030-01-01 00:00:00+00:00") {
    Cert c;
    c.hash = hash;
    c.common_name = cn;
    c.usage_type = usage;
    c.status = status;
    c.tags = tags;
    // The dereference needs not_after to be a time text that ParseTime accepts.
    c.not_after = *base::ParseTime(not_after);
    EXPECT_TRUE(Create(c));
    return c.id;
  }

  // Keeps the row order, so comparing these vectors checks the ordering as well as which rows came
  // back.
  std::vector<std::string> Names(const std::vector<Cert>& rows) {
    std::vector<std::string> out;
    for (const Cert& c : rows) out.push_back(c.common_name);
    return out;
  }

  // dir_ is declared before path_ because path_'s initializer reads dir_, and members are built in
  // declaration order.
  TempDir dir_;
  std::string path_ = dir_ / "k.tldb";
};

TEST_F(QueriesTest, SortPairsOutsideTheWhitelistAreIgnored) {
  // The fallback order: newest first by create_at, with id as the tie-break.
  const std::string kNewest = "\"create_at\" desc, \"id\" desc";
  struct Case {
    std::vector<SortPair> sort;
    std::string certs, csrs;
  } cases[] = {
      {{{"not_after", "ASC"}}, "\"not_after\" asc, \"id\" desc", kNewest},
      {{{"not_after", "desc"}, {"common_name", "Asc"}}, "\"not_after\" desc, \"common_name\" asc, \"id\" desc",
       "\"common_name\" asc, \"id\" desc"},
      {{{"not_after", "up"}}, kNewest, kNewest},
      {{{"", ""}}, kNewest, kNewest},
      {{{"Not_After", "asc"}}, kNewest, kNewest},
      {{{"not_after asc; DROP TABLE certs; --", "asc"}}, kNewest, kNewest},
      {{{"not_after", "asc, (SELECT 1)"}}, kNewest, kNewest},
      // Sorted on id already: no second id.
      {{{"id", "asc"}, {"not_after", "desc"}}, "\"id\" asc, \"not_after\" desc", "\"id\" asc"},
      {{{"id", "sideways"}}, kNewest, kNewest},
  };
  // The same pairs are checked against two tables. csrs has no not_after column, so pairs on it
  // drop there: for example, not_after desc plus common_name Asc gives both columns on certs but
  // only "common_name" asc on csrs.
  for (const Case& c : cases) {
    QueryListParams p;
    p.sort = c.sort;
    EXPECT_EQ(p.SortSQLString(TableOf<Cert>().info), c.certs);
    EXPECT_EQ(p.SortSQLString(TableOf<CSR>().info), c.csrs);
  }

  AddCert("1", "late", 63, 1, "", "2031-01-01 00:00:00+00:00");
  AddCert("2", "early", 63, 1, "", "2029-01-01 00:00:00+00:00");
  // The concatenation makes create_at '2020-01-01' for id 1 ("late") and '2020-01-02' for id 2
  // ("early"), so newest-first and not_after order agree on the result while the id order differs.
  Py(path_, "con.execute(\"update certs set create_at = '2020-01-0' || id\")");
  QueryListParams p{.page = 1, .page_size = 10, .status = 1, .usage = 63};
  p.sort = {{"not_after", "ASC"}};
  EXPECT_EQ(Names(*GetCertList(p)), (std::vector<std::string>{"early", "late"}));
  // Neither pair passes the whitelist: the first column is not a name of the table, and the second
  // direction is not asc or desc. The fallback create_at desc therefore applies.
  p.sort = {{"not_after; DROP TABLE certs; --", "asc"}, {"id", "asc; DROP TABLE keys"}};
  auto rows = GetCertList(p);
  ASSERT_TRUE(rows);
  EXPECT_EQ(Names(*rows), (std::vector<std::string>{"early", "late"}));  // newest first
  // An unchanged table list shows that the texts in the rejected pairs never ran as SQL.
  EXPECT_EQ(Py(path_, "print(sorted(r[0] for r in con.execute(\"select name from sqlite_master where type='table'\")))"),
            "['accounts', 'acme_configs', 'ca_certs', 'certs', 'configs', 'csrs', 'keys', 'logs', 'orders', "
            "'sqlite_sequence', 'sshs', 'token_certs']\n");
}

// The search conditions are OR-ed, yet status and the usage mask still apply to every match. The
// trashed row and the row with usage 0 contain "xx" but never appear.
TEST_F(QueriesTest, SearchKeepsWildcardsAndStaysOneGroup) {
  AddCert("h1", "axxb", 63);
  AddCert("h2", "a%b", 63);
  AddCert("h3", "AB", 63);
  AddCert("h4", "zzz", 63, 1, "tagged a'b");
  AddCert("h5", "in trash axxb", 63, 2);
  AddCert("h6", "no usage axxb", 0);
  struct Case {
    std::string search;
    int64_t usage;
    std::vector<std::string> names;
  } cases[] = {
      {"a%b", 63, {"axxb", "a%b", "AB", "zzz"}},  // "%" is a wildcard; tags match too
      {"_", 63, {"axxb", "a%b", "AB", "zzz"}},
      {"a'b", 63, {"zzz"}},
      {"xx", 63, {"axxb"}},
      {"xx", 2, {"axxb"}},
      {"", 63, {"axxb", "a%b", "AB", "zzz"}},
      {"nothing", 63, {}},
  };
  // "a%b" matches AB because SQLite's LIKE ignores ASCII case, and it matches zzz through its
  // tags. "_" matches any single character. Usage 2 shares a bit with 63, so axxb still matches.
  for (const Case& c : cases) {
    QueryListParams p{.page = 1, .page_size = 10, .search = c.search, .status = 1, .usage = c.usage};
    p.sort = {{"id", "asc"}};
    auto rows = GetCertList(p);
    ASSERT_TRUE(rows) << c.search;
    EXPECT_EQ(Names(*rows), c.names) << c.search;
    // The count must equal the number of listed rows, so the count query uses the same conditions
    // as the list.
    EXPECT_EQ(*GetCertListCount(p), static_cast<int64_t>(c.names.size())) << c.search;
  }
  // Each column gets its own copy of the pattern, with "%" added at both ends and the search's own
  // "%" left in place.
  QueryListParams p{.search = "a%b"};
  auto s = p.SearchSQLString({"hash", "tags", "common_name"});
  EXPECT_EQ(s.condition, "hash LIKE ? OR tags LIKE ? OR common_name LIKE ?");
  EXPECT_EQ(s.args, (Values{"%a%b%", "%a%b%", "%a%b%"}));

  // CA certificates: found by tags and brand, usage mask not read.
  CACert ca;
  ca.hash = "C1";
  ca.tags = "mine";
  ca.brand_name = "BrandX";
  ca.status = 1;
  ASSERT_TRUE(Create(ca));
  // "brandx" finds BrandX through LIKE's ASCII case folding. usage 0 still lists the CA because
  // the CA list does not read the usage mask.
  for (const char* text : {"mine", "brandx"}) {
    QueryListParams q{.page = 1, .page_size = 5, .search = text, .status = 1, .usage = 0};
    EXPECT_EQ(GetCACertList(q)->size(), 1u) << text;
    EXPECT_EQ(*GetCACertListCount(q), 1) << text;
  }
  // CSRs: found by comment and source.
  CSR csr;
  csr.hash = "S1";
  csr.comment = "订单号123";
  csr.source_from = "import";
  csr.status = 1;
  ASSERT_TRUE(Create(csr));
  // The search text is a prefix of a non-ASCII comment, which LIKE matches as a substring.
  for (const char* text : {"订单号", "impo"}) {
    QueryListParams q{.page = 1, .page_size = 5, .search = text, .status = 1};
    EXPECT_EQ(GetCSRList(q)->size(), 1u) << text;
  }
}

// Rows made in the same second come newest first (by id), so walking the
// pages gives every row exactly once.
TEST_F(QueriesTest, PagesOfEqualSortValuesNeitherRepeatNorSkip) {
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(Loggingf("line " + std::to_string(i)));
    AddCert("h" + std::to_string(i), "cert " + std::to_string(i), 63, 1, "", "2030-01-01 00:00:00+00:00");
  }
  // With every create_at equal, only the id tie-break orders the rows. Without it, page boundaries
  // could repeat or skip rows.
  Py(path_, "con.execute(\"update logs set create_at = '2024-01-01 00:00:00'\")\n"
            "con.execute(\"update certs set create_at = '2024-01-01 00:00:00'\")");
  // Seven rows in pages of 2 give 2, 2, 2, 1 and then nothing on page 4. substr(5) strips "line "
  // or "cert " and leaves the number.
  const std::vector<std::string> newest_first = {"6", "5", "4", "3", "2", "1", "0"};
  std::vector<std::string> logs, certs_default, certs_by_expiry;
  for (int64_t page = 1; page <= 4; ++page) {
    auto log_page = GetLogList(page, 2);
    ASSERT_TRUE(log_page) << log_page.error().message();
    for (const Log& l : *log_page) logs.push_back(l.info.substr(5));
    QueryListParams p{.page = page, .page_size = 2, .status = 1, .usage = 63};
    auto cert_page = GetCertList(p);
    ASSERT_TRUE(cert_page) << cert_page.error().message();
    for (const Cert& c : *cert_page) certs_default.push_back(c.common_name.substr(5));
    // Every not_after is the same too, so this ordering also falls back to id desc.
    p.sort = {{"not_after", "asc"}};
    cert_page = GetCertList(p);
    ASSERT_TRUE(cert_page) << cert_page.error().message();
    for (const Cert& c : *cert_page) certs_by_expiry.push_back(c.common_name.substr(5));
  }
  EXPECT_EQ(logs, newest_first);
  EXPECT_EQ(certs_default, newest_first);
  EXPECT_EQ(certs_by_expiry, newest_first);
}

TEST_F(QueriesTest, PagingSkipsWholePagesWithoutOverflow) {
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(Loggingf("line " + std::to_string(i)));
  Py(path_, "con.execute(\"update logs set create_at = '2024-01-01 00:00:' || printf('%02d', id)\")");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The edge rows: a page or a size of kMax gives an offset that saturates past the end, so the
  // page is empty. A negative size lists nothing. Page 0 gets offset 0, like page 1.
  struct Case {
    int64_t page, size;
    size_t rows;
    std::string first;
  } cases[] = {
      {1, 10, 10, "line 24"}, {3, 10, 5, "line 4"}, {4, 10, 0, ""},
      {kMax, 10, 0, ""},      {2, kMax, 0, ""},     {1, -5, 0, ""},
      {0, 10, 10, "line 24"},
  };
  for (const Case& c : cases) {
    auto rows = GetLogList(c.page, c.size);
    ASSERT_TRUE(rows) << c.page << "/" << c.size;
    EXPECT_EQ(rows->size(), c.rows) << c.page << "/" << c.size;
    if (c.rows > 0) {
      EXPECT_EQ((*rows)[0].info, c.first);
    }
  }
  EXPECT_EQ(*GetLogCount(), 25);
  EXPECT_EQ(PageOffset(3, 10), 20);
  // kMax times 2 would overflow, so the offset stays at kMax.
  EXPECT_EQ(PageOffset(kMax, 3), kMax);
}

TEST_F(QueriesTest, SaveKeepsOneRowPerHash) {
  // A certificate stored by an older version, whose certs table had no chain
  // and none of the columns after it: opening adds them, NULL in old rows.
  TempDir old_dir;
  std::string old_path = old_dir / "old.tldb";
  // The old table has no chain column or any column after it. The stored row is trashed (status 2)
  // and has a key_id and tags.
  Py(old_path, R"py(
con.execute("create table certs (id integer primary key autoincrement, hash varchar(255) unique, tags varchar(255), common_name varchar(255), sans varchar(255), not_before datetime, not_after datetime, issuer varchar(255), public_key blob, brand_name varchar(255), key_id integer, csr_id integer, status integer, access_at datetime, access_count integer, is_test bool, is_gm_cert bool, usage_type integer, create_at datetime default (datetime(CURRENT_TIMESTAMP,'localtime')))")
con.execute("insert into certs (hash, common_name, key_id, status, tags) values ('OLD', 'stored cn', 4, 2, 'stored tags')")
)py");
  ASSERT_TRUE(OpenDB(old_path));
  Cert rec;
  rec.hash = "OLD";
  rec.common_name = "new cn";
  rec.chain = "-----BEGIN CERTIFICATE-----";
  rec.status = 1;
  // The hash exists, so the stored values win over rec's common_name. Columns added by opening are
  // NULL, so they take rec's values: chain gets rec's text and related_csr gets rec's 0.
  auto saved = SaveCert(rec);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->existed);
  EXPECT_EQ(saved->status, 2);  // in the trash: the caller restores it
  EXPECT_EQ(saved->id, 1);
  // key_id 4 and the tags survive, which shows the write back into the row keeps the stored
  // values.
  EXPECT_EQ(Py(old_path, "print(con.execute('select count(*), common_name, tags, chain, key_id, related_csr from certs').fetchone())"),
            "(1, 'stored cn', 'stored tags', '-----BEGIN CERTIFICATE-----', 4, 0)\n");

  // Switches back to the fixture's new file, where hash NEW is inserted. The save copies the new
  // id and create_at into the record.
  ASSERT_TRUE(OpenDB(path_));
  Cert fresh;
  fresh.hash = "NEW";
  fresh.status = 1;
  saved = SaveCert(fresh);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->existed);
  EXPECT_EQ(saved->id, 1);
  EXPECT_EQ(fresh.id, 1);
  EXPECT_FALSE(fresh.create_at.IsZero());

  CACert ca;
  ca.hash = "CA";
  ca.common_name = "first";
  ca.status = 1;
  // The first save of hash CA inserts a row.
  ASSERT_FALSE(SaveCACert(ca)->existed);
  CACert again;
  again.hash = "CA";
  again.common_name = "second";
  auto ca_saved = SaveCACert(again);
  ASSERT_TRUE(ca_saved);
  EXPECT_TRUE(ca_saved->existed);
  EXPECT_EQ(again.id, ca.id);
  // The second save reads the stored row into again and writes nothing, so "second" is lost and
  // the table keeps "first".
  EXPECT_EQ(again.common_name, "first");
  EXPECT_EQ(Py(path_, "print(con.execute('select count(*), common_name from ca_certs').fetchone())"), "(1, 'first')\n");

  CSR csr;
  csr.hash = "R";
  auto csr_saved = SaveCSR(csr);
  ASSERT_TRUE(csr_saved);
  EXPECT_FALSE(csr_saved->existed);
  EXPECT_EQ(csr_saved->id, 1);
}

TEST_F(QueriesTest, SingleRowReadsReportMissingRows) {
  AddCert("nokey", "n", 63);
  CACert ca;
  ca.hash = "CA";
  ASSERT_TRUE(Create(ca));
  // A certs row without a key reads as 0. Only a missing row is an error.
  EXPECT_EQ(*GetCertKeyID(1), 0);
  // The lambda is generic because the lookups return Results of different value types.
  auto expect_missing = [](const char* name, const auto& result) {
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_TRUE(base::Is(result.error(), ErrRowNotFound)) << name << ": " << result.error().message();
  };
  expect_missing("GetCertKeyID", GetCertKeyID(99));
  // Unlike GetCertKeyID, a ca_certs row with no key is reported as ErrRowNotFound.
  expect_missing("GetCACertKeyID without key", GetCACertKeyID(ca.id));
  expect_missing("GetIssuerCert", GetIssuerCert("AB", 1, false));
  expect_missing("FindCSRWithKeyID", FindCSRWithKeyID(3));
  expect_missing("GetSpecifiedAccount", GetSpecifiedAccount("a", "b"));
  expect_missing("GetOrderByOrderID", GetOrderByOrderID("o"));
  expect_missing("GetOrderAuthInfo", GetOrderAuthInfo(1));
  expect_missing("GetSSHInfoByID", GetSSHInfoByID(1));
  expect_missing("GetTokenCert", GetTokenCert("t"));

  // Reads that report absence without an error.
  EXPECT_EQ(*GetPasswordTip(), "");
  // An empty fingerprint returns nullopt without running a query.
  EXPECT_FALSE(ExistKey("")->has_value());
  EXPECT_FALSE(ExistKey("FP")->has_value());
  EXPECT_TRUE(FindCSRListByStatus({})->empty());
  EXPECT_TRUE(GetKeyByType("tl_api_key")->empty());
}

TEST_F(QueriesTest, LookupsFindTheirRows) {
  Key trashed;
  trashed.key_hash = "FP";
  trashed.status = 2;
  trashed.ext_type = "tl_cert_private_key_rsa";
  ASSERT_TRUE(Create(trashed));
  EXPECT_EQ((*ExistKey("FP"))->id, trashed.id);

  CACert a, b;
  a.hash = "A";
  b.hash = "B";
  a.subject_key_id = b.subject_key_id = "SKID";
  a.status = b.status = 1;
  ASSERT_TRUE(Create(a));
  ASSERT_TRUE(Create(b));
  // Both rows share the subject_key_id, so the first match, the lowest id, is A.
  EXPECT_EQ(GetIssuerCert("SKID", 1, false)->hash, "A");

  // The loop makes ids 1 to 4 with issue_status 2, 3, 5 and 3. Filtering on {2, 3} gives ids 1, 2
  // and 4. The row with issue_status 5 is also the one put in the trash.
  for (int64_t st : {2, 3, 5, 3}) {
    CSR c;
    c.hash = "C" + std::to_string(st);
    c.issue_status = st;
    c.status = st == 5 ? 2 : 1;
    c.comment = "订单号42";
    ASSERT_TRUE(Create(c));
  }
  auto waiting = FindCSRListByStatus({2, 3});
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->size(), 3u);
  // Id 1 is left out, so the answer must be another row with the same comment, here id 2.
  auto other = ExistCSRCommentOrder("订单号42", 1);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->has_value());
  EXPECT_EQ((*other)->id, 2);
  Py(path_, "con.execute(\"update csrs set comment = 'own' where id = 1\")");
  // Once only id 1 has comment 'own', leaving out id 1 leaves nothing.
  EXPECT_FALSE(ExistCSRCommentOrder("own", 1)->has_value());

  Order o1, o2;
  o1.order_id = o2.order_id = "ORD";
  o1.auth_type = "dns";
  o1.auth_info = "[]";
  o1.is_acme = true;
  ASSERT_TRUE(Create(o1));
  ASSERT_TRUE(Create(o2));
  // Both orders share the order_id, and both rows change.
  ASSERT_TRUE(UpdateOrder("ORD", 4, 9));
  EXPECT_EQ(Py(path_, "print(con.execute('select order_status, cert_id from orders').fetchall())"), "[(4, 9), (4, 9)]\n");
  auto auth = GetOrderAuthInfo(o1.id);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->auth_type, "dns");
  EXPECT_TRUE(auth->is_acme);
}

TEST_F(QueriesTest, UpdatesChangeOnlyTheirColumns) {
  Key k;
  k.ext_type = "tl_ssh_key";
  k.status = 1;
  k.tags = "t";
  ASSERT_TRUE(Create(k));
  KeyListParams list{.page = 1, .page_size = 10, .kind = "tl_ssh_key", .status = 1};
  // The trash request has an empty kind because the trash lists do not read it.
  KeyListParams trash{.page = 1, .page_size = 10, .status = 2};
  ASSERT_TRUE(SetKeyStatus(k.id, 2));
  EXPECT_EQ(GetCertKeyList(list)->size(), 0u);
  EXPECT_EQ(*GetKeyTrashListCount(trash), 1);
  ASSERT_TRUE(SetKeyStatus(k.id, 1));
  EXPECT_EQ(*GetKeyListCount(list), 1);
  ASSERT_TRUE(UpdateKeyTag(k.id, ""));
  // A missing id is not an error for status updates.
  EXPECT_TRUE(SetCertStatus(999, 2));  // no row: no error

  AddCert("a", "keep", 63, 1);
  AddCert("b", "gone", 63, 2);
  ASSERT_TRUE(EmptyMarkedCert(2));
  // The second call finds no trashed row and still succeeds.
  ASSERT_TRUE(EmptyMarkedCert(2));
  EXPECT_EQ(Py(path_, "print(con.execute('select common_name from certs').fetchall())"), "[('keep',)]\n");

  Config cfg;
  cfg.version = 5;
  cfg.uuid = "u";
  cfg.encrypt_recover_key = std::string("\x00\x01", 2);
  cfg.theme = "dark";
  ASSERT_TRUE(Create(cfg));
  // UpdateConfig does not write theme, so "light" survives the later UpdateConfig even though
  // cfg.theme is "dark".
  ASSERT_TRUE(UpdateConfigTheme("light"));
  cfg.encrypt_recover_key.clear();
  cfg.password_tip = "100% tip";
  // An empty encrypt_recover_key is written too, replacing the stored bytes. The "%" in the tip is
  // stored as given.
  ASSERT_TRUE(UpdateConfig(cfg));
  EXPECT_EQ(Py(path_, "print(con.execute('select version, uuid, encrypt_recover_key, password_tip, theme from configs').fetchall())"),
            "[(5, 'u', '', '100% tip', 'light')]\n");
  EXPECT_EQ(*GetPasswordTip(), "100% tip");

  AcmeConfig a1, a2;
  a1.name = "one";
  a1.is_default = true;
  a2.name = "two";
  ASSERT_TRUE(Create(a1));
  ASSERT_TRUE(Create(a2));
  // Clears the default flag on every acme_configs row before a2 is made the default. Deleting a
  // missing id afterwards is not an error.
  ASSERT_TRUE(SetAcmeConfigNoDefault());
  a2.is_default = true;
  a2.dir_url = "https://acme.test/dir";
  ASSERT_TRUE(UpdateAcmeConfig(a2));
  ASSERT_TRUE(DeleteAcmeConfig(99));
  EXPECT_EQ(Py(path_, "print(con.execute('select name, \"default\", dir_url from acme_configs').fetchall())"),
            "[('one', 0, ''), ('two', 1, 'https://acme.test/dir')]\n");

  SSH ssh;
  ssh.ssh_key_id = k.id;
  ssh.tags = "old";
  ssh.status = 2;
  ASSERT_TRUE(Create(ssh));
  ASSERT_TRUE(UpdateSSHInfoTag(ssh.id, "new"));
  EXPECT_EQ(GetSSHInfoByID(ssh.id)->tags, "new");
  EXPECT_EQ(GetSSHInfoByKeyID(k.id)->size(), 1u);
  // The trashed sshs row is counted and listed because these lists ignore status.
  EXPECT_EQ(*GetSSHInfoListCount(), 1);  // any status
  EXPECT_EQ(GetSSHInfoList(1, 10)->size(), 1u);

  // Loggingf stores format-like text exactly as given, without expanding it.
  ASSERT_TRUE(Loggingf("cert 100%s %d done"));
  EXPECT_EQ(GetLogList(1, 1)->at(0).info, "cert 100%s %d done");
}

}  // namespace
}  // namespace model

namespace model {
namespace {

// An access counted, or a key attached, after slow work writes only its own
// columns by row id: a trash and a tag change made meanwhile stay, and a row
// deleted meanwhile is not brought back.
TEST_F(QueriesTest, SingleColumnWritesKeepConcurrentChangesAndDeletions) {
  Cert cert;
  cert.hash = "C1";
  cert.common_name = "kept.example";
  cert.status = 1;
  ASSERT_TRUE(Create(cert));
  CSR csr;
  csr.hash = "R1";
  csr.status = 1;
  ASSERT_TRUE(Create(csr));
  Key key;
  key.key_hash = "K1";
  key.status = 1;
  ASSERT_TRUE(Create(key));

  // Meanwhile: trashed and tagged.
  ASSERT_TRUE(SetCertStatus(cert.id, 2));
  ASSERT_TRUE(UpdateCertTag(cert.id, "new tag"));
  ASSERT_TRUE(SetCSRStatus(csr.id, 2));
  ASSERT_TRUE(UpdateKeyTag(key.id, "key tag"));
  const base::Time now = base::Time::Now();
  ASSERT_TRUE(CountCertAccess(cert.id, now));
  // Two calls raise access_count by 2 from the value the row had at creation.
  ASSERT_TRUE(CountCertAccess(cert.id, now));
  // Attaching the key writes only key_id, so the status 2 and the tag set before it stay.
  ASSERT_TRUE(SetCertKeyID(cert.id, key.id));
  ASSERT_TRUE(CountCSRAccess(csr.id, now));
  ASSERT_TRUE(SetCSRIssued(csr.id, 9, "done", 1));
  ASSERT_TRUE(TouchKey(key.id, now));
  auto c = FindByID<Cert>(cert.id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 2);
  EXPECT_EQ(c->tags, "new tag");
  EXPECT_EQ(c->access_count, cert.access_count + 2);
  EXPECT_EQ(c->key_id, key.id);
  auto r = FindByID<CSR>(csr.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 2);
  EXPECT_EQ(r->cert_id, 9);
  EXPECT_EQ(r->issue_msg, "done");
  auto k = FindByID<Key>(key.id);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->tags, "key tag");

  // Meanwhile: deleted. Nothing comes back.
  ASSERT_TRUE(Exec("DELETE FROM certs", {}));
  ASSERT_TRUE(Exec("DELETE FROM csrs", {}));
  ASSERT_TRUE(Exec("DELETE FROM keys", {}));
  // These writes succeed even though their rows are gone, and the counts below show that nothing
  // was inserted again.
  EXPECT_TRUE(CountCertAccess(cert.id, now));
  EXPECT_TRUE(SetCertKeyID(cert.id, key.id));
  EXPECT_TRUE(CountCSRAccess(csr.id, now));
  EXPECT_TRUE(TouchKey(key.id, now));
  for (const char* table : {"certs", "csrs", "keys"}) EXPECT_EQ(*Count(table, "", {}), 0) << table;
}

// The in-place writes of rows read earlier: they change only their columns
// (a tag or trash given meanwhile stays, create_at stays), and report a row
// deleted meanwhile as ErrRowNotFound without inserting it again.
TEST_F(QueriesTest, InPlaceWritesReportDeletedRowsAndNeverInsertThem) {
  SSH target;
  target.host = "old.example";
  target.status = 1;
  target.create_at = *base::ParseTime("2024-01-02 03:04:05+00:00");
  ASSERT_TRUE(Create(target));
  Account account;
  account.info = "label";
  account.status = 2;
  ASSERT_TRUE(Create(account));
  Key key;
  key.tags = "kept tag";
  key.private_key = "old";
  key.salt = "old nonce";
  ASSERT_TRUE(Create(key));

  SSH next = target;
  next.host = "new.example";
  next.tags = "new";
  next.pass_id = 7;
  next.ssh_key_id = 8;
  next.access_at = *base::ParseTime("2025-01-01 00:00:00+00:00");
  // create_at is not among the written columns, so the stored time stays.
  next.create_at = *base::ParseTime("2030-01-01 00:00:00+00:00");  // not written
  ASSERT_TRUE(UpdateSSHInfo(next));
  ASSERT_TRUE(SetAccountKeyID(account.id, key.id));
  // The length constructor keeps the embedded NUL byte. The check below shows that all 9 bytes are
  // stored.
  ASSERT_TRUE(SetKeySecret(key.id, std::string("new\0bytes", 9), "new nonce"));
  auto t = FindByID<SSH>(target.id);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "new.example");
  EXPECT_EQ(t->tags, "new");
  EXPECT_EQ(t->pass_id, 7);
  EXPECT_EQ(t->ssh_key_id, 8);
  EXPECT_EQ(t->access_at, next.access_at);
  EXPECT_EQ(t->create_at, target.create_at);
  auto a = FindByID<Account>(account.id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->key_id, key.id);
  // SetAccountKeyID writes only key_id, so the trashed status is kept.
  EXPECT_EQ(a->status, 2) << "the trash stays";
  auto k = FindByID<Key>(key.id);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->private_key, std::string("new\0bytes", 9));
  EXPECT_EQ(k->salt, "new nonce");
  EXPECT_EQ(k->tags, "kept tag");

  // Deleted meanwhile: reported, and nothing comes back.
  ASSERT_TRUE(Delete(target));
  ASSERT_TRUE(Delete(account));
  ASSERT_TRUE(Delete(key));
  // The in-place writes, unlike the single-column ones, report a deleted row as ErrRowNotFound.
  // They still insert nothing, as the zero counts show.
  EXPECT_TRUE(base::Is(UpdateSSHInfo(next).error(), ErrRowNotFound));
  EXPECT_TRUE(base::Is(SetAccountKeyID(account.id, key.id).error(), ErrRowNotFound));
  EXPECT_TRUE(base::Is(SetKeySecret(key.id, "x", "y").error(), ErrRowNotFound));
  for (const char* table : {"sshs", "accounts", "keys"}) EXPECT_EQ(*Count(table, "", {}), 0) << table;
}

}  // namespace
}  // namespace model
