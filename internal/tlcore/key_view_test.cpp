/*
 * Tests the key views on a started keystore set up by KeysTest. They cover credential detail
 * fields in both languages and the list JSON, and certificate-key strength and pin checked against
 * an outside peer. They also check that GetKeyDetail shows the previous access and records a new
 * one, that other kinds give empty detail and missing rows fail, and that the trash operations
 * write their log lines and clean up SSH targets.
 */
#include "internal/tlcore/key_view.h"

#include <string>
#include <thread>
#include <vector>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "internal/tlcore/model.h"
#include "model/model.h"

namespace tlcore {
namespace {

using testing::KeysTest;

// key, label, value (as JSON), sensitive of each field.
std::vector<std::string> Describe(const std::vector<model::FrontEndTemp>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    // Each field becomes key|label|value-as-JSON, with "|secret" added for sensitive ones, e.g.
    // tags|<label>|"prod".
    out.push_back(f.key + "|" + f.label + "|" + f.value.dump() + (f.sensitive ? "|secret" : ""));
  }
  return out;
}

TEST_F(KeysTest, DetailOfACredentialShowsItsFieldsInTemplateOrder) {
  auto saved = SaveAPIKey("aliyun", "prod", {{"AccessKeyId", "id1"}, {"AccessKeySecret", "s1"}});
  ASSERT_TRUE(saved);
  model::Key row = Row(saved->id);
  const std::string created = base::FormatDisplay(row.create_at);
  // DBKeyToFrontEndTemp does not record an access, so this stored time is what both language runs
  // expect.
  const std::string accessed = base::FormatDisplay(row.access_at);

  // Running once per language shows that labels follow the current language, while the
  // credential's own keys are used as their labels.
  for (const char* lang : {"zh", "en"}) {
    codes::SetLanguage(lang);
    auto fields = DBKeyToFrontEndTemp(row);
    ASSERT_TRUE(fields) << fields.error().message();
    // The order is the credential field list's, with the decrypted entries AccessKeyId and
    // AccessKeySecret placed between key_hash and access_at.
    EXPECT_EQ(Describe(*fields),
              (std::vector<std::string>{
                  "platform|" + codes::Translate("平台") + "|\"" + codes::Translate(AliyunTemp().CloudLabel) + "\"",
                  "tags|" + codes::Translate("标签") + "|\"prod\"",
                  "key_hash|" + codes::Translate("秘钥指纹") + "|\"" + row.key_hash + "\"",
                  "AccessKeyId|AccessKeyId|\"id1\"|secret",
                  "AccessKeySecret|AccessKeySecret|\"s1\"|secret",
                  "access_at|" + codes::Translate("最后使用于") + "|\"" + accessed + "\"",
                  "create_at|" + codes::Translate("创建时间") + "|\"" + created + "\"",
              }))
        << lang;
  }
  // Resets the language so the list check below and later tests run in Chinese.
  codes::SetLanguage("zh");

  auto list = GetKeyList(1, 10, kKeyTypeAPIKey);
  ASSERT_TRUE(list);
  nlohmann::ordered_json j = *list;
  // The raw dump checks the key order and that a credential's list row has empty pin and strength,
  // the label in platform and the raw id "aliyun" in platform_key.
  EXPECT_EQ(j.dump(), R"({"count":1,"keys":[{"id":)" + std::to_string(saved->id) + R"(,"tags":"prod","key_hash":")" +
                          row.key_hash + R"(","create_at":")" + created + R"(","pin":"","strength":"","platform":")" +
                          codes::Translate(AliyunTemp().CloudLabel) + R"(","platform_key":"aliyun"}]})");
}

TEST_F(KeysTest, DetailAndListOfCertificateKeys) {
  struct Case {
    int algo, size;
    std::string list_strength, detail_strength;
    bool pin;
  };
  for (const Case& c : std::vector<Case>{{1, 2048, "2048", "2048 bits", true}, {3, 256, "256", "256 bits", true}}) {
    auto key = CreatePrivateKey(c.algo, c.size);
    ASSERT_TRUE(key);
    auto id = SavePrivateKey(*key, "k");
    ASSERT_TRUE(id);
    auto fields = GetKeyDetail(*id);
    ASSERT_TRUE(fields) << fields.error().message();
    std::vector<std::string> keys;
    for (const auto& f : *fields) keys.push_back(f.key);
    // Positions matter below: index 1 is strength and index 3 is pin in the certificate-key field
    // list.
    EXPECT_EQ(keys, (std::vector<std::string>{"key_hash", "strength", "tags", "pin", "access_at", "create_at"}));
    EXPECT_EQ((*fields)[1].value, c.detail_strength);
    // The peer computes the pin from the plain PEM on its own, so the stored and decrypted key
    // must give the same value.
    auto pin = Peer({"pin", WriteFile("plain.pem", key->PEM)});
    EXPECT_EQ((*fields)[3].value, pin["pin"]);

    auto list = GetKeyList(1, 10, KeyKindOfAlgo(c.algo));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(list->keys[0].strength, c.list_strength);
    // List rows never fill the pin, even for keys whose detail has one.
    EXPECT_EQ(list->keys[0].pin, "");
  }
}

