// The client's rules against a scripted server (an injected transport) and
// an injected clock: request forms, retry and wait rules, chain limits.
#include "pkg/third/acme/acmev1/acme.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/third/acme/acmejws/test_util.h"

namespace acmev1 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using SysTime = std::chrono::system_clock::time_point;

using acmejws::testing::kT0;
using acmejws::testing::Unbase64URL;

// A draw of 4 ms: back-offs carry 5 ms of jitter.
struct FakeClock : acmejws::testing::FakeClock {
  // The jitter is 1 ms plus the clock's draw, so every back-off in these tests carries exactly 5
  // ms on top.
  FakeClock() { jitter = 4ms; }
};

// A scripted server at https://ca.test whose nonces are "n1", "n2", ...
class Scripted : public acmejws::testing::ScriptedCA {
 public:
  Scripted() : ScriptedCA("n", R"({"type":"urn:acme:error:malformed","detail":"no route"})", true) {
    // The directory names all four resource URLs and the three meta fields that Discover reads.
    On("GET /dir", 200,
       R"({"new-reg":"https://ca.test/new-reg","new-authz":"https://ca.test/new-authz",
           "new-cert":"https://ca.test/new-cert","revoke-cert":"https://ca.test/revoke",
           "meta":{"terms-of-service":"https://ca.test/tos","website":"https://ca.test","caa-identities":["ca.test"]}})");
  }
};

class AcmeV1Test : public ::testing::Test {
 protected:
  // The transport is routed to server_, and the fake clock records the waits in sleeps instead of
  // sleeping, so retry timing can be checked exactly.
  void SetUp() override {
    client_.Key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    client_.DirectoryURL = "https://ca.test/dir";
    client_.HTTPClient = [this](const httpclient::Request& r) { return server_(r); };
    client_.Clock = clock_;
  }
  Scripted server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  Client client_;
  base::Context ctx_;
};

// Worked values. n=0 is taken as 1: 2^0 s + 5 ms = 1005 ms. n=2 with 1000 ms of jitter gives 2 s +
// 1 s = 3 s. n=5 would be 16 s, held to 10 s. A Retry-After of "30" gives 30 s + 5 ms with no cap.
// "-1" gives -995 ms, which ends the retries. An unreadable "soon" counts as 0, leaving only the
// jitter. The HTTP-dates lie 10 s after kT0 and one day before it.
TEST(AcmeV1RulesTest, DefaultBackoffAndRetryAfter) {
  const auto resp = [](std::optional<std::string> retry_after) {
    httpclient::Response r;
    if (retry_after) r.headers = {{"Retry-After", *retry_after}};
    return r;
  };
  struct Case {
    int n;
    std::optional<std::string> retry_after;
    std::chrono::milliseconds jitter, want;
  } cases[] = {
      {0, {}, 5ms, 1005ms},  {1, {}, 5ms, 1005ms},     {2, {}, 1000ms, 3s},      {3, {}, 5ms, 4005ms},
      {4, {}, 5ms, 8005ms},  {5, {}, 5ms, 10s},        {99, {}, 5ms, 10s},       {1, "30", 5ms, 30005ms},
      {9, "120", 1ms, 120001ms}, {1, "-1", 5ms, -995ms}, {1, "0", 0ms, 0ms},     {1, "soon", 5ms, 5ms},
      {1, "Sun, 01 Mar 2026 00:00:10 GMT", 5ms, 10005ms}, {1, "Sat, 28 Feb 2026 00:00:00 GMT", 5ms, -86399995ms},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.n) + " " + tc.retry_after.value_or("-"));
    EXPECT_EQ(defaultBackoff(tc.n, resp(tc.retry_after), kT0, tc.jitter), tc.want);
  }
  // Both obsolete HTTP-date forms are accepted, the RFC 850 one and the asctime one, as well as a
  // leading '+'.
  EXPECT_EQ(retryAfter("+7", kT0), 7s);
  EXPECT_EQ(retryAfter("", kT0), 0s);
  EXPECT_EQ(retryAfter("Sunday, 01-Mar-26 00:01:00 GMT", kT0), 60s);
  EXPECT_EQ(retryAfter("Sun Mar  1 00:00:02 2026", kT0), 2s);
  // Sign, digits and range are checked before any arithmetic.
  for (const char* value : {"+-99999999999", "-+5", "--5", "+", "1.5", " 5", "99999999999999999999999"}) {
    EXPECT_EQ(retryAfter(value, kT0), 0s) << value;
  }
  // Over-long digit strings that pass the checks are held to kMaxRetryAfter with their sign kept.
  EXPECT_EQ(retryAfter("99999999999", kT0), acmejws::kMaxRetryAfter);
  EXPECT_EQ(retryAfter("-99999999999", kT0), -acmejws::kMaxRetryAfter);
  // A Retry-After that is present but reads as 0 still takes the Retry-After branch: 0 + 5 ms, not
  // the exponential 1005 ms.
  EXPECT_EQ(defaultBackoff(1, resp("+-99999999999"), kT0, 5ms), 5ms);
  for (int i = 0; i < 200; ++i) {
    const auto j = jitter(*SystemClock());
    ASSERT_GE(j, 1ms);
    ASSERT_LE(j, 1000ms);
  }
  // A random source that fails yields zero jitter rather than an error.
  acmejws::testing::FakeClock failed;
  failed.jitter = std::nullopt;
  EXPECT_EQ(jitter(failed), 0ms);
}

