/*
 * Checks the provider factory on known and unknown ids and missing credentials, the dnscom query
 * signing against exact strings, and the GoDaddy record-set helpers through merge, removal, JSON
 * output and parsing.
 */
#include "pkg/third/dnsprovider/provider.h"

#include <gtest/gtest.h>

#include "pkg/third/dnsprovider/dnscom/dnscom.h"
#include "pkg/third/dnsprovider/godaddy/godaddy.h"

namespace dnsprovider {
namespace {

// An empty error marks a case that must build; otherwise the factory must fail with exactly that
// message.
TEST(ProviderFactoryTest, KnownIdsAndConstructionFailures) {
  struct Case {
    std::string id;
    Credentials creds;
    std::string error;  // empty: made
  };
  const std::vector<Case> cases = {
      {"route53", {}, "unrecognized DNS provider: route53"},
      {"aliyun", {}, "unrecognized DNS provider: aliyun"},
      {"cloudflare", {{"LoginEmail", "a@b"}}, "invalid credentials: key & email must not be empty"},
      {"cloudflare", {{"LoginEmail", "a@b"}, {"GlobalAPIKey", "k"}}, ""},
      // Empty fields give the login token ",", which the service refuses.
      {"dnspod", {}, ""},
      {"dnscom", {{"APIKey", "k"}}, "dnscom: APIKey information are missing"},
      {"dnscom", {{"APIKey", "k"}, {"APISecret", "s"}}, ""},
      {"godaddy", {{"Secret", "s"}}, "godaddy: credentials missing"},
      {"godaddy", {{"Key", "k"}, {"Secret", "s"}}, ""},
  };
  for (const Case& c : cases) {
    auto p = NewDNSChallengeProviderByName(c.id, c.creds);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.id << ": " << p.error().message();
    } else {
      // ASSERT ends the test on an unexpected success, before error() would be read from a value.
      ASSERT_FALSE(p) << c.id;
      EXPECT_EQ(p.error().message(), c.error);
    }
  }
}

TEST(DNScomSignTest, SortedFormAndMD5) {
  // md5("apiKey=k&domainID=example.com&timestamp=1700000000" + "s3cret")
  EXPECT_EQ(dnscom::SignedQuery({{"domainID", "example.com"}}, "k", "s3cret", 1700000000),
            "apiKey=k&domainID=example.com&hash=20f22c66c67fc3e52613f2f90e61d34a&timestamp=1700000000");
  // Byte order puts "TTL" before the lower-case keys; blanks are form-encoded.
  std::string q = dnscom::SignedQuery({{"value", "a b"}, {"TTL", "300"}, {"mx", ""}}, "k", "s", 1);
  // Keys sort by byte value and "T" comes before "a", so TTL leads; everything from the hash on is
  // cut off because the hash depends on the whole query.
  EXPECT_EQ(q.substr(0, q.find("&hash=")), "TTL=300&apiKey=k");
  // An empty value still appears as "mx=", and a blank becomes "+".
  EXPECT_NE(q.find("&mx=&timestamp=1&value=a+b"), std::string::npos) << q;
}

TEST(GoDaddyRecordsTest, MergedSetKeepsOthersAndRemovalTakesOursOnly) {
  using godaddy::DNSRecord;
  const DNSRecord ours{"TXT", "_acme-challenge", "new", 0, 600};
  const DNSRecord other{"TXT", "_acme-challenge", "other", 0, 3600};
  struct Case {
    std::vector<DNSRecord> existing, merged;
  };
  // Existing sets: none, one other value, and one already holding ours, which must not appear
  // twice and moves to the end.
  const std::vector<Case> cases = {
      {{}, {ours}},
      {{other}, {other, ours}},
      {{ours, other}, {other, ours}},  // no duplicate of our value
  };
  for (const Case& c : cases) EXPECT_EQ(godaddy::MergeRecord(c.existing, ours), c.merged);
  // Removal keeps other values and changes nothing when ours is absent.
  EXPECT_EQ(godaddy::WithoutValue({other, ours}, "new"), std::vector<DNSRecord>{other});
  EXPECT_EQ(godaddy::WithoutValue({other}, "new"), std::vector<DNSRecord>{other});
  // Output keys run type, name, data, ttl, and priority 0 is left out.
  EXPECT_EQ(godaddy::RecordsJSON({other, ours}),
            R"([{"type":"TXT","name":"_acme-challenge","data":"other","ttl":3600},)"
            R"({"type":"TXT","name":"_acme-challenge","data":"new","ttl":600}])");
  // Input keys in another order, with priority 0 present, parse to the same record.
  auto parsed = godaddy::ParseRecords(R"([{"data":"x","name":"n","ttl":600,"type":"TXT","priority":0}])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<DNSRecord>{{"TXT", "n", "x", 0, 600}}));
  // A JSON object where a list is expected is refused.
  EXPECT_FALSE(godaddy::ParseRecords("{}"));
}

}  // namespace
}  // namespace dnsprovider
