#include "internal/tlcore/account.h"

#include <string>
#include <vector>

#include "internal/tlcore/config.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

class AccountTest : public testing::KeysTest {
 protected:
  // Starts with an empty activity log (first use logged its line).
  void SetUp() override {
    KeysTest::SetUp();
    ASSERT_TRUE(model::Exec("DELETE FROM logs"));
  }

  static model::Account Account(const std::string& label, const std::string& name) {
    auto row = model::GetSpecifiedAccount(label, name);
    EXPECT_TRUE(row) << label << "/" << name;
    return row ? *row : model::Account{};
  }
  static int64_t CountAccounts() { return *model::Count("accounts", "", {}); }

  // Python's AES-GCM opens the stored password row with the master key.
  std::string PeerOpen(const model::Key& row) {
    auto r = helper::testing::RunCommand(
        "python3 -c 'import sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
        "k, n, c = (bytes.fromhex(a) for a in sys.argv[1:4]); "
        "sys.stdout.write(AESGCM(k).decrypt(n, c, None).decode())' " +
        Hex(TLMasterKey()) + " " + Hex(row.salt) + " " + Hex(row.private_key) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
};

TEST_F(AccountTest, SavedPasswordIsSealedUnderTheMasterKeyAndShownInTheView) {
  ASSERT_TRUE(SaveAccount("alice", "s3cret pass", "aliyun"));
  model::Account acc = Account("aliyun", "alice");
  EXPECT_EQ(acc.status, 1);
  EXPECT_EQ(acc.access_count, 0);
  model::Key key = Row(acc.key_id);
  EXPECT_EQ(key.ext_type, "tl_password");
  EXPECT_EQ(key.key_type, "tl_password");
  EXPECT_EQ(key.ext_info, "account:aliyun");
  EXPECT_EQ(key.info, "aliyun");
  EXPECT_EQ(key.key_hash, "");
  EXPECT_EQ(key.tags, "");
  EXPECT_EQ(key.status, 1);
  EXPECT_EQ(key.salt.size(), 12u);
  EXPECT_EQ(key.private_key.find("s3cret"), std::string::npos) << "stored in the clear";
  EXPECT_EQ(PeerOpen(key), "s3cret pass");

  auto view = GetAccount(acc.id);
  ASSERT_TRUE(view) << view.error().message();
  nlohmann::ordered_json j = *view;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "info", "account", "access_at", "access_count", "password",
                                            "create_at"}));
  EXPECT_EQ(j["password"], "s3cret pass");
  EXPECT_EQ(j["info"], "aliyun");
  EXPECT_EQ(j["account"], "alice");
  EXPECT_EQ(j["create_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(Account("aliyun", "alice").access_count, 0) << "reading changes nothing";
  EXPECT_TRUE(testing::LogLines().empty()) << "saving writes no log line";
}

TEST_F(AccountTest, SavingAgainReplacesOnlyThePasswordAndKeepsTheStatus) {
  struct Case {
    std::string name;
    bool trashed;
  };
  for (const Case& c : std::vector<Case>{{"active", false}, {"trashed", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveAccount(c.name, "first", "qcloud"));
    model::Account first = Account("qcloud", c.name);
    if (c.trashed) {
      ASSERT_TRUE(model::SetAccountStatus(first.id, 2));
    }
    const int64_t accounts = CountAccounts(), keys = CountKeys();
    ASSERT_TRUE(SaveAccount(c.name, "second", "qcloud"));
    EXPECT_EQ(CountAccounts(), accounts);
    EXPECT_EQ(CountKeys(), keys);
    model::Account again = Account("qcloud", c.name);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.key_id, first.key_id);
    EXPECT_EQ(again.status, c.trashed ? 2 : 1);
    auto view = GetAccount(first.id);
    ASSERT_TRUE(view) << view.error().message();
    EXPECT_EQ(view->password, "second");
    EXPECT_EQ(PeerOpen(Row(first.key_id)), "second");
  }
  auto trash = GetTrashAccountList(1, 10);
  ASSERT_TRUE(trash) << trash.error().message();
  ASSERT_EQ(trash->count, 1);
  EXPECT_EQ(trash->accounts[0].account, "trashed");
  EXPECT_EQ(trash->accounts[0].password, "second");
}

TEST_F(AccountTest, ListsSearchAndLabels) {
  ASSERT_TRUE(SaveAccount("bob", "p1", "aliyun"));
  ASSERT_TRUE(SaveAccount("bob", "p2", "qcloud"));
  ASSERT_TRUE(SaveAccount("carol", "p3", "aliyun"));
  EXPECT_EQ(CountAccounts(), 3) << "the same name under two labels is two accounts";

  auto list = GetAccountList(1, 2);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(list->accounts.size(), 2u);
  nlohmann::ordered_json j = *list;
  EXPECT_EQ(j.begin().key(), "count");
  EXPECT_TRUE(j["accounts"].is_array());

  struct Case {
    std::string label;
    std::vector<std::string> names;
  };
  for (const Case& c : std::vector<Case>{{"aliyun", {"bob", "carol"}}, {"Aliyun", {}}, {"aliyu", {}}, {"qcloud", {"bob"}}}) {
    SCOPED_TRACE(c.label);
    auto found = SearchAccount(c.label);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> names;
    for (const auto& a : *found) names.push_back(a.account);
    EXPECT_EQ(names, c.names);
  }
  // A trashed account is not searched.
  ASSERT_TRUE(model::SetAccountStatus(Account("aliyun", "carol").id, 2));
  auto found = SearchAccount("aliyun");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST_F(AccountTest, EmptyingTheTrashLogsOnceAndKeepsPasswordRows) {
  ASSERT_TRUE(SaveAccount("a", "p", "x"));
  ASSERT_TRUE(SaveAccount("b", "p", "x"));
  ASSERT_TRUE(model::SetAccountStatus(Account("x", "a").id, 2));
  const int64_t keys = CountKeys();
  ASSERT_TRUE(EmptyAccountTrash());
  EXPECT_EQ(CountAccounts(), 1);
  EXPECT_EQ(CountKeys(), keys);
  EXPECT_EQ(testing::LogLines(), std::vector<std::string>{"清空回收站(账号列表)"});
}

TEST_F(AccountTest, NoHeldMasterKeyStoresNothing) {
  DropSecrets();
  EXPECT_FALSE(SaveAccount("alice", "pw", "aliyun"));
  EXPECT_EQ(CountAccounts(), 0);
  EXPECT_EQ(CountKeys(), 0);
}

TEST_F(AccountTest, BrokenPasswordRowsFailTheirViewsWithoutCrashing) {
  ASSERT_TRUE(SaveAccount("good", "pw", "l"));
  struct Case {
    std::string name;
    std::string salt;
  };
  for (const Case& c : std::vector<Case>{{"short nonce", "abc"}, {"no nonce", ""}, {"other nonce", std::string(12, 'x')}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SaveAccount(c.name, "pw", "l"));
    model::Account acc = Account("l", c.name);
    model::Key key = Row(acc.key_id);
    key.salt = c.salt;
    ASSERT_TRUE(model::Save(key));
    EXPECT_FALSE(GetAccount(acc.id));
    EXPECT_FALSE(GetAccountList(1, 10)) << "a list fails as a whole";
    ASSERT_TRUE(model::Delete(acc));
  }
  // Missing rows: the storage layer's error.
  model::Account orphan{.info = "l", .account = "orphan", .key_id = 9999, .status = 1};
  ASSERT_TRUE(model::Create(orphan));
  EXPECT_TRUE(base::Is(GetAccount(orphan.id).error(), model::ErrRowNotFound));
  EXPECT_TRUE(base::Is(GetAccount(123456).error(), model::ErrRowNotFound));
  // No master key held: nothing opens.
  ASSERT_TRUE(model::Delete(orphan));
  DropSecrets();
  EXPECT_FALSE(GetAccountList(1, 10));
}

TEST_F(AccountTest, AcmeAccountsShowNoPasswordAndKeepTheirKey) {
  model::Key acme;
  acme.ext_type = kKeyTypeAcmeKey;
  acme.key_type = kKeyTypeAcmeKey;
  acme.private_key = "-----BEGIN EC PRIVATE KEY-----\nstored account key\n-----END EC PRIVATE KEY-----\n";
  acme.status = 1;
  ASSERT_TRUE(model::Create(acme));
  model::Account row{.info = "acmev2:letsencrypt", .account = R"({"uri":"https://acme.example/acct/1"})",
                     .key_id = acme.id, .status = 1};
  ASSERT_TRUE(model::Create(row));
  ASSERT_TRUE(SaveAccount("alice", "pw", "aliyun"));

  auto list = GetAccountList(1, 10);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->count, 2);
  for (const auto& a : list->accounts) EXPECT_EQ(a.password, a.info == "aliyun" ? "pw" : "");
  auto found = SearchAccount("acmev2:letsencrypt");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);

  // A save under the ACME account's label and name never writes over its key.
  EXPECT_FALSE(SaveAccount(row.account, "pw", row.info));
  EXPECT_EQ(Row(acme.id).private_key, acme.private_key);
}

}  // namespace
}  // namespace tlcore