// The header name matches in any case. Spaces around the target and around ';' are allowed, and
// rel may be quoted or bare. By the expectation, only the first target of the comma-separated line
// counts (b, not c). "upper" never matches "up".
TEST(AcmeV1RulesTest, LinksProblemsAndBadNonce) {
  Header h = {{"Link", "<https://ca.test/a>;rel=\"up\""},
              {"link", " <https://ca.test/tos> ; rel=\"terms-of-service\""},
              {"Link", "<https://ca.test/b>; rel=up, <https://ca.test/c>;rel=\"up\""},
              {"Link", "<https://ca.test/d>;rel=\"upper\""}};
  EXPECT_EQ(linkHeader(h, "up"),
            (std::vector<std::string>{"https://ca.test/a", "https://ca.test/b"}));
  EXPECT_EQ(linkHeader(h, "terms-of-service"), std::vector<std::string>{"https://ca.test/tos"});
  EXPECT_TRUE(linkHeader(h, "next").empty());

  // Member names of the problem match in any case, and "Status" overrides the HTTP status (403,
  // not 400). A body that is not JSON becomes the detail. An empty body takes the status line's
  // text. The response headers are kept with the problem.
  struct Case {
    long status;
    std::string body, text;
    bool bad_nonce;
  } cases[] = {
      {400, R"({"type":"urn:acme:error:badNonce","detail":"stale"})", "400 urn:acme:error:badNonce: stale", true},
      {400, R"({"type":"URN:IETF:PARAMS:ACME:ERROR:BADNONCE","detail":"x"})",
       "400 URN:IETF:PARAMS:ACME:ERROR:BADNONCE: x", true},
      {400, R"({"TYPE":"urn:ietf:params:acme:error:badNonce","Status":403,"Detail":"d"})",
       "403 urn:ietf:params:acme:error:badNonce: d", true},
      {400, R"({"type":"urn:acme:error:badnonces","detail":"x"})", "400 urn:acme:error:badnonces: x", false},
      {502, "<html>gateway</html>", "502 : <html>gateway</html>", false},
      {503, "", "503 : 503 Service Unavailable", false},
  };
  // The suffix ":badnonce" is matched in any case; "badnonces" is not matched.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    httpclient::Response r;
    r.status = tc.status;
    r.body = tc.body;
    r.headers = {{"Retry-After", "3"}};
    const Error e = Client::responseError(r);
    EXPECT_EQ(ToError(e).message(), tc.text);
    EXPECT_EQ(Client::isBadNonce(e), tc.bad_nonce);
    EXPECT_EQ(e.Header.size(), 1u);
  }
}

