/*
 * Pins the signed text and both signature digests for fixed parameters, and checks that answer
 * keys match in any letter case and that a mistyped domain id fails RecordList decoding.
 */
#include "pkg/helper/sdk/qcloud/qcloud.h"

#include <gtest/gtest.h>

namespace qcloud {
namespace {

TEST(QCloudSignTest, SignedTextTurnsUnderscoresIntoDotsAndKeepsValuesRaw) {
  // "c_d" exercises the underscore rule, and "domain" with "a b" shows that a space stays raw in
  // the signed text.
  const Params params = {{"Action", "RecordList"}, {"Nonce", "42"},    {"SecretId", "sid"},
                         {"Timestamp", "1700000000"}, {"domain", "a b"}, {"c_d", "x"}};
  // Sorted bytewise: the capitalised keys first, then c.d before domain.
  EXPECT_EQ(SignText(params, "GET", "cns.api.qcloud.com/v2/index.php"),
            "GETcns.api.qcloud.com/v2/index.php?Action=RecordList&Nonce=42&SecretId=sid&Timestamp=1700000000&"
            "c.d=x&domain=a b");
  EXPECT_EQ(signature(params, "GET", "cns.api.qcloud.com/v2/index.php", "skey", "sha1"),
            "P/FaOFnfkmZd6hORDygBYq9/eBg=");
  EXPECT_EQ(signature(params, "GET", "cns.api.qcloud.com/v2/index.php", "skey", "sha256"),
            "QTVF72YhnfnyKffjEbxA/fDkZyS1LpRfdK9yQolqubY=");
}

TEST(QCloudAnswerTest, KeysMatchWithoutLetterCase) {
  // Every key differs in case from the name the readers ask for, and the record's absent name,
  // type, line and time are tolerated.
  auto list = ReadRecordList(nlohmann::json::parse(R"({"CODE":0,"Data":{"RECORDS":[{"Id":5,"VALUE":"v"}]}})"));
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Id, 5);
  EXPECT_EQ((*list)[0].Value, "v");
  // Aggregate order is Code, Message, CodeDesc, while the text puts CodeDesc in brackets before
  // Message.
  BaseResponse r{4000, "bad id", "SecretidNotExit"};
  ASSERT_FALSE(r.Error());
  EXPECT_EQ(r.Error().error().message(), "[4000](SecretidNotExit): bad id");
  EXPECT_TRUE((BaseResponse{0, "", ""}.Error()));
}

TEST(QCloudAnswerTest, RecordListKeysOfTheWrongTypeFailTheDecode) {
  auto answer = [](const std::string& domain_id) {
    // Extra keys such as "ttl" and "dnspod_ns" are ignored; only the form of the domain id changes
    // between the two answers.
    return nlohmann::json::parse(R"({"code":0,"data":{"domain":{"id":)" + domain_id +
                                 R"(,"name":"example.com","ttl":600,"dnspod_ns":[]},)"
                                 R"("info":{"sub_domains":"1","record_total":"1"},)"
                                 R"("records":[{"id":42,"name":"_acme-challenge","value":"v","type":"TXT",)"
                                 R"("line":"默认","updated_on":""}]}})");
  };
  auto ok = ReadRecordList(answer(R"("7")"));
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Id, 42);
  EXPECT_EQ((*ok)[0].Value, "v");
  // A bare integer id in the RecordList domain fails with the shared decode prefix.
  auto bare = ReadRecordList(answer("7"));
  ASSERT_FALSE(bare);
  EXPECT_TRUE(bare.error().message().starts_with("读取响应错误: ")) << bare.error().message();
}

}  // namespace
}  // namespace qcloud
