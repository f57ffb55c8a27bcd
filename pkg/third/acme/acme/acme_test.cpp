#include "pkg/third/acme/acme/acme.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

namespace acme {
namespace {

TEST(AcmeRecords, OrderJSONKeepsKeysAndOrder) {
  Order o;
  o.URI = "https://ca/order/1";
  o.FinalizeURL = "https://ca/finalize/1";
  ChallengeDetail d;
  d.Chal = {.Type = "dns-01", .URI = "https://ca/chal/1", .Token = "tok", .Status = "pending",
            .Error = base::Error("acme: boom"), .Validated = base::Time()};
  d.Domain = "shop.example.com";
  d.URI = "https://ca/authz/1";
  d.Path = "_acme-challenge.shop";
  d.Value = "digest";
  o.Challenges.push_back(d);
  const std::string text = nlohmann::ordered_json(o).dump();
  EXPECT_EQ(text,
            R"({"challenges":[{"chal":{"type":"dns-01","uri":"https://ca/chal/1","token":"tok","status":"pending",)"
            R"("validated":"0001-01-01T00:00:00Z"},"domain":"shop.example.com","uri":"https://ca/authz/1",)"
            R"("path":"_acme-challenge.shop","value":"digest"}],"uri":"https://ca/order/1",)"
            R"("finalize_url":"https://ca/finalize/1"})");
  Order back = nlohmann::ordered_json::parse(text).get<Order>();
  ASSERT_EQ(back.Challenges.size(), 1u);
  EXPECT_FALSE(back.Challenges[0].Chal.Error.has_value());
  EXPECT_EQ(back.Challenges[0].Chal.Token, "tok");
  EXPECT_TRUE(back.Challenges[0].Chal.Validated.IsZero());
  EXPECT_EQ(nlohmann::ordered_json(back).dump(), text);
  EXPECT_EQ(nlohmann::ordered_json(Order{}).dump(), "{}");
}

TEST(AcmeRecords, AccountJSONLeavesEmptyOut) {
  Account a;
  a.URI = "https://ca/acct/1";
  a.Contact = {"mailto:a@b.test"};
  a.Status = "valid";
  a.TermsAgreed = true;
  EXPECT_EQ(nlohmann::ordered_json(a).dump(),
            R"({"uri":"https://ca/acct/1","contact":["mailto:a@b.test"],"status":"valid","terms_agreed":true})");
}

TEST(AcmeClient, NewClientChecks) {
  EXPECT_EQ(NewClient("v2", nullptr, "", "", "").error().message(), "acme: Key is Empty");
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  EXPECT_EQ(NewClient("V2", key, "", "", "").error().message(), "acme: Unsupport Version");
  auto c = NewClient("v2", key, "", "", "");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->String(),
            R"({"DirectoryURL":"https://acme-v02.api.letsencrypt.org/directory","AuthzMethod":"dns-01",)"
            R"("AuthPath":"_acme-challenge","Bundle":true,"Expire":31536000000000000})");
}

TEST(AcmeClient, SubDomainSplit) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"shop.example.com", "shop"}, {"a.b.example.co.uk", "a.b"}, {"example.com", ""}, {"com", ""}};
  for (const auto& c : cases) EXPECT_EQ(SubDomain(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace acme