// The header members come in the fixed order alg, jwk, nonce. A quote inside the nonce must
// survive JSON escaping. The RSA key's public exponent appears as the JWK "e" member.
TEST(AcmeV1RulesTest, JWSHeaderAndKeys) {
  std::shared_ptr<EVP_PKEY> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  auto body = Client::jwsEncodeJSON(R"({"resource":"new-reg"})", rsa.get(), "nonce\"1");
  ASSERT_TRUE(body.has_value()) << body.error().message();
  json j = json::parse(*body);
  json header = json::parse(Unbase64URL(j["protected"].get<std::string>()));
  std::vector<std::string> keys;
  for (auto it = header.begin(); it != header.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"alg", "jwk", "nonce"}));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["nonce"], "nonce\"1");
  EXPECT_EQ(header["jwk"]["e"], "AQAB");
  EXPECT_EQ(Unbase64URL(j["payload"].get<std::string>()), R"({"resource":"new-reg"})");

  // P-224 has a JWK but no signing algorithm; Ed25519 not even a JWK.
  std::shared_ptr<EVP_PKEY> p224(EVP_EC_gen("P-224"), EVP_PKEY_free);
  std::shared_ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  EXPECT_TRUE(base::Is(Client::jwsEncodeJSON("{}", p224.get(), "n").error(), ErrUnsupportedKey));
  EXPECT_TRUE(base::Is(Client::jwsEncodeJSON("{}", ed.get(), "n").error(), ErrUnsupportedKey));
  // The DNS-01 and HTTP-01 answers need only the JWK thumbprint, so a P-224 key that cannot sign
  // still produces them.
  Client c;
  c.Key = p224;
  EXPECT_TRUE(c.DNS01ChallengeRecord("tok").has_value());
  EXPECT_EQ(c.HTTP01ChallengePath("tok"), "/.well-known/acme-challenge/tok");
  EXPECT_EQ(c.HTTP01ChallengeResponse("tok").value(), "tok." + acmejws::JWKThumbprint(p224.get()).value());
}

// Nonces come from a HEAD of the very URL about to be POSTed. A 404 that carries a nonce is still
// accepted. A success without a nonce is an error, and a 503 problem is returned as the problem's
// text.
TEST_F(AcmeV1Test, NonceFetchIsAHeadOfThePostURL) {
  struct Case {
    long status;
    std::string nonce, body, want;  // want: the nonce, or the error text
  } cases[] = {
      {404, "fresh", "", "fresh"},
      {204, "", "", "acme: nonce not found"},
      {503, "", R"({"type":"urn:acme:error:serverInternal","detail":"down"})",
       "503 urn:acme:error:serverInternal: down"},
  };
  for (const auto& tc : cases) {
    server_.On("HEAD /new-authz", tc.status, tc.body, {{"Replay-Nonce", tc.nonce}});
    auto n = client_.popNonce(ctx_, "https://ca.test/new-authz");
    EXPECT_EQ(n ? *n : n.error().message(), tc.want);
  }
  EXPECT_EQ(client_.nonceCount(), 0u);  // a fetched nonce is used, not pooled
}

