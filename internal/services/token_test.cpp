/*
 * Checks the fmtMutiOut texts in Chinese and English for a full summary, one of existing keys only
 * and one of failures only, then the not-found text and the JSON shape of the result.
 */
#include "internal/services/token.h"

#include <gtest/gtest.h>

#include "codes/codes.h"

namespace services {
namespace {

// Sets the language back to "zh" on any exit from the test, so later tests start in Chinese
// whatever case was last run.
struct LanguageGuard {
  ~LanguageGuard() { codes::SetLanguage("zh"); }
};

TEST(FmtMutiOut, SummaryTextsInChineseAndEnglish) {
  LanguageGuard guard;
  model::ImportCertAndKeyResponse full;
  full.Cert = {"a", "b"};
  full.Key = {"a"};
  full.CertExist = {"c"};
  full.KeyFail = {"d", "e"};
  full.NeedPassword = {{"f.key", "ENCRYPTED PRIVATE KEY"}};
  model::ImportCertAndKeyResponse exist_only;
  exist_only.KeyExist = {"a"};
  model::ImportCertAndKeyResponse fail_only;
  fail_only.CertFail = {"a"};
  fail_only.KeyFail = {"a"};

  struct Case {
    const char* lang;
    const model::ImportCertAndKeyResponse* detail;
    std::string want;
  } cases[] = {
      {"zh", &full,
       "成功导入证书2张，成功导入私钥1张； 1张证书已存在， 2张私钥导入失败， 1张私钥/证书需要输入密码"},
      {"en", &full,
       " successfully imported the certificate 2， successfully imported private key 1； 1 certificate already exists， "
       "2 private key import failed， 1Private Key/Certificate requires a password"},
      {"zh", &exist_only, " 1张私钥已存在"},
      {"en", &exist_only, " 1 private key already exists"},
      {"zh", &fail_only, " 1张证书导入失败， 1张私钥导入失败"},
      {"en", &fail_only, " 1 certificate import failed， 1 private key import failed"},
  };
  for (const auto& c : cases) {
    codes::SetLanguage(c.lang);
    model::ImportOut out = fmtMutiOut(*c.detail);
    EXPECT_EQ(out.Msg, c.want) << c.lang;
    EXPECT_EQ(out.NeedPassword, !c.detail->NeedPassword.empty());
  }

  codes::SetLanguage("zh");
  EXPECT_EQ(fmtMutiOut({}).Msg, "未发现可用的证书或私钥文件");
  codes::SetLanguage("en");
  model::ImportOut none = fmtMutiOut({});
  EXPECT_EQ(none.Msg, "No certificate or private key file found");
  // Empty lists are left out of detail: the empty summary dumps "detail":{}, and the full one has
  // no key_exist or cert_fail.
  nlohmann::ordered_json j = none;
  EXPECT_EQ(j.dump(), R"({"msg":"No certificate or private key file found","need_password":false,"detail":{}})");
  nlohmann::ordered_json full_json = fmtMutiOut(full);
  EXPECT_EQ(full_json["detail"].dump(),
            R"({"cert":["a","b"],"cert_exist":["c"],"key":["a"],"key_fail":["d","e"],)"
            R"("need_password":[{"id":"f.key","key":"ENCRYPTED PRIVATE KEY"}]})");
  EXPECT_TRUE(full_json["need_password"].get<bool>());
}

}  // namespace
}  // namespace services
