/*
 * Pins the ACS3 canonical request and the Authorization value to fixed expected text, and checks
 * two QCloud record helpers against a few inputs.
 */
#include "pkg/helper/aliyun.h"

#include <gtest/gtest.h>

#include "pkg/helper/cloud_dns.h"
#include "pkg/helper/sign_util.h"

namespace helper {
namespace {

TEST(AliyunSignTest, CanonicalRequestAndAuthorization) {
  const std::string hash = Sha256Hex("");
  const std::map<std::string, std::string> headers = {
      {"host", "alidns.cn-shanghai.aliyuncs.com"}, {"x-acs-action", "AddDomainRecord"},
      {"x-acs-content-sha256", hash},           {"x-acs-date", "2026-12-14T18:00:00Z"},
      {"x-acs-signature-nonce", "n1"},          {"x-acs-version", "2015-01-09"}};
  const std::map<std::string, std::string> query = {
      {"DomainName", "example.com"}, {"RR", "_acme-challenge"}, {"Type", "TXT"}, {"Value", "a b*~"}};
  // The query and headers arrive already sorted from std::map. The value "a b*~" shows the
  // encoding PercentEncode is expected to give: a space becomes %20, "*" becomes %2A, and "~" is
  // kept.
  const std::string canonical = Acs3CanonicalRequest("GET", query, headers, hash);
  EXPECT_EQ(canonical,
            "GET\n/\nDomainName=example.com&RR=_acme-challenge&Type=TXT&Value=a%20b%2A~\n"
            "host:alidns.cn-shanghai.aliyuncs.com\nx-acs-action:AddDomainRecord\nx-acs-content-sha256:" +
                hash +
                "\nx-acs-date:2026-12-14T18:00:00Z\nx-acs-signature-nonce:n1\nx-acs-version:2015-01-09\n\n"
                "host;x-acs-action;x-acs-content-sha256;x-acs-date;x-acs-signature-nonce;x-acs-version\n" +
                hash);
  // The expected Signature depends on every byte of the canonical request, so any change to its
  // layout or to the signing steps makes this check fail.
  EXPECT_EQ(Acs3Authorization("AKID", "secret", canonical, headers),
            "ACS3-HMAC-SHA256 Credential=AKID,SignedHeaders=host;x-acs-action;x-acs-content-sha256;x-acs-date;"
            "x-acs-signature-nonce;x-acs-version,"
            "Signature=beba021983bf998fd8c875372de0a4f9c19b4ae4a6ecb3d44b93393f8accf243");
}

// Only a text made wholly of digits gives a number; a partly numeric or empty text gives 0.
TEST(QCloudRecordIDTest, TextThatIsNotANumberIsZero) {
  EXPECT_EQ(QCloudRecordID("12345"), 12345);
  EXPECT_EQ(QCloudRecordID("abc"), 0);
  EXPECT_EQ(QCloudRecordID("12a"), 0);
  EXPECT_EQ(QCloudRecordID(""), 0);
}

// Whether a record exists is decided by its Id alone.
TEST(QCloudRecordExistTest, ComparesIds) {
  std::vector<qcloud::Record> records(2);
  records[0].Id = 7;
  records[1].Id = 9;
  EXPECT_TRUE(CheckQCloudRecordExist(records, 9));
  EXPECT_FALSE(CheckQCloudRecordExist(records, 8));
}

}  // namespace
}  // namespace helper