// Answers a server might send that are not what the protocol says: each is a
// clear error (never an exception, never undefined behaviour).
TEST_F(AcmeV1Test, UnexpectedAnswersFailCleanly) {
  // 100,000 nested braces check that the parser's depth limit of 32 reports an error.
  const std::string deep = std::string(100000, '{') + std::string(100000, '}');
  struct Case {
    std::string name;
    std::string route;
    long status;
    std::string body;
    Header headers;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"nonce that is not base64url", "HEAD /new-authz", 200, "", {{"Replay-Nonce", "n\xff"}},
       "acme: the server's Replay-Nonce is not base64url"},
      {"Location that is not text", "POST /new-authz", 201, R"({"status":"pending"})", {{"Location", "/authz/\xff"}},
       "acme: invalid response: Location header is not valid UTF-8"},
      {"member of another type", "POST /new-authz", 201, R"({"status":["pending"]})", {},
       "acme: invalid response: json: member \"status\" is an array, not a string"},
      {"combination index beyond int", "POST /new-authz", 201, R"({"status":"pending","combinations":[[4294967296]]})",
       {}, "acme: invalid response: json: member \"combinations\" holds an index out of range"},
      {"combination index that is no integer", "POST /new-authz", 201, R"({"status":"pending","combinations":[[1e300]]})",
       {}, "acme: invalid response: json: member \"combinations\" is not an integer within range"},
      {"challenge error status of another type", "POST /new-authz", 201,
       R"({"status":"pending","challenges":[{"error":{"status":"500"}}]})", {},
       "acme: invalid response: json: member \"status\" is a string, not an integer"},
      {"nesting 100,000 levels deep", "POST /new-authz", 201, deep, {},
       "acme: invalid response: json: nested deeper than 32 levels"},
      {"problem that is not UTF-8", "POST /new-authz", 403, "no \xff", {}, "403 : no \xef\xbf\xbd"},
  };
  // A client of its own for each case, with a directory of its own.
  auto fresh = [this] {
    // Each case gets a new client, so no cached directory or pooled nonce from an earlier case
    // lets a request skip the route under test.
    auto c = std::make_unique<Client>();
    c->Key = client_.Key;
    c->DirectoryURL = "https://ca.test/dir";
    c->HTTPClient = [this](const httpclient::Request& r) { return server_(r); };
    c->Clock = clock_;
    return c;
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_ = Scripted();
    server_.On(tc.route, tc.status, tc.body, tc.headers);
    // The directory answer carries the same bad nonce, so it cannot pool a good nonce that would
    // make the HEAD unnecessary.
    if (tc.route.starts_with("HEAD")) {
      server_.On("GET /dir", 200, R"({"new-authz":"https://ca.test/new-authz"})", tc.headers);
    }
    auto a = fresh()->Authorize(ctx_, "a.test");
    ASSERT_FALSE(a.has_value());
    EXPECT_TRUE(a.error().message().starts_with(tc.error)) << a.error().message();
  }

  // Registration: the URLs of the Location and Link headers are kept in the
  // account record, so they must be text.
  server_ = Scripted();
  // First a Location that is not UTF-8. Then a good Location paired with a "next" Link that is not
  // UTF-8. Both must be rejected before they reach the account record.
  for (const Header& headers : {Header{{"Location", "/reg/\xff"}},
                                Header{{"Location", "/reg/1"}, {"Link", "<https://ca.test/t\xff>;rel=\"next\""}}}) {
    server_.On("POST /new-reg", 201, "{}", headers);
    auto reg = fresh()->Register(ctx_, Account{}, AcceptTOS);
    ASSERT_FALSE(reg.has_value());
    EXPECT_TRUE(reg.error().message().starts_with("acme: invalid response: ")) << reg.error().message();
  }
}

