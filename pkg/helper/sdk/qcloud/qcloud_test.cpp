#include "pkg/helper/sdk/qcloud/qcloud.h"

#include <gtest/gtest.h>

namespace qcloud {
namespace {

TEST(QCloudSignTest, SignedTextTurnsUnderscoresIntoDotsAndKeepsValuesRaw) {
  const Params params = {{"Action", "RecordList"}, {"Nonce", "42"},    {"SecretId", "sid"},
                         {"Timestamp", "1700000000"}, {"domain", "a b"}, {"c_d", "x"}};
  EXPECT_EQ(SignText(params, "GET", "cns.api.qcloud.com/v2/index.php"),
            "GETcns.api.qcloud.com/v2/index.php?Action=RecordList&Nonce=42&SecretId=sid&Timestamp=1700000000&"
            "c.d=x&domain=a b");
  EXPECT_EQ(signature(params, "GET", "cns.api.qcloud.com/v2/index.php", "skey", "sha1"),
            "P/FaOFnfkmZd6hORDygBYq9/eBg=");
  EXPECT_EQ(signature(params, "GET", "cns.api.qcloud.com/v2/index.php", "skey", "sha256"),
            "QTVF72YhnfnyKffjEbxA/fDkZyS1LpRfdK9yQolqubY=");
}

TEST(QCloudAnswerTest, KeysMatchWithoutLetterCase) {
  auto j = nlohmann::json::parse(R"({"CODE":4100,"codedesc":"x"})");
  ASSERT_NE(Field(j, "code"), nullptr);
  EXPECT_EQ(*Field(j, "code"), 4100);
  EXPECT_NE(Field(j, "codeDesc"), nullptr);
  EXPECT_EQ(Field(j, "message"), nullptr);
  BaseResponse r{4000, "bad id", "SecretidNotExit"};
  ASSERT_FALSE(r.Error());
  EXPECT_EQ(r.Error().error().message(), "[4000](SecretidNotExit): bad id");
  EXPECT_TRUE((BaseResponse{0, "", ""}.Error()));
}

}  // namespace
}  // namespace qcloud
