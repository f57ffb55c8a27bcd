/*
 * Checks the core's read-only tables, its fixed error values, the start-time text and build
 * information, the member order of the JSON views, and the one-click application record's JSON
 * form and parser. Each case-list test uses SCOPED_TRACE so a failure names its case. The parser
 * cases cover unknown and missing keys, wrong types, non-integer or out-of-range numbers and a
 * very deeply nested text.
 */
#include "internal/tlcore/model.h"

#include <gtest/gtest.h>

#include <regex>

#include "codes/codes.h"
#include "internal/tlcore/oneclick.h"

namespace tlcore {
namespace {

// Lookup is exact: lower-case "rsa", the empty name and algorithms that have no kind must all
// miss.
TEST(CoreTablesTest, KeyKindsByAlgorithmName) {
  const struct {
    std::string name;
    const char* kind;  // nullptr: not in the table
  } cases[] = {
      {"RSA", "tl_cert_private_key_rsa"}, {"ECDSA", "tl_cert_private_key_ecc"}, {"SM2", "tl_cert_private_key_sm2"},
      {"ML-DSA", "tl_cert_private_key_pqc"}, {"API_KEY", "tl_api_key"}, {"SSH_KEY", "tl_ssh_key"},
      {"DSA", nullptr}, {"Ed25519", nullptr}, {"rsa", nullptr}, {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = TLKeyTypes().find(c.name);
    if (c.kind == nullptr) {
      EXPECT_EQ(it, TLKeyTypes().end());
    } else {
      ASSERT_NE(it, TLKeyTypes().end());
      EXPECT_EQ(it->second, c.kind);
    }
  }
  // Holding the table at exactly six entries makes any added name show up here, even if no case
  // lists it.
  EXPECT_EQ(TLKeyTypes().size(), 6u);
}

// The vector must hold the seven templates in exactly this order, and the map must agree with it
// for each platform id.
TEST(CoreTablesTest, CloudTemplatesInFormOrder) {
  const struct {
    std::string key, label;
    std::vector<std::string> fields;
  } want[] = {
      {"aliyun", "阿里云", {"AccessKeyId", "AccessKeySecret"}},
      {"qcloud", "腾讯云", {"SecretId", "SecretKey"}},
      {"huaweicloud", "华为云", {"AccessKeyId", "SecretAccessKey"}},
      {"dnscom", "DNS.COM", {"APIKey", "APISecret"}},
      {"dnspod", "DNSPOD", {"ID", "Token"}},
      {"cloudflare", "CLOUDFLARE", {"LoginEmail", "GlobalAPIKey"}},
      {"godaddy", "GoDaddy", {"Key", "Secret"}},
  };
  ASSERT_EQ(CloudAuthKeyTemps().size(), std::size(want));
  ASSERT_EQ(CloudAuthKeyTempMap().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const CloudAuthKey& t = CloudAuthKeyTemps()[i];
    EXPECT_EQ(t.CloudKey, want[i].key);
    EXPECT_EQ(t.CloudLabel, want[i].label);
    EXPECT_EQ(t.KeyFileds, want[i].fields);
    EXPECT_EQ(CloudAuthKeyTempMap().at(want[i].key).CloudLabel, want[i].label);
  }
  // Compares addresses, so the single-template accessor must return a reference into the same
  // vector rather than a separate copy.
  EXPECT_EQ(&AliyunTemp(), &CloudAuthKeyTemps()[0]);
  EXPECT_EQ(GoDaddyTemp().CloudKey, "godaddy");
  // A platform outside the seven is absent from the map.
  EXPECT_FALSE(CloudAuthKeyTempMap().contains("route53"));

  // Labels are message ids: translated where the catalogue has them.
  codes::SetLanguage("en");
  // Under English the label id of aliyun is translated, while the DNSPOD label must come back as
  // the same text.
  EXPECT_EQ(codes::Translate(AliyunTemp().CloudLabel), "Alibaba Cloud");
  EXPECT_EQ(codes::Translate(DNSPodTemp().CloudLabel), "DNSPOD");
  // Switches back to "zh" so that later tests in the process do not run under English.
  codes::SetLanguage("zh");
}

// Each sentinel keeps its exact message and is still found through a wrapping error. It is matched
// only by identity: a fresh error with the same text, or any other sentinel, must not match.
TEST(CoreTablesTest, ErrorValuesAreFixedAndDistinct) {
  const std::pair<const base::Error*, std::string> cases[] = {
      {&ErrPasswordError, "password error"},
      {&ErrNoAvaiableCert, "no avaible cert"},
      {&ErrIISNoPassword, "paltform IIS or JKS need password"},
      {&ErrSM2UnsupportPlatform, "SM2 cert not support export to this paltform"},
      {&ErrUnsupportWildCardDomain, "该产品不支持通配符"},
      {&ErrCannotCompleteOrderStatus, "该状态订单无法完成"},
      {&ErrCertAlreadyExpired, "证书已过期"},
      {&ErrDeleteDefaultAcmeConfig, "默认ACME配置不可删除"},
      {&ErrUnknowKeyType, "未知的私钥类型"},
      {&ErrNoAvailableAcmeAccount, "ACME账号不可用"},
      {&ErrWrongOrderInfo, "订单信息错误"},
      {&ErrNoKeyUsage, "密钥用途不可为空"},
      {&ErrNoEmailForEmailCert, "邮件证书邮箱不可为空"},
      {&ErrNoCommonName, "通用名称不可为空"},
      {&ErrNotStandardCertPolicy, "证书政策ID不规范"},
      {&ErrCertNotFound, "证书不存在"},
      {&ErrKeyNotFound, "私钥不存在"},
      {&ErrCreateAgentSever, "代理服务启动失败"},
      {&ErrTokenCertNotMatch, "Token与证书不匹配"},
      {&ErrTokenInvaild, "无效的Token"},
      {&ErrNoCertScanTask, "未获取到正在处理的扫描任务"},
      {&ErrSetCertCalendarRemind, "设置证书日历到期提醒失败"},
      {&ErrIISNoPrivateKey, "tlcore: not find match private key"},
      {&ErrExistRecoverKey, "tlcore: alreay have recover key"},
      {&ErrRecoverKeyNotSet, "tlcore: recover key not set"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(err->message(), text);
    EXPECT_TRUE(base::Is(base::Error::Wrap("context", *err), *err));
    // The same text is not the same error.
    EXPECT_FALSE(base::Is(base::Error(text), *err));
    // Compares every ordered pair, so the 25 values give 25 × 24 = 600 cross checks.
    for (const auto& [other, other_text] : cases) {
      if (other != err) {
        EXPECT_FALSE(base::Is(*err, *other)) << other_text;
      }
    }
  }
}

TEST(CoreTablesTest, StartAtAndBuildInfo) {
  // StartAt must be the display form of StartTime, for example "2024-01-02 03:04:05".
  EXPECT_TRUE(std::regex_match(StartAt(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << StartAt();
  EXPECT_EQ(base::FormatDisplay(StartTime()), StartAt());
  SetBuildInfo({"v4.0.26", "2024-01-02T03:04:05+0000", "GNU 12"});
  EXPECT_EQ(GetBuildInfo().Version, "v4.0.26");
  // The queue of new applications must be built with kOneClickApplyQueueSize, which is 128.
  EXPECT_EQ(oneClickApplyChan().capacity(), 128u);
}

// ordered_json keeps insertion order, so these dumps check the member order that the to_json
// functions write. An empty LogList must dump its logs as [] and not as null.
TEST(CoreViewsTest, JSONKeysInOrder) {
  nlohmann::ordered_json cfg = Config{.Verson = 5, .UUID = "u", .ShowCertApplyMenu = true,
                                      .RecoverKeyAlreadySet = false, .Theme = "dark"};
  EXPECT_EQ(cfg.dump(),
            R"({"version":5,"uuid":"u","show_cert_apply_menu":true,"recover_key_already_set":false,"theme":"dark"})");
  nlohmann::ordered_json logs = LogList{.Logs = {{3, "a", "2024-01-02 03:04:05"}}, .Count = 9};
  EXPECT_EQ(logs.dump(), R"({"logs":[{"key":3,"info":"a","create_at":"2024-01-02 03:04:05"}],"count":9})");
  nlohmann::ordered_json empty = LogList{};
  EXPECT_EQ(empty.dump(), R"({"logs":[],"count":0})");
}

// A missing AuthData or DNSRecordIDs is dumped as an explicit null. The map comes out with r1
// before r2 because std::map sorts its keys. Parsing the dump must give a record that dumps to the
// same text.
TEST(OneClickApplyInfoTest, StoredJSON) {
  OneClickApplyInfo info{.APIKeyID = 5,
                         .AuthData = model::AuthData{"a1", "dns", {{"_acme", "example.com", "v", ""}}},
                         .DirURL = "https://svc.example",
                         .RetryCount = 0,
                         .DNSRecordIDs = std::nullopt};
  nlohmann::ordered_json j = info;
  EXPECT_EQ(j.dump(),
            R"({"api_key_id":5,"auth_data":{"id":"a1","auth_method":"dns","auth_info":[)"
            R"({"auth_path":"_acme","auth_key":"example.com","auth_value":"v","status":""}]},)"
            R"("dir_url":"https://svc.example","retry_count":0,"dns_record_ids":null})");
  info.AuthData.reset();
  info.DNSRecordIDs = std::map<std::string, std::string>{{"r2", "b.com"}, {"r1", "a.com"}};
  j = info;
  EXPECT_EQ(j.dump(),
            R"({"api_key_id":5,"auth_data":null,"dir_url":"https://svc.example","retry_count":0,)"
            R"("dns_record_ids":{"r1":"a.com","r2":"b.com"}})");
  auto back = ParseOneClickApplyInfo(j.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(nlohmann::ordered_json(*back).dump(), j.dump());
}

// Unknown keys such as "extra" are ignored and missing keys keep zero. The text "null" gives an
// all-zero record, and one key of the wrong type fails the whole parse.
TEST(OneClickApplyInfoTest, ReadingStoredText) {
  const struct {
    std::string text;
    bool ok;
    int64_t api_key_id;
    int64_t retry;
  } cases[] = {
      {R"({"api_key_id":3,"retry_count":2,"extra":[1]})", true, 3, 2},
      {R"({"dir_url":"u"})", true, 0, 0},
      {"null", true, 0, 0},
      {R"({"api_key_id":"3"})", false, 0, 0},
      {R"({"dns_record_ids":{"a":1}})", false, 0, 0},
      {R"({"auth_data":"x"})", false, 0, 0},
      {"[]", false, 0, 0},
      {"", false, 0, 0},
      {"{", false, 0, 0},
      // Numbers that are no integer, or out of range, are refused, not converted.
      {R"({"api_key_id":1e300})", false, 0, 0},
      {R"({"retry_count":2.5})", false, 0, 0},
      {R"({"api_key_id":18446744073709551615})", false, 0, 0},
      {R"({"auth_data":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false, 0, 0},
  };
  // The last case nests 100000 arrays and must be refused by the depth check before the text is
  // parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto info = ParseOneClickApplyInfo(c.text);
    ASSERT_EQ(info.has_value(), c.ok);
    // Only a successful parse has fields left to compare.
    if (!c.ok) continue;
    EXPECT_EQ(info->APIKeyID, c.api_key_id);
    EXPECT_EQ(info->RetryCount, c.retry);
  }
}

}  // namespace
}  // namespace tlcore