// The server's terms equal the agreed ones, so the prompt is never asked. The payload lists
// resource, contact and agreement in that order. The protected header has just alg, jwk and nonce.
TEST_F(AcmeV1Test, RegisterAgreesToNewTermsOnly) {
  const Header links = {{"Location", "/reg/1"},
                        {"Link", "<https://ca.test/tos>;rel=\"terms-of-service\""},
                        {"Link", "<https://ca.test/new-authz>;rel=\"next\""}};
  server_.On("POST /new-reg", 201, R"({"contact":["mailto:a@tl.test"],"agreement":"https://ca.test/tos"})", links);
  Account in;
  in.Contact = {"mailto:a@tl.test"};
  in.AgreedTerms = "https://ca.test/tos";
  int asked = 0;
  auto a = client_.Register(ctx_, in, [&](const std::string&) { return ++asked, true; });
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(a->URI, "/reg/1");  // unresolved, as given
  EXPECT_EQ(a->Authz, "https://ca.test/new-authz");
  EXPECT_EQ(server_.seen.back().payload,
            R"({"resource":"new-reg","contact":["mailto:a@tl.test"],"agreement":"https://ca.test/tos"})");
  EXPECT_EQ(server_.seen.back().header.size(), 3u);

  // New terms: a "no" keeps the registration as it is, a "yes" updates it.
  server_.On("POST /new-reg", 201, R"({})", links);
  // Neither an agreement nor a yes: no update POST follows and AgreedTerms stays empty.
  auto kept = client_.Register(ctx_, Account{}, [](const std::string&) { return false; });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->AgreedTerms, "");
  EXPECT_EQ(server_.seen.back().payload, R"({"resource":"new-reg"})");
  // The "yes" path POSTs to the Location URL with resource "reg" and the new agreement.
  server_.On("POST /reg/1", 202, R"({"agreement":"https://ca.test/tos"})");
  // The registration URL is used as given; here the script answers its absolute form.
  server_.On("POST /new-reg", 201, R"({})",
             {{"Location", "https://ca.test/reg/1"}, {"Link", "<https://ca.test/tos>;rel=\"terms-of-service\""}});
  auto agreed = client_.Register(ctx_, Account{}, AcceptTOS);
  ASSERT_TRUE(agreed.has_value()) << agreed.error().message();
  EXPECT_EQ(agreed->AgreedTerms, "https://ca.test/tos");
  EXPECT_EQ(agreed->URI, "https://ca.test/reg/1");
  EXPECT_EQ(server_.seen.back().payload, R"({"resource":"reg","agreement":"https://ca.test/tos"})");
}

// Each case's first answer is followed by a 201. Retried statuses cost a second POST and one
// back-off sleep, while other 4xx end after a single POST.
TEST_F(AcmeV1Test, PostRetryRules) {
  struct Case {
    std::string name;
    long status;
    std::string type;
    int posts;  // POSTs made before success or failure
    bool ok;
  } cases[] = {
      {"unwanted 200 is repeated", 200, "", 2, true},
      {"503 is repeated", 503, "urn:acme:error:serverInternal", 2, true},
      {"429 is repeated", 429, "urn:acme:error:rateLimited", 2, true},
      {"badNonce is repeated", 400, "urn:acme:error:badNonce", 2, true},
      {"400 is returned", 400, "urn:acme:error:malformed", 1, false},
      {"403 is returned", 403, "urn:acme:error:unauthorized", 1, false},
      {"404 is returned", 404, "urn:acme:error:malformed", 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.seen.clear();
    clock_->sleeps.clear();
    server_.On("POST /new-authz", tc.status, R"({"type":")" + tc.type + R"(","detail":"d"})");
    server_.Then("POST /new-authz", 201, R"({"status":"pending","identifier":{"type":"dns","value":"a.test"}})",
                 {{"Location", "https://ca.test/authz/1"}});
    auto a = client_.Authorize(ctx_, "a.test");
    EXPECT_EQ(a.has_value(), tc.ok) << (a ? "" : a.error().message());
    EXPECT_EQ(server_.Count("POST", "/new-authz"), tc.posts);
    EXPECT_EQ(clock_->sleeps.size(), static_cast<size_t>(tc.posts - 1));
    if (a) {
      EXPECT_EQ(a->URI, "https://ca.test/authz/1");
      EXPECT_EQ(server_.seen.back().payload,
                R"({"resource":"new-authz","identifier":{"type":"dns","value":"a.test"}})");
    }
  }
  // A new authorization must come back "pending". Any other status is an error, and a status that
  // is not a string is a malformed response.
  server_.On("POST /new-authz", 201, R"({"status":"invalid"})");
  EXPECT_EQ(client_.Authorize(ctx_, "a.test").error().message(), "acme: unexpected status: invalid");
  server_.On("POST /new-authz", 201, R"({"status":5})");
  EXPECT_TRUE(client_.Authorize(ctx_, "a.test").error().message().starts_with("acme: invalid response: "));

  // A cancellation during a retry wait ends with the server's last problem.
  auto [ctx, cancel] = base::Context::WithCancel();
  // The cancel fires inside the first back-off wait. The retry loop then reports the 503 problem,
  // not the context's cancellation.
  clock_->on_sleep = cancel;
  server_.On("POST /new-authz", 503, R"({"type":"urn:acme:error:serverInternal","detail":"busy"})");
  auto busy = client_.Authorize(ctx, "a.test");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "503 urn:acme:error:serverInternal: busy");

  // A back-off function that says stop ends the retries at once.
  clock_->on_sleep = nullptr;
  int calls = 0;
  // A back-off of zero ends the retries without sleeping, after exactly one call for retry number
  // 1.
  client_.RetryBackoff = [&](int n, const httpclient::Request& req, const httpclient::Response& resp) {
    ++calls;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(req.url, "https://ca.test/new-authz");
    EXPECT_EQ(resp.status, 503);
    return std::chrono::nanoseconds(0);
  };
  EXPECT_EQ(client_.Authorize(ctx_, "a.test").error().message(), "503 urn:acme:error:serverInternal: busy");
  EXPECT_EQ(calls, 1);
}

TEST_F(AcmeV1Test, WaitAuthorizationPolls) {
  server_.On("GET /authz/1", 202, R"({"status":"pending"})");
  server_.Then("GET /authz/1", 200, R"({"status":"processing"})", {{"Retry-After", "4"}});
  server_.Then("GET /authz/1", 202, R"({"status":"pending"})");
  server_.Then("GET /authz/1", 200, "not json");
  server_.Then("GET /authz/1", 500, "");
  server_.Then("GET /authz/1", 200, R"({"status":"valid","identifier":{"type":"dns","value":"a.test"},
      "challenges":[{"type":"dns-01","uri":"https://ca.test/c/1","token":"t"}]})");
  // Poll waits: "pending" waits 1 s, and Retry-After sets the next wait (4 s). A body that is not
  // JSON also waits 1 s. The 500 is retried inside the GET with its own back-off, 2^0 s + 5 ms =
  // 1005 ms.
  auto a = client_.WaitAuthorization(ctx_, "https://ca.test/authz/1");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->URI, "https://ca.test/authz/1");
  EXPECT_EQ(a->Challenges[0].Status, "pending");  // no status reads as pending
  // 1 s on pending, the server's 4 s, 1 s, 1 s on an unreadable reply, then the GET's own back-off.
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{1s, 4s, 1s, 1s, 1005ms}));

  // A revoked or deactivated authorization never becomes valid: the wait ends.
  clock_->sleeps.clear();
  // These statuses end the wait at once with an AuthorizationError holding the status, and nothing
  // is slept.
  for (const std::string status : {"revoked", "deactivated"}) {
    server_.On("GET /authz/4", 200, R"({"status":")" + status + R"(","identifier":{"type":"dns","value":"a.test"}})");
    auto ended = client_.WaitAuthorization(ctx_, "https://ca.test/authz/4");
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message(), "acme: authorization error for a.test: authorization is " + status);
    ASSERT_NE(AsAuthorizationError(ended.error()), nullptr);
    EXPECT_EQ(AsAuthorizationError(ended.error())->Status, status);
  }
  EXPECT_TRUE(clock_->sleeps.empty());

  // A cancellation during the wait ends with the context's error.
  auto [ctx, cancel] = base::Context::WithCancel();
  // Unlike the retry loops, the poll wait returns the context's error when it is cancelled.
  clock_->on_sleep = cancel;
  server_.On("GET /authz/2", 200, R"({"status":"pending"})");
  auto cancelled = client_.WaitAuthorization(ctx, "https://ca.test/authz/2");
  EXPECT_TRUE(base::Is(cancelled.error(), httpclient::ErrCanceled));

  // A 4xx of the poll is returned as it is.
  clock_->on_sleep = nullptr;
  // A 4xx from the poll is neither retried nor waited on.
  server_.On("GET /authz/3", 404, R"({"type":"urn:acme:error:malformed","detail":"gone"})");
  EXPECT_EQ(client_.WaitAuthorization(ctx_, "https://ca.test/authz/3").error().message(),
            "404 urn:acme:error:malformed: gone");
}