TEST_F(KeysTest, DetailRecordsTheAccessAndShowsThePreviousOne) {
  auto key = CreatePrivateKey(3, 256);
  ASSERT_TRUE(key);
  auto id = SavePrivateKey(*key, "");
  ASSERT_TRUE(id);
  model::Key row = Row(*id);
  // A fixed past time makes the first detail's value predictable and different from whatever
  // GetKeyDetail records.
  row.access_at = base::Time::FromCivil(2020, 1, 2, 3, 4, 5);
  ASSERT_TRUE(model::Save(row));

  auto first = GetKeyDetail(*id);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)[4].value, "2020-01-02 03:04:05");
  const std::string recorded = base::FormatDisplay(Row(*id).access_at);
  // The first call must have replaced the stored time.
  EXPECT_NE(recorded, "2020-01-02 03:04:05");
  auto second = GetKeyDetail(*id);
  ASSERT_TRUE(second);
  // The second call shows the time recorded by the first one.
  EXPECT_EQ((*second)[4].value, recorded);
}

TEST_F(KeysTest, DetailOfOtherKindsIsEmptyAndMissingRowsFail) {
  // A password row has no field list and no decryption branch, so its detail is an empty list and
  // not an error.
  ASSERT_TRUE(InsertRow(kKeyTypePassword, "", "", 1, "sealed"));
  auto fields = GetKeyDetail(LastKeyId());
  ASSERT_TRUE(fields);
  EXPECT_TRUE(fields->empty());
  auto missing = GetKeyDetail(12345);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), model::ErrRowNotFound));
}

TEST_F(KeysTest, TrashMovesDeletesAndEmptiesWithTheirLogLines) {
  // Sets up one RSA key, two SSH keys and an SSH password row that the first SSH key's target
  // refers to.
  ASSERT_TRUE(InsertRow(kKeyTypeRSA, "RSA:2048", "h1", 1, "", "one"));
  const int64_t one = LastKeyId();
  ASSERT_TRUE(InsertRow(kKeyTypeSSHKey, "RSA:2048", "h2", 1, "", "ssh"));
  const int64_t ssh = LastKeyId();
  ASSERT_TRUE(InsertRow(kKeyTypeSSHKey, "RSA:2048", "h3", 1, "", "ssh2"));
  const int64_t ssh2 = LastKeyId();
  ASSERT_TRUE(InsertRow(kKeyTypeSSHPassword, "ssh:u@127.0.0.1", "", 1, "sealed"));
  const int64_t pass = LastKeyId();
  auto add_target = [](int64_t key_id, int64_t pass_id = 0) {
    model::SSH t;
    t.host = "127.0.0.1";
    t.ssh_key_id = key_id;
    t.pass_id = pass_id;
    t.status = 1;
    EXPECT_TRUE(model::Create(t));
  };
  // The first SSH key gets two targets, one with the password; the second SSH key gets one target.
  add_target(ssh, pass);
  add_target(ssh);
  add_target(ssh2);
  // Renders the expected log line with the tags filling CommonName, as the key log writers do.
  auto cn = [](const char* id, const char* tags) { return codes::Message(id).TrW({{"CommonName", tags}}); };

  ASSERT_TRUE(MoveKey2Trash(one));
  EXPECT_EQ(Row(one).status, 2);
  EXPECT_EQ(LastLog(), cn("({{.CommonName}})私钥移入回收站", "one"));
  auto trash = GetKeyTrashList(1, 10);
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->count, 1);
  EXPECT_EQ(trash->keys[0].id, one);
  ASSERT_TRUE(MoveKeyOutTrash(one));
  EXPECT_EQ(Row(one).status, 1);
  EXPECT_EQ(LastLog(), cn("({{.CommonName}})私钥移出回收站", "one"));

  ASSERT_TRUE(DeleteKey(ssh));
  EXPECT_EQ(LastLog(), cn("({{.CommonName}})私钥从回收站删除", "ssh"));
  // Deleting the first SSH key removes both of its targets, leaving only the second key's target.
  EXPECT_EQ(*model::Count("sshs", "", {}), 1);
  EXPECT_EQ(*model::Count("keys", "\"id\" = ?", {pass}), 0) << "a deleted target's password row goes with it";

  ASSERT_TRUE(MoveKey2Trash(ssh2));
  ASSERT_TRUE(MoveKey2Trash(one));
  ASSERT_TRUE(EmptyKeyTrash());
  EXPECT_EQ(LastLog(), codes::Message("清空密钥回收站").Tr());
  // The trash held the second SSH key and the RSA key; the first SSH key and the password row were
  // already deleted, so no rows remain.
  EXPECT_EQ(CountKeys(), 0);
  EXPECT_EQ(*model::Count("sshs", "", {}), 1) << "emptying the trash leaves SSH targets alone";

  const int64_t logs = CountLogs();
  // With the rows gone, each operation fails at the lookup and must not write a log line.
  for (auto op : {MoveKey2Trash, MoveKeyOutTrash, DeleteKey}) {
    auto st = op(one);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), model::ErrRowNotFound));
  }
  EXPECT_EQ(CountLogs(), logs);
}

}  // namespace
}  // namespace tlcore
