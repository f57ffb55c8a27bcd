#include "internal/tlcore/credential.h"

#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore {
namespace {

using testing::KeysTest;

// Each case pairs a map with its exact expected text, so escaping, key order and UTF-8 handling
// are all compared byte for byte.
TEST(CredentialJSONTest, WritesTheBytesGoEncodingJSONWrites) {
  struct Case {
    CredentialMap fields;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{{"AccessKeySecret", "b"}, {"AccessKeyId", "a"}}, R"({"AccessKeyId":"a","AccessKeySecret":"b"})"},
      // Byte order of keys: upper case before lower case, "_" between.
      {{{"b", "1"}, {"_", "2"}, {"B", "3"}}, R"({"B":"3","_":"2","b":"1"})"},
      {{{"k", "<a href=\"x\">&amp;</a>"}}, R"({"k":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e"})"},
      {{{"k", "back\\slash / \t\n\r\b\f"}}, R"({"k":"back\\slash / \t\n\r\b\f"})"},
      {{{"k", std::string("\x00\x01\x1f\x7f", 4)}}, "{\"k\":\"\\u0000\\u0001\\u001f\x7f\"}"},
      {{{"k", "密钥 é \xE2\x80\xA8\xE2\x80\xA9 \xF0\x9F\x94\x91"}},
       "{\"k\":\"密钥 é \\u2028\\u2029 \xF0\x9F\x94\x91\"}"},
      // Bytes that are not UTF-8: each one becomes U+FFFD.
      {{{"k", "\xff\xC3(\xED\xA0\x80\xE2\x82"}}, R"({"k":"\ufffd\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd"})"},
      {{{"a<b", "x"}}, R"({"a\u003cb":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(CredentialJSON(c.fields), c.json);
}

TEST_F(KeysTest, CredentialsAreSealedOnceAndFoundAgainByTheirJSON) {
  const CredentialMap creds = {{"AccessKeyId", "a"}, {"AccessKeySecret", "b<&>"}};
  const std::string json = R"({"AccessKeyId":"a","AccessKeySecret":"b\u003c\u0026\u003e"})";

  auto saved = SaveAPIKey("aliyun", "first", creds);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_GT(saved->id, 0);
  EXPECT_FALSE(saved->duplicate);
  EXPECT_EQ(saved->message, codes::Message("添加成功").Tr());
  model::Key row = Row(saved->id);
  EXPECT_EQ(row.ext_type, "tl_api_key");
  EXPECT_EQ(row.ext_info, "APIKey:aliyun");
  EXPECT_EQ(row.key_type, "");
  EXPECT_EQ(row.info, "");
  EXPECT_EQ(row.tags, "first");
  EXPECT_EQ(row.status, 1);
  // The nonce is kept as 12 raw bytes in salt.
  EXPECT_EQ(row.salt.size(), 12u);
  EXPECT_EQ(row.key_hash, helper::HashString(json));
  // Peer is given the master key, nonce and ciphertext as hex and must answer the canonical JSON
  // as plain, which checks the sealing independently of GetApiKey.
  auto opened = Peer({"open", Hex(TLMasterKey()), Hex(row.salt), Hex(row.private_key)});
  EXPECT_EQ(opened["plain"], json);
  EXPECT_EQ(LastLog(), codes::Message("添加APIKey{{.PlatForm}}({{.Tag}})").TrW({{"PlatForm", "aliyun"}, {"Tag", "first"}}));

  auto back = GetApiKey(saved->id);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->platform, "aliyun");
  EXPECT_EQ(back->fields, creds);

  // The same values under another platform and tag: the stored row, its tag
  // replaced.
  struct Step {
    int64_t status_before;
    std::string tags, message;
  };
  // First pass: the row is active and only its tags change. Second pass: the row is set to status
  // 2 beforehand and must come back active with the trash message.
  for (const Step& s : std::vector<Step>{{1, "second", "API" + codes::Message("Key已存在").Tr()},
                                         {2, "third", "API" + codes::Message("Key已在回收站中, 已找回").Tr()}}) {
    ASSERT_TRUE(model::SetKeyStatus(saved->id, s.status_before));
    // A different platform with the same values still matches, because the fingerprint covers only
    // the fields.
    auto dup = SaveAPIKey("qcloud", s.tags, creds);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->id, 0);
    EXPECT_TRUE(dup->duplicate);
    EXPECT_EQ(dup->message, s.message);
    EXPECT_EQ(Row(saved->id).tags, s.tags);
    EXPECT_EQ(Row(saved->id).status, 1);
    EXPECT_EQ(LastLog(), codes::Message("更新APIKey{{.PlatForm}}({{.Tag}})").TrW({{"PlatForm", "qcloud"}, {"Tag", s.tags}}));
  }
  // Neither duplicate save added a row.
  EXPECT_EQ(CountKeys(), 1);

  // Once the secrets are dropped, saving a new credential set must fail and leave the row count at
  // one.
  DropSecrets();
  auto locked = SaveAPIKey("aliyun", "", {{"AccessKeyId", "other"}});
  EXPECT_FALSE(locked);
  EXPECT_EQ(CountKeys(), 1);
}