// A declared length of 0 makes the client GET the Location URL. The "up" links are then followed:
// leaf, I1, I2. The new-cert POST is fourth from the end, before the three GETs, and carries the
// CSR in unpadded base64url.
TEST_F(AcmeV1Test, CertificatesAndChains) {
  const auto up = [](const std::string& to) { return Header{{"Link", "<https://ca.test/" + to + ">;rel=\"up\""}}; };
  // Declared length 0: fetched from the Location URL.
  server_.On("POST /new-cert", 201, "", {{"Location", "https://ca.test/cert/1"}, {"Content-Length", "0"}});
  server_.On("GET /cert/1", 200, "LEAF", up("i1"));
  server_.On("GET /i1", 200, "I1", up("i2"));
  server_.On("GET /i2", 200, "I2");
  std::string url;
  auto chain = client_.CreateCert(ctx_, "CSR", 24h, true, &url);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(*chain, (std::vector<std::string>{"LEAF", "I1", "I2"}));
  EXPECT_EQ(url, "https://ca.test/cert/1");
  EXPECT_EQ(server_.Count("GET", "/cert/1"), 1);
  EXPECT_EQ(server_.seen[server_.seen.size() - 4].payload, R"({"resource":"new-cert","csr":"Q1NS"})");

  // A body: read from it, the URL still returned; without bundle, the leaf alone.
  server_.On("POST /new-cert", 201, "BODY", {{"Location", "https://ca.test/cert/2"}});
  chain = client_.CreateCert(ctx_, "CSR", 24h, false, &url);
  EXPECT_EQ(*chain, std::vector<std::string>{"BODY"});
  EXPECT_EQ(url, "https://ca.test/cert/2");

  // The limits of the chain.
  server_.On("POST /new-cert", 201, "BODY", {{"Location", "https://ca.test/cert/3"}});
  EXPECT_EQ(client_.CreateCert(ctx_, "CSR", 24h, true, &url).error().message(), "acme: rel=up link not found");
  EXPECT_EQ(url, "https://ca.test/cert/3");
  // Six "up" links exceed kMaxChainLinks (5), whether on the leaf ("link is too large") or on an
  // issuer ("chain is too large").
  Header six;
  for (int i = 0; i < 6; ++i) six.push_back(up("i2")[0]);
  server_.On("GET /cert/6", 200, "LEAF", six);
  EXPECT_EQ(client_.FetchCert(ctx_, "https://ca.test/cert/6", true).error().message(), "acme: rel=up link is too large");
  server_.On("GET /many", 200, "M", six);
  server_.On("GET /cert/7", 200, "LEAF", up("many"));
  EXPECT_EQ(client_.FetchCert(ctx_, "https://ca.test/cert/7", true).error().message(),
            "acme: certificate chain is too large");
  // Five issuer levels are fetched; a sixth is too deep.
  for (int i = 1; i <= 6; ++i) server_.On("GET /l" + std::to_string(i), 200, "L" + std::to_string(i), up("l" + std::to_string(i + 1)));
  server_.On("GET /l5", 200, "L5");
  server_.On("GET /cert/8", 200, "LEAF", up("l1"));
  auto deep = client_.FetchCert(ctx_, "https://ca.test/cert/8", true);
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  EXPECT_EQ(deep->size(), 6u);
  server_.On("GET /l5", 200, "L5", up("l6"));
  server_.On("GET /l6", 200, "L6");
  EXPECT_EQ(client_.FetchCert(ctx_, "https://ca.test/cert/8", true).error().message(),
            "acme: certificate chain is too deep");

  // Revocation always sends the reason.
  server_.On("POST /revoke", 200);
  // A null certificate key means the account key signs. The reason is sent even when it is 0.
  ASSERT_TRUE(client_.RevokeCert(ctx_, nullptr, "CERT", 0).has_value());
  EXPECT_EQ(server_.seen.back().payload, R"({"resource":"revoke-cert","certificate":"Q0VSVA","reason":0})");
  // The directory was read once.
  EXPECT_EQ(server_.Count("GET", "/dir"), 1);
}

