/*
 * Tests the acme front end without a network. Order and Account records go to JSON and back with
 * exact key order. NewClient is checked for argument errors and its defaults, and SubDomain for
 * name splitting. Accept is run against an in-process CA whose authorization stays pending, on a
 * fake clock, so its wait bound is reached without real sleeping.
 */
#include "pkg/third/acme/acme/acme.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>

#include "pkg/third/acme/acmejws/test_util.h"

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
  // ordered_json keeps members in the order to_json writes them, so the whole text, key order
  // included, can be compared byte for byte.
  const std::string text = nlohmann::ordered_json(o).dump();
  // The expected text has no "error" member even though Chal.Error was set. The zero Validated
  // time is written as year 1 in UTC. The order's own uri and finalize_url follow its challenges.
  EXPECT_EQ(text,
            R"({"challenges":[{"chal":{"type":"dns-01","uri":"https://ca/chal/1","token":"tok","status":"pending",)"
            R"("validated":"0001-01-01T00:00:00Z"},"domain":"shop.example.com","uri":"https://ca/authz/1",)"
            R"("path":"_acme-challenge.shop","value":"digest"}],"uri":"https://ca/order/1",)"
            R"("finalize_url":"https://ca/finalize/1"})");
  // Reading the text back gives no Error and a zero Validated, and dumping that result reproduces
  // the same text.
  Order back = nlohmann::ordered_json::parse(text).get<Order>();
  ASSERT_EQ(back.Challenges.size(), 1u);
  EXPECT_FALSE(back.Challenges[0].Chal.Error.has_value());
  EXPECT_EQ(back.Challenges[0].Chal.Token, "tok");
  EXPECT_TRUE(back.Challenges[0].Chal.Validated.IsZero());
  EXPECT_EQ(nlohmann::ordered_json(back).dump(), text);
  // An Order with every field empty writes no members at all.
  EXPECT_EQ(nlohmann::ordered_json(Order{}).dump(), "{}");
}

TEST(AcmeRecords, AccountJSONLeavesEmptyOut) {
  Account a;
  a.URI = "https://ca/acct/1";
  a.Contact = {"mailto:a@b.test"};
  a.Status = "valid";
  a.TermsAgreed = true;
  // Only the four fields set here appear, in this order.
  EXPECT_EQ(nlohmann::ordered_json(a).dump(),
            R"({"uri":"https://ca/acct/1","contact":["mailto:a@b.test"],"status":"valid","terms_agreed":true})");
}

TEST(AcmeClient, NewClientChecks) {
  // A null key is rejected before the version or any other argument is looked at.
  EXPECT_EQ(NewClient("v2", nullptr, "", "", "").error().message(), "acme: Key is Empty");
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  // The version must match exactly: "V2" fails where "v2" succeeds.
  EXPECT_EQ(NewClient("V2", key, "", "", "").error().message(), "acme: Unsupport Version");
  // Empty directory URL, method and path take the defaults that String() shows below.
  auto c = NewClient("v2", key, "", "", "");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->String(),
            R"({"DirectoryURL":"https://acme-v02.api.letsencrypt.org/directory","AuthzMethod":"dns-01",)"
            R"("AuthPath":"_acme-challenge","Bundle":true,"Expire":31536000000000000})");
}

// Each case gives the labels left of the registered name. The co.uk case keeps "example.co.uk"
// whole, and a name with no further labels gives "".
TEST(AcmeClient, SubDomainSplit) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"shop.example.com", "shop"}, {"a.b.example.co.uk", "a.b"}, {"example.com", ""}, {"com", ""}};
  for (const auto& c : cases) EXPECT_EQ(SubDomain(c.in), c.want) << c.in;
}

// Time passes only when the client sleeps, from the present.
struct FakeClock : acmejws::testing::FakeClock {
  // The fake starts at the real present rather than at the zero time.
  FakeClock() { now = std::chrono::system_clock::now(); }
};

// A CA whose authorization never leaves "pending": the answering step of a
// completion ends at the client's wait bound with an error, not hanging.
TEST(AcmeClient, AcceptEndsAtTheWaitBound) {
  // Counts authorization polls, so the test can see that Accept polled more than once before
  // giving up.
  int authz_reads = 0;
  auto server = [&](const httpclient::Request& req) -> base::Result<httpclient::Response> {
    httpclient::Response r;
    r.status = 200;
    r.url = req.url;
    // The Replay-Nonce value changes with the poll count and with the last two characters of the
    // URL.
    r.headers = {{"Replay-Nonce", "n" + std::to_string(authz_reads) + req.url.substr(req.url.size() - 2)},
                 {"Content-Type", "application/json"}};
    // The route is the method plus the path after the fixed host, for example "POST /authz/1".
    const std::string route = req.method + " " + req.url.substr(std::string_view("https://ca.test").size());
    if (route == "GET /dir") {
      r.body = R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/new-acct",)"
               R"("newOrder":"https://ca.test/new-order"})";
    } else if (route == "HEAD /nonce") {
    } else if (route == "POST /new-acct") {
      r.body = R"({"status":"valid"})";
      r.headers.emplace_back("Location", "https://ca.test/acct/1");
    } else if (route == "POST /chal/1") {
      r.body = R"({"type":"dns-01","url":"https://ca.test/chal/1","token":"t","status":"processing"})";
    } else if (route == "POST /authz/1") {
      ++authz_reads;
      r.body = R"({"status":"pending","identifier":{"type":"dns","value":"example.com"},)"
               R"("challenges":[{"type":"dns-01","url":"https://ca.test/chal/1","token":"t","status":"processing"}]})";
    } else {
      // Any other route gets a 404 with a problem document.
      r.status = 404;
      r.body = R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no route"})";
    }
    return r;
  };
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto clock = std::make_shared<FakeClock>();
  const auto start = clock->now;
  // The in-process server, the fake clock and a two-minute wait bound are passed as options.
  auto client = NewClient("v2", key, "https://ca.test/dir", "dns-01", "_acme-challenge",
                          {.HTTPClient = server, .V2Clock = clock, .WaitTimeout = std::chrono::minutes(2)});
  ASSERT_TRUE(client);
  Order order;
  // The order is built by hand, pointing only at routes the server answers.
  ChallengeDetail d;
  d.Chal = {.Type = "dns-01", .URI = "https://ca.test/chal/1", .Token = "t", .Status = "pending",
            .Error = std::nullopt, .Validated = base::Time()};
  d.URI = "https://ca.test/authz/1";
  order.Challenges.push_back(d);
  auto accepted = (*client)->Accept(base::Context(), order);
  ASSERT_FALSE(accepted);
  // Accept must stop with the deadline error after several polls, and the fake time it used must
  // stay within the bound plus 11 seconds.
  EXPECT_TRUE(base::Is(accepted.error(), httpclient::ErrDeadlineExceeded)) << accepted.error().message();
  EXPECT_GT(authz_reads, 1);
  EXPECT_LE(clock->now - start, std::chrono::minutes(2) + std::chrono::seconds(11));
}

}  // namespace
}  // namespace acme