TEST_F(KeysTest, SSHKeysAreStoredFromPlainAndEncryptedPEM) {
  auto plain = Openssl("genrsa 1024");
  ASSERT_EQ(plain.status, 0);
  // The -traditional option writes the legacy encrypted form with a DEK-Info header, the form
  // whose wrong passwords are tested below.
  auto encrypted = Openssl("rsa -aes256 -traditional -passout pass:ssh-pass -in " + WriteFile("ssh.pem", plain.out));
  ASSERT_EQ(encrypted.status, 0);
  ASSERT_NE(encrypted.out.find("DEK-Info"), std::string::npos);

  auto saved = SaveSSHKeyPEM(encrypted.out, "web", "ssh-pass");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_GT(saved->id, 0);
  EXPECT_EQ(saved->message, codes::Message("添加成功").Tr());
  model::Key row = Row(saved->id);
  EXPECT_EQ(row.ext_type, "tl_ssh_key");
  EXPECT_EQ(row.key_type, "tl_cert_private_key");
  // The SSH row's info for this 1024-bit key; the same text fills the log line.
  EXPECT_EQ(row.ext_info, "RSA:1024");
  auto peer = Peer({"unseal", Hex(TLMasterKey()), WriteFile("stored.pem", row.private_key)});
  EXPECT_EQ(peer["sha1"], row.key_hash);
  EXPECT_EQ(LastLog(), codes::Message("添加SSH Key {{.KeyInfo}}({{.Tag}})").TrW({{"KeyInfo", "RSA:1024"}, {"Tag", "web"}}));

  const int64_t logs = CountLogs();
  // The plain PEM of the same key has the same hash, so this save is a duplicate: id 0, tags
  // replaced, no log line added.
  auto dup = SaveSSHKeyPEM(plain.out, "web2", "");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->id, 0);
  EXPECT_EQ(dup->message, codes::Message("Key已存在").Tr());
  EXPECT_EQ(Row(saved->id).tags, "web2");
  EXPECT_EQ(CountLogs(), logs);

  // Wrong passwords fail as such, also those that happen to leave valid
  // padding (about one in 256): the table takes a few passwords of a fixed
  // series and, by trying the series in order, the first three that pass the
  // padding check.
  std::vector<std::string> wrong = {"not-it", "SSH-PASS", "ssh-pass "};
  auto block = certutil::pem::Decode(encrypted.out);
  ASSERT_TRUE(block);
  int passing = 0;
  // Tries wrong-0, wrong-1 and so on until three of them decrypt without a padding error, up to a
  // million attempts. Each one found exercises the path where only key parsing shows the password
  // was wrong.
  for (int i = 0; passing < 3 && i < 1'000'000; ++i) {
    const std::string candidate = "wrong-" + std::to_string(i);
    if (certutil::DecryptPEMBlock(block->block, candidate)) {
      wrong.push_back(candidate);
      ++passing;
    }
  }
  ASSERT_EQ(passing, 3);
  // Every candidate, fixed or found, must fail with ErrDecryptionPassword rather than with a parse
  // error.
  for (const std::string& password : wrong) {
    auto refused = SaveSSHKeyPEM(encrypted.out, "", password);
    ASSERT_FALSE(refused) << password;
    EXPECT_TRUE(base::Is(refused.error(), certutil::ErrDecryptionPassword))
        << password << ": " << refused.error().message();
  }
  // Text with no PEM block fails with the fixed message, and none of the cases above added a
  // second row.
  auto none = SaveSSHKeyPEM("no key here", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "servies: no key found");
  EXPECT_EQ(CountKeys(), 1);
}

}  // namespace
}  // namespace tlcore