TEST_F(AcmeV1Test, ChallengesAndDeactivation) {
  // The reply has no "uri" and no "status". The URI therefore comes from the request URL and the
  // status reads "pending". The embedded problem has no status, so StatusCode stays 0.
  server_.On("GET /c/1", 200, R"({"type":"dns-01","token":"t","error":{"type":"urn:acme:error:dns","detail":"d"}})");
  auto c = client_.GetChallenge(ctx_, "https://ca.test/c/1");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->URI, "https://ca.test/c/1");
  EXPECT_EQ(c->Status, "pending");
  ASSERT_TRUE(c->Error.has_value());
  EXPECT_EQ(c->Error->StatusCode, 0);
  EXPECT_EQ(ToError(*c->Error).message(), "0 urn:acme:error:dns: d");

  // Accept POSTs to the challenge's URI and takes the challenge the server returns, including its
  // new uri.
  server_.On("POST /c/1", 202, R"({"type":"dns-01","uri":"https://ca.test/c/1b","token":"t","status":"pending"})");
  auto answered = client_.Accept(ctx_, *c);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->URI, "https://ca.test/c/1b");
  const json sent = json::parse(server_.seen.back().payload);
  EXPECT_EQ(sent["resource"], "challenge");
  EXPECT_EQ(sent["type"], "dns-01");
  EXPECT_EQ(sent["keyAuthorization"], client_.HTTP01ChallengeResponse("t").value());

  // Deactivation POSTs status "deactivated" with delete set; a bare 200 without a body counts as
  // success.
  server_.On("POST /authz/1", 200);
  ASSERT_TRUE(client_.RevokeAuthorization(ctx_, "https://ca.test/authz/1").has_value());
  EXPECT_EQ(server_.seen.back().payload, R"({"resource":"authz","status":"deactivated","delete":true})");
}

}  // namespace
}  // namespace acmev1
