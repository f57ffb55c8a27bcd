// The client against a scripted ACME server (an injected transport) and an
// injected clock: every wait is recorded, none is slept.
#include "pkg/third/acme/acmev2/acme.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <deque>
#include <thread>
#include <map>

#include <nlohmann/json.hpp>

#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/test_util.h"
#include "pkg/third/acme/acmejws/test_util.h"

namespace acmev2 {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using SysTime = std::chrono::system_clock::time_point;

using acmejws::testing::FakeClock;
using acmejws::testing::kT0;
using acmejws::testing::Unbase64URL;

using acmejws::testing::Seen;

// A scripted ACME server at https://ca.test (nonces "nonce-1", "nonce-2",
// ...) with a directory, a nonce route and an account.
class FakeACME : public acmejws::testing::ScriptedCA {
 public:
  // Any route not scripted answers with the fallback malformed problem "no route", which lets a
  // test that scripts nothing see a request fail without a real network.
  FakeACME() : ScriptedCA("nonce-", R"({"type":"urn:ietf:params:acme:error:malformed","detail":"no route"})", false) {
    json dir = {{"newNonce", "https://ca.test/nonce"}, {"newAccount", "https://ca.test/new-acct"},
                {"newOrder", "https://ca.test/new-order"}, {"revokeCert", "https://ca.test/revoke"},
                {"keyChange", "https://ca.test/key-change"},
                {"meta", {{"termsOfService", "https://ca.test/tos"}, {"caaIdentities", {"ca.test"}},
                          {"externalAccountRequired", false}}}};
    On("GET /dir", 200, dir.dump());
    On("HEAD /nonce", 200);
    On("POST /new-acct", 200, R"({"status":"valid"})", {{"Location", "/acct/1"}});
  }
};

// Each test gets a new P-256 account key and a client wired to server_ and to the shared fake
// clock, so no real time passes and every wait lands in clock_->sleeps.
class AcmeV2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    client_ = MakeClient(key_);
  }
  std::unique_ptr<Client> MakeClient(std::shared_ptr<EVP_PKEY> key) {
    auto c = std::make_unique<Client>();
    c->Key = std::move(key);
    c->DirectoryURL = "https://ca.test/dir";
    // The lambda reaches server_ through `this`, so a test that assigns a new FakeACME to server_
    // is still served by this client.
    c->HTTPClient = [this](const httpclient::Request& r) { return server_(r); };
    // The clock is shared, not copied, so a test reads the waits a client made through clock_
    // afterwards.
    c->Clock = clock_;
    return c;
  }

  FakeACME server_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<EVP_PKEY> key_;
  std::unique_ptr<Client> client_;
  base::Context ctx_;
};

// Retry-After values are checked against kT0 as "now": whole seconds with an optional single sign,
// the three HTTP-date forms, and input that must be refused. Values too large are held to
// kMaxRetryAfter in either direction, yet the most negative 64-bit number is refused outright.
TEST(AcmeV2WaitTest, RetryAfter) {
  using std::chrono::sys_days;
  // The one instant that all three date forms below name, used as the expected time for each of
  // them.
  const auto date = sys_days(std::chrono::year(1994) / 11 / 6) + 8h + 49min + 37s;
  struct Case {
    std::string value;
    std::optional<SysTime> want;
  } cases[] = {
      {"", std::nullopt},
      {"0", kT0},
      {"120", kT0 + 120s},
      {"+5", kT0 + 5s},
      {"-5", kT0 - 5s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", date},
      {"Sunday, 06-Nov-94 08:49:37 GMT", date},
      {"Sun Nov  6 08:49:37 1994", date},
      {"1.5", std::nullopt},
      {" 5", std::nullopt},
      {"5s", std::nullopt},
      {"-", std::nullopt},
      {"soon", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      // Sign, digits and range are checked before any arithmetic.
      {"+-99999999999", std::nullopt},
      {"-+5", std::nullopt},
      {"--5", std::nullopt},
      {"+", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
      {"99999999999", kT0 + acmejws::kMaxRetryAfter},
      {"-99999999999", kT0 - acmejws::kMaxRetryAfter},
      {"9223372036854775807", kT0 + acmejws::kMaxRetryAfter},
      {"-9223372036854775808", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(retryAfter(tc.value, kT0), tc.want);
  }
}

// Each case feeds a sleeper a list of optional server hints and compares each recorded sleep. With
// no hint the waits run 1, 2, 4, 8 and then a 10 s cap. Jitter of 700 ms is added below the cap (8
// s becomes 8700 ms), but the capped step stays at exactly 10 s.
TEST(AcmeV2WaitTest, SleeperSteps) {
  struct Step {
    std::optional<std::chrono::seconds> retry_in;  // server's hint relative to now
    std::chrono::milliseconds want;                 // the wait made
  };
  struct Case {
    std::string name;
    int jitter;
    std::vector<Step> steps;
  } cases[] = {
      {"back-off", 0, {{{}, 1s}, {{}, 2s}, {{}, 4s}, {{}, 8s}, {{}, 10s}, {{}, 10s}}},
      {"jitter", 700, {{{}, 1700ms}, {{}, 2700ms}, {{}, 4700ms}, {{}, 8700ms}, {{}, 10s}}},
      // A hint of 0 or in the past: no wait, but the step still counts.
      {"hints", 0, {{0s, 0s}, {{}, 2s}, {-30s, 0s}, {{}, 8s}, {120s, 120s}, {{}, 10s}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    clock.jitter = std::chrono::milliseconds(tc.jitter);
    // A one-hour limit keeps the deadline out of reach, so only back-off and hints decide the
    // waits.
    sleeper s(clock, 1h);
    for (const auto& step : tc.steps) {
      std::optional<SysTime> at;
      // The hint is taken relative to the fake clock's current time, which moves on with each
      // recorded sleep.
      if (step.retry_in) at = clock.now + *step.retry_in;
      ASSERT_TRUE(s.Wait(base::Context(), at).has_value());
    }
    ASSERT_EQ(clock.sleeps.size(), tc.steps.size());
    for (size_t i = 0; i < tc.steps.size(); ++i) EXPECT_EQ(clock.sleeps[i], tc.steps[i].want) << i;
    // The count rises on every Wait, including zero-length ones. That is why, in the "hints" case,
    // the step after a 0 s hint waits 2 s and not 1 s.
    EXPECT_EQ(s.count(), static_cast<int>(tc.steps.size()));
  }
}

// With a 5 s limit the waits are 1 s and then 2 s, ending at 3 s. The third wait would be 4 s,
// ending at 7 s, so it sleeps only the remaining 2 s and fails.
TEST(AcmeV2WaitTest, SleeperDeadlineAndCancellation) {
  FakeClock clock;
  sleeper s(clock, 5s);
  EXPECT_TRUE(s.Wait(base::Context(), std::nullopt).has_value());  // 1s
  EXPECT_TRUE(s.Wait(base::Context(), std::nullopt).has_value());  // 2s, at 3s
  auto last = s.Wait(base::Context(), std::nullopt);               // 4s would pass 5s
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(base::Is(last.error(), httpclient::ErrDeadlineExceeded));
  EXPECT_EQ(clock.sleeps.back(), 2s);  // waited up to the deadline, not beyond
  EXPECT_EQ(clock.now, kT0 + 5s);
  // A server hint past the deadline ends the same way.
  sleeper hinted(clock, 10s);
  // This sleeper's deadline is 10 s after the current fake time. A hint one hour ahead lies beyond
  // it, so the wait fails at the deadline instead of obeying the hint.
  EXPECT_TRUE(base::Is(hinted.Wait(base::Context(), clock.now + 1h).error(), httpclient::ErrDeadlineExceeded));

  // The context is cancelled before the wait begins, so Wait ends with the cancellation error and
  // not with a deadline.
  auto [ctx, cancel] = base::Context::WithCancel();
  cancel();
  sleeper cancelled(clock, 1h);
  auto err = cancelled.Wait(ctx, std::nullopt);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(base::Is(err.error(), httpclient::ErrCanceled));
}

// Each case builds a response and reads back its problem record. Member names match in any letter
// case, and a numeric "status" member replaces the HTTP status (429 over 400). A body that is not
// a well-formed problem object becomes the detail text, with an empty type. Invalid UTF-8 becomes
// U+FFFD, and long text is clipped to kMaxDetail, followed by the original byte count.
TEST(AcmeV2ProblemTest, ResponseError) {
  struct Case {
    long status;
    std::string body;
    long want_status;
    std::string want_type, want_detail;
    size_t subproblems = 0;
  } cases[] = {
      {400, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"bad"})", 400,
       "urn:ietf:params:acme:error:malformed", "bad"},
      {400, R"({"Type":"urn:x","DETAIL":"case","Status":429})", 429, "urn:x", "case"},
      {403, R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"d","subproblems":[
          {"type":"urn:ietf:params:acme:error:caa","detail":"no","identifier":{"type":"dns","value":"a.test"}},
          {"type":"urn:x","detail":"y"}]})", 403, "urn:ietf:params:acme:error:rejectedIdentifier", "d", 2},
      {502, "<html>gateway</html>", 502, "", "<html>gateway</html>"},
      {404, "", 404, "", "404 Not Found"},
      {599, "", 599, "", "599"},
      {500, R"({"type":5})", 500, "", R"({"type":5})"},
      {500, R"(["list"])", 500, "", R"(["list"])"},
      // Answers that are not what a problem document is: the body is the
      // detail, as well-formed text and clipped.
      {400, R"({"type":"urn:x","detail":"d","status":1e300})", 400, "", R"({"type":"urn:x","detail":"d","status":1e300})"},
      {400, R"({"type":"urn:x","detail":"d","status":18446744073709551616})", 400, "",
       R"({"type":"urn:x","detail":"d","status":18446744073709551616})"},
      {400, "n\xff", 400, "", "n\xef\xbf\xbd"},
      {400, "{\"type\":\"urn:x\",\"detail\":\"n\xff\"}", 400, "", "{\"type\":\"urn:x\",\"detail\":\"n\xef\xbf\xbd\"}"},
      {400, std::string(100000, '[') + std::string(100000, ']'), 400, "", std::string(acmejws::kMaxDetail, '[') + "...(200000 bytes)"},
      {400, R"({"type":"urn:x","detail":")" + std::string(5000, 'd') + R"("})", 400, "urn:x",
       std::string(acmejws::kMaxDetail, 'd') + "...(5000 bytes)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    httpclient::Response r;
    r.status = tc.status;
    r.body = tc.body;
    // Each response carries one header, so every record should keep exactly one entry in Header.
    r.headers = {{"Retry-After", "7"}};
    Error e = Client::responseError(r);
    EXPECT_EQ(e.StatusCode, tc.want_status);
    EXPECT_EQ(e.Type, tc.want_type);
    EXPECT_EQ(e.Detail, tc.want_detail);
    EXPECT_EQ(e.Subproblems.size(), tc.subproblems);
    EXPECT_EQ(e.Header.size(), 1u);
    base::Error err = ToError(e);
    EXPECT_EQ(err.message(), "acme: " + tc.want_type + ": " + tc.want_detail);
    ASSERT_NE(AsProblem(err), nullptr);
    // The record is still found after the error is wrapped with more context.
    EXPECT_EQ(AsProblem(base::Error::Wrap("ctx", err))->StatusCode, tc.want_status);
  }
  // Subproblems are checked apart from the table: an identifier is kept when present and left
  // empty when a subproblem has none.
  httpclient::Response sub;
  sub.status = 403;
  sub.body = R"({"type":"t","detail":"d","subproblems":[{"type":"s","detail":"x","identifier":{"type":"dns","value":"a.test"}},{"type":"s2"}]})";
  Error e = Client::responseError(sub);
  ASSERT_EQ(e.Subproblems.size(), 2u);
  ASSERT_TRUE(e.Subproblems[0].Identifier.has_value());
  EXPECT_EQ(e.Subproblems[0].Identifier->Value, "a.test");
  EXPECT_FALSE(e.Subproblems[1].Identifier.has_value());
}

// An order-invalid error with no order, or with an order that has no embedded problem, gives the
// generic text. Only an embedded problem adds its type and detail. An authorization error names
// the identifier value and the status.
TEST(AcmeV2ProblemTest, ErrorKindTexts) {
  Order o;
  EXPECT_EQ(ToError(OrderInvalidError{}).message(), "acme: order is invalid");
  EXPECT_EQ(ToError(OrderInvalidError{o}).message(), "acme: order is invalid");
  o.Error = Error{.Type = "urn:ietf:params:acme:error:unauthorized", .Detail = "no"};
  EXPECT_EQ(ToError(OrderInvalidError{o}).message(), "acme: invalid order (urn:ietf:params:acme:error:unauthorized): no");
  EXPECT_EQ(ToError(OrderPendingError{o}).message(), "acme: order is pending due to incomplete authorization");
  EXPECT_EQ(ToError(AuthorizationError{}).message(), "acme: authorization is invalid");
  Authorization a;
  a.Identifier = {"dns", "a.test"};
  a.Status = "revoked";
  auto err = ToError(AuthorizationError{a});
  EXPECT_EQ(err.message(), "acme: authorization for identifier a.test is revoked");
  ASSERT_NE(AsAuthorizationError(err), nullptr);
  EXPECT_EQ(AsAuthorizationError(err)->Authorization->Status, "revoked");
  // An authorization error carries no problem record of its own.
  EXPECT_EQ(AsProblem(err), nullptr);
}

// The directory is fetched first, so the client already holds it before the nonce fetches below.
TEST_F(AcmeV2Test, NonceFetch) {
  ASSERT_TRUE(client_->Discover(ctx_).has_value());
  struct Case {
    long status;
    std::string nonce;  // "": none
    std::string body;
    std::string want;   // nonce, or error text
    bool ok;
  } cases[] = {
      {200, "n1", "", "n1", true},
      {404, "n404", "", "n404", true},
      {204, "", "", "acme: nonce not found", false},
      {503, "", R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"down"})",
       "acme: urn:ietf:params:acme:error:serverInternal: down", false},
      {301, "", "", "acme: : 301 Moved Permanently", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    // On replaces the scripted nonce route for each case. An empty Replay-Nonce value counts as no
    // nonce at all, so a 404 that carries a nonce still succeeds, while a 204 without one fails.
    server_.On("HEAD /nonce", tc.status, tc.body, {{"Replay-Nonce", tc.nonce}});
    auto got = client_->fetchNonce(ctx_, "https://ca.test/nonce");
    if (tc.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), tc.want);
    }
  }
  // A fetched nonce is used at once, never pooled.
  client_->clearNonces();
  server_.On("HEAD /nonce", 200, "", {{"Replay-Nonce", "fresh"}});
  EXPECT_EQ(*client_->popNonce(ctx_), "fresh");
  EXPECT_EQ(client_->nonceCount(), 0u);
}

// Answers a server might send that are not what the protocol says: each is a
// clear error of the operation (never an exception, never undefined
// behaviour), and the client goes on working afterwards.
TEST_F(AcmeV2Test, UnexpectedAnswersFailCleanly) {
  // 100,000 opening brackets followed by 100,000 closing ones: well-formed JSON that is far deeper
  // than the decoder's nesting limit.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string name;
    std::string route;
    long status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // the start of the error text
  };
  const Case cases[] = {
      {"nonce that is not base64url", "HEAD /nonce", 200, "", {{"Replay-Nonce", "n\xff"}},
       "acme: the server's Replay-Nonce is not base64url"},
      {"nonce with a blank", "HEAD /nonce", 200, "", {{"Replay-Nonce", "a b"}},
       "acme: the server's Replay-Nonce is not base64url"},
      {"Location that is not text", "POST /new-order", 201, R"({"status":"pending"})", {{"Location", "/order/\xff"}},
       "acme: error parsing Location: not valid UTF-8"},
      {"member of another type", "POST /new-order", 201, R"({"status":5})", {},
       "json: member \"status\" is a number, not a string"},
      {"list of the wrong things", "POST /new-order", 201, R"({"status":"pending","authorizations":[1]})", {},
       "json: member \"authorizations\" is a number, not a string"},
      {"identifiers that are not objects", "POST /new-order", 201, R"({"identifiers":["a.test"]})", {},
       "json: member \"identifiers\" holds a value that is not an object"},
      {"embedded problem of another type", "POST /new-order", 201, R"({"status":"invalid","error":"no"})", {},
       "json: member \"error\" is a string, not an object"},
      {"nesting 100,000 levels deep", "POST /new-order", 201, R"({"status":"pending","x":)" + deep + "}", {},
       "json: nested deeper than 32 levels"},
      {"text that is not UTF-8", "POST /new-order", 201, "{\"status\":\"n\xff\"}", {},
       "json: the document is not valid UTF-8"},
      {"problem with a status beyond 64 bits", "POST /new-order", 400,
       R"({"type":"urn:x","detail":"d","status":18446744073709551616})", {}, "acme: : {"},
  };
  Order in;
  in.Identifiers = {{"dns", "a.test"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server and a new client for each case, so no pooled nonce, cached directory or cached
    // account URL carries over from the case before.
    server_ = FakeACME();
    client_ = MakeClient(key_);
    server_.On(tc.route, tc.status, tc.body, tc.headers);
    // For the nonce cases, the directory and account replies also carry the bad nonce. No usable
    // nonce is ever pooled, and the failure surfaces at the nonce fetch that CreateOrder needs.
    if (tc.route == "HEAD /nonce") {
      // Every answer carries the bad nonce, so the pool never holds one.
      json dir = json::parse(server_.routes["GET /dir"].front().body);
      server_.On("GET /dir", 200, dir.dump(), tc.headers);
      server_.On("POST /new-acct", 200, R"({"status":"valid"})", {{"Location", "/acct/1"}, tc.headers.front()});
    }
    auto r = client_->CreateOrder(ctx_, in);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(tc.error)) << r.error().message();
    // Only in the nonce cases is the pool left empty. Every other case received good nonces from
    // the directory and account replies.
    EXPECT_EQ(client_->nonceCount() == 0, tc.route == "HEAD /nonce");
  }

  // A Retry-After the server writes as "+-99999999999" is no number: the
  // wait is the client's own back-off.
  server_ = FakeACME();
  client_ = MakeClient(key_);
  clock_->sleeps.clear();
  server_.On("POST /order/1", 503, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"busy"})",
             {{"Retry-After", "+-99999999999"}});
  server_.Then("POST /order/1", 200, R"({"status":"valid"})", {{"Retry-After", "-99999999999"}});
  auto o = client_->WaitOrder(ctx_, "https://ca.test/order/1");
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{1s}));
  // The far past, held to range, not an overflow.
  const auto far_past = kT0 + 1s - acmejws::kMaxRetryAfter;
  // The valid reply arrives at kT0 + 1 s, after the one sleep. Its Retry-After of -99999999999 s
  // is held to kMaxRetryAfter before that time, with no overflow.
  EXPECT_EQ(o->RetryAfter.Unix(), std::chrono::duration_cast<std::chrono::seconds>(far_past.time_since_epoch()).count());
}

// A failed directory download is not cached: the next Discover downloads again, and the third is
// served from the cache, giving two GETs in all. The nonce of the failed 503 reply still goes into
// the pool.
TEST_F(AcmeV2Test, DirectoryIsCachedOnlyWhenFetched) {
  server_.On("GET /dir", 503, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"later"})");
  server_.Then("GET /dir", 200, R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/new-acct",
      "meta":{"termsOfService":"https://ca.test/tos","caaIdentities":["ca.test"],"externalAccountRequired":true}})");
  auto first = client_->Discover(ctx_);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "acme: urn:ietf:params:acme:error:serverInternal: later");
  EXPECT_EQ(client_->nonceCount(), 1u);  // the failed answer's nonce is kept
  auto second = client_->Discover(ctx_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->Terms, "https://ca.test/tos");
  EXPECT_EQ(second->CAA, std::vector<std::string>{"ca.test"});
  EXPECT_TRUE(second->ExternalAccountRequired);
  ASSERT_TRUE(client_->Discover(ctx_).has_value());
  EXPECT_EQ(server_.Count("GET", "/dir"), 2);

  // No directory URL: the setting's default, the production directory.
  Client bare;
  std::string asked;
  bare.HTTPClient = [&](const httpclient::Request& r) -> base::Result<httpclient::Response> {
    asked = r.url;
    return base::Fail("do req: no network in tests");
  };
  EXPECT_FALSE(bare.Discover(ctx_).has_value());
  EXPECT_EQ(asked, "https://acme-v02.api.letsencrypt.org/directory");
}

// The deactivation fails at the unscripted /authz/1 route, but every request made on the way,
// including the directory and account lookup, is recorded and checked.
TEST_F(AcmeV2Test, UserAgentAndContentType) {
  client_->UserAgent = "front/1";
  ASSERT_TRUE(client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/1").has_value() == false);
  for (const auto& s : server_.seen) {
    EXPECT_EQ(s.user_agent, "Tessellock-ACME/2 front/1") << s.method << " " << s.path;
    if (s.method == "POST") {
      EXPECT_EQ(s.content_type, "application/jose+json");
    }
  }
  // With no UserAgent set, the header is the product token alone, with no trailing space.
  auto plain = MakeClient(key_);
  server_.seen.clear();
  ASSERT_TRUE(plain->Discover(ctx_).has_value());
  EXPECT_EQ(server_.seen.at(0).user_agent, "Tessellock-ACME/2");
}

// Two badNonce rejections and then success. The first retry waits the 1 s back-off, and the second
// follows the server's Retry-After of 3 s.
TEST_F(AcmeV2Test, BadNonceIsRetriedWithAFreshNonce) {
  const std::string bad = R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})";
  server_.On("POST /authz/1", 400, bad);
  server_.Then("POST /authz/1", 400, bad, {{"Retry-After", "3"}});
  server_.Then("POST /authz/1", 200, "{}");
  ASSERT_TRUE(client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/1").has_value());
  const auto posts = server_.Posts("/authz/1");
  ASSERT_EQ(posts.size(), 3u);
  // The pool is emptied after each rejection, so each retry fetched a nonce.
  EXPECT_EQ(server_.Count("HEAD", "/nonce"), 2);
  EXPECT_NE(posts[0].header["nonce"], posts[1].header["nonce"]);
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{1s, 3s}));
  for (const auto& p : posts) {
    EXPECT_EQ(p.payload, R"({"status":"deactivated"})");
    // The length check pins the exact bytes of the signed payload, so no whitespace is added.
    EXPECT_EQ(p.payload.size(), 24u);
    EXPECT_EQ(p.header["kid"], "https://ca.test/acct/1");
    EXPECT_EQ(p.header["url"], "https://ca.test/authz/1");
  }

  // The type in other letter case, or another problem, is returned at once.
  for (std::string type : {"urn:ietf:params:acme:error:BADNONCE", "urn:ietf:params:acme:error:malformed"}) {
    SCOPED_TRACE(type);
    server_.On("POST /authz/2", 400, R"({"type":")" + type + R"(","detail":"x"})");
    clock_->sleeps.clear();
    auto r = client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "acme: " + type + ": x");
    EXPECT_EQ(AsProblem(r.error())->StatusCode, 400);
    EXPECT_TRUE(clock_->sleeps.empty());
  }

  // A server that rejects every nonce: the retry ends at the deadline.
  client_->WaitTimeout = 20s;
  server_.On("POST /authz/3", 400, bad);
  auto endless = client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/3");
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(base::Is(endless.error(), httpclient::ErrDeadlineExceeded));
}

// A 201 from newAccount creates the account. Its URL comes from Location and the rest from the
// body, but TermsAgreed is never read back. The request is signed with the key's JWK, not a key
// id, and a P-256 key signs as ES256.
TEST_F(AcmeV2Test, Accounts) {
  server_.On("POST /new-acct", 201, R"({"status":"valid","contact":["mailto:a@b.test"],"orders":"https://ca.test/orders/1"})",
             {{"Location", "https://ca.test/acct/9"}});
  Account in;
  in.Contact = {"mailto:a@b.test"};
  in.TermsAgreed = true;
  auto a = client_->CreateAccount(ctx_, in);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->URL, "https://ca.test/acct/9");
  EXPECT_EQ(a->Status, "valid");
  EXPECT_EQ(a->OrdersURL, "https://ca.test/orders/1");
  EXPECT_FALSE(a->TermsAgreed);  // never filled from a reply
  auto post = server_.Posts("/new-acct").at(0);
  EXPECT_EQ(post.payload, R"({"contact":["mailto:a@b.test"],"termsOfServiceAgreed":true})");
  EXPECT_TRUE(post.header.contains("jwk"));
  EXPECT_FALSE(post.header.contains("kid"));
  EXPECT_EQ(post.header["alg"], "ES256");
  // An empty account sends an empty object; 200 (an existing account) is accepted too.
  server_.On("POST /new-acct", 200, R"({"status":"valid"})", {{"Location", "/acct/9"}});
  ASSERT_TRUE(client_->CreateAccount(ctx_, Account{}).has_value());
  EXPECT_EQ(server_.Posts("/new-acct").at(1).payload, "{}");

  // GetAccount: the lookup, then the account itself by key id.
  server_.seen.clear();
  server_.On("POST /acct/9", 200, R"({"status":"valid","contact":["mailto:c@d.test"]})");
  auto got = client_->GetAccount(ctx_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->URL, "https://ca.test/acct/9");
  EXPECT_EQ(got->Contact, std::vector<std::string>{"mailto:c@d.test"});
  auto lookups = server_.Posts("/new-acct");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].payload, R"({"onlyReturnExisting":true})");
  // The length pins the exact payload bytes.
  EXPECT_EQ(lookups[0].payload.size(), 27u);
  EXPECT_TRUE(lookups[0].header.contains("jwk"));
  auto fetches = server_.Posts("/acct/9");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].payload, "");  // a read: POST-as-GET
  EXPECT_EQ(fetches[0].header["kid"], "https://ca.test/acct/9");

  // UpdateAccount at the account URL by key id.
  in.URL = "https://ca.test/acct/9";
  in.TermsAgreed = false;
  ASSERT_TRUE(client_->UpdateAccount(ctx_, in).has_value());
  EXPECT_EQ(server_.Posts("/acct/9").back().payload, R"({"contact":["mailto:a@b.test"]})");

  // A reply that does not decode.
  server_.On("POST /acct/9", 200, R"({"status":7})");
  auto bad = client_->UpdateAccount(ctx_, in);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("acme: invalid response: ")) << bad.error().message();
}

// The lookup needs a 200. A 201 body is returned as a problem carrying status 201, and an
// unparsable Location fails. Neither result is cached, so the third lookup succeeds, and both
// deactivations after it reuse its URL: three lookups in all.
TEST_F(AcmeV2Test, AccountURLLookup) {
  // A new client for a stored account looks its URL up once, and only a 200 will do.
  server_.On("POST /new-acct", 201, R"({"type":"urn:x","detail":"created instead"})", {{"Location", "/acct/2"}});
  auto r = client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "acme: urn:x: created instead");
  EXPECT_EQ(AsProblem(r.error())->StatusCode, 201);

  server_.On("POST /new-acct", 200, "{}", {{"Location", "%zz"}});
  r = client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("acme: error parsing Location: ")) << r.error().message();

  server_.On("POST /new-acct", 200, "{}", {{"Location", "/acct/2"}});
  server_.On("POST /authz/1", 200, "{}");
  ASSERT_TRUE(client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/1").has_value());
  ASSERT_TRUE(client_->DeactivateAuthorization(ctx_, "https://ca.test/authz/1").has_value());
  EXPECT_EQ(server_.Posts("/new-acct").size(), 3u);  // two failed, one that stuck
  EXPECT_EQ(server_.Posts("/authz/1").back().header["kid"], "https://ca.test/acct/2");
}

// The order reply needs 201 and a Location. notAfter is written in RFC 3339 in its own +08:00
// offset with the nanoseconds dropped. For example, 1773000000 s is 2026-03-08T20:00:00Z, which is
// written as 2026-03-09T04:00:00+08:00. The zero NotBefore is left out.
TEST_F(AcmeV2Test, CreateOrder) {
  const std::string order = R"({"status":"pending","expires":"2026-03-08T00:00:00Z",
      "identifiers":[{"type":"dns","value":"a.test"},{"type":"dns","value":"*.a.test"}],
      "authorizations":["https://ca.test/authz/1","https://ca.test/authz/2"],"finalize":"https://ca.test/fin/1"})";
  server_.On("POST /new-order", 201, order, {{"Location", "/order/1"}});
  Order in;
  in.Identifiers = {{"dns", "a.test"}, {"dns", "*.a.test"}};
  in.NotAfter = base::Time::FromUnix(1773000000, 123456789, 8 * 3600);
  auto o = client_->CreateOrder(ctx_, in);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  EXPECT_EQ(o->URL, "https://ca.test/order/1");
  EXPECT_EQ(o->Authorizations.size(), 2u);
  EXPECT_EQ(o->FinalizeURL, "https://ca.test/fin/1");
  EXPECT_EQ(o->Identifiers.at(1).Value, "*.a.test");
  EXPECT_TRUE(o->RetryAfter.IsZero());
  EXPECT_EQ(server_.Posts("/new-order").at(0).payload,
            R"({"identifiers":[{"type":"dns","value":"a.test"},{"type":"dns","value":"*.a.test"}],"notAfter":"2026-03-09T04:00:00+08:00"})");

  // The same reply with 200 instead of 201 is an error, and its problem record keeps the 200.
  server_.On("POST /new-order", 200, order);
  auto wrong = client_->CreateOrder(ctx_, in);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(AsProblem(wrong.error())->StatusCode, 200);

  // An order that comes back invalid becomes an OrderInvalidError. With no Location, the order's
  // URL is the request URL, and the embedded problem has StatusCode 0 because it came from the
  // body, not from an HTTP status.
  server_.On("POST /new-order", 201,
             R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:rejectedIdentifier","detail":"no"}})");
  auto invalid = client_->CreateOrder(ctx_, in);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().message(), "acme: invalid order (urn:ietf:params:acme:error:rejectedIdentifier): no");
  ASSERT_NE(AsOrderInvalid(invalid.error()), nullptr);
  EXPECT_EQ(AsOrderInvalid(invalid.error())->Order->URL, "https://ca.test/new-order");  // no Location
  EXPECT_EQ(AsOrderInvalid(invalid.error())->Order->Error->StatusCode, 0);
}

// A PEM CERTIFICATE block whose content is the bytes "der-<i>", so a decoded chain can be checked
// by its prefix.
std::string CertPEM(int i) {
  certutil::pem::Block b{"CERTIFICATE", {}, "der-" + std::to_string(i)};
  return certutil::pem::EncodeToMemory(b);
}

// A chain of up to five certificates is accepted, with text before or after the PEM blocks
// ignored. A sixth block fails as "too long" whatever its type, so the count is checked before the
// type. A non-certificate block within the first five fails on its type. A problem reply or an
// empty body holds no chain.
TEST_F(AcmeV2Test, GetCertificate) {
  std::string five;
  for (int i = 0; i < 5; ++i) five += CertPEM(i);
  struct Case {
    std::string name;
    long status;
    std::string body;
    std::string error;  // empty: success
    size_t certs = 0;
  } cases[] = {
      {"five", 200, five + "trailing text", "", 5},
      {"text before", 200, "chain:\n" + CertPEM(7), "", 1},
      {"six", 200, five + CertPEM(5), "acme: certificate chain is too long"},
      {"sixth not a cert", 200, five + certutil::pem::EncodeToMemory({"PRIVATE KEY", {}, "k"}),
       "acme: certificate chain is too long"},
      {"key", 200, CertPEM(0) + certutil::pem::EncodeToMemory({"PRIVATE KEY", {}, "k"}),
       "acme: invalid PEM block type \"PRIVATE KEY\""},
      {"problem", 404, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"gone"})",
       "acme: invalid PEM certificate chain"},
      {"empty", 200, "", "acme: invalid PEM certificate chain"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_.On("POST /cert/1", tc.status, tc.body);
    auto got = client_->GetCertificate(ctx_, "https://ca.test/cert/1");
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_EQ(got->size(), tc.certs);
      EXPECT_EQ(got->front().substr(0, 4), "der-");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }
  // A POST-as-GET: signed by the account, empty payload.
  auto post = server_.Posts("/cert/1").back();
  EXPECT_EQ(post.payload, "");
  EXPECT_EQ(post.header["kid"], "https://ca.test/acct/1");
}

// The transport gets kMaxChainSize as max_body, and its ErrBodyTooLarge failure is reported as
// "certificate chain is too big".
TEST_F(AcmeV2Test, CertificateSizeCapIsPassedToTheTransport) {
  std::size_t cap = 0;
  client_->HTTPClient = [&](const httpclient::Request& r) -> base::Result<httpclient::Response> {
    if (r.url == "https://ca.test/cert/big") {
      cap = r.max_body;
      return base::Fail(base::Error::WithCause("do req: read body: body larger than 5242880 bytes",
                                               httpclient::ErrBodyTooLarge));
    }
    return server_(r);
  };
  auto got = client_->GetCertificate(ctx_, "https://ca.test/cert/big");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "acme: certificate chain is too big");
  EXPECT_EQ(cap, 5u << 20);
}

// The CSR is sent as unpadded base64url. An order that is still "ready" after finalization is an
// error, not something to wait on.
TEST_F(AcmeV2Test, FinalizeOrder) {
  const std::string csr = "csr-der-bytes";
  // "ready" after finalization is not handled.
  server_.On("POST /fin/1", 200, R"({"status":"ready"})", {{"Location", "/order/1"}});
  auto ready = client_->FinalizeOrder(ctx_, "https://ca.test/fin/1", csr);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().message(), "acme: unexpected order status \"ready\"");
  EXPECT_EQ(server_.Posts("/fin/1").at(0).payload, R"({"csr":"Y3NyLWRlci1ieXRlcw"})");

  // "processing" without Location: the finalize URL is polled, then the chain downloaded.
  server_.On("POST /fin/2", 200, R"({"status":"processing"})");
  server_.Then("POST /fin/2", 200, R"({"status":"processing"})", {{"Retry-After", "5"}});
  server_.Then("POST /fin/2", 503, R"({"type":"urn:ietf:params:acme:error:serverInternal","detail":"busy"})",
               {{"Retry-After", "2"}});
  server_.Then("POST /fin/2", 200, R"({"status":"valid","certificate":"https://ca.test/cert/2"})");
  server_.On("POST /cert/2", 200, CertPEM(1) + CertPEM(2));
  auto chain = client_->FinalizeOrder(ctx_, "https://ca.test/fin/2", csr);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  EXPECT_EQ(*chain, (std::vector<std::string>{"der-1", "der-2"}));
  const auto polls = server_.Posts("/fin/2");
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(polls[1].payload, "");  // POST-as-GET
  // The order's Retry-After, then the 503's.
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{5s, 2s}));

  // "pending" while waiting: the authorizations are not done.
  server_.On("POST /fin/3", 200, R"({"status":"processing"})", {{"Location", "/order/3"}});
  server_.On("POST /order/3", 200, R"({"status":"pending"})");
  auto pending = client_->FinalizeOrder(ctx_, "https://ca.test/fin/3", csr);
  ASSERT_FALSE(pending.has_value());
  ASSERT_NE(AsOrderPending(pending.error()), nullptr);
  EXPECT_EQ(AsOrderPending(pending.error())->Order.URL, "https://ca.test/order/3");

  // WaitOrder ends at once on a 4xx, and on statuses it does not know.
  server_.On("POST /order/4", 403, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no"})");
  EXPECT_EQ(client_->WaitOrder(ctx_, "https://ca.test/order/4").error().message(),
            "acme: urn:ietf:params:acme:error:unauthorized: no");
  server_.On("POST /order/5", 200, R"({"status":"ready"})");
  EXPECT_EQ(client_->WaitOrder(ctx_, "https://ca.test/order/5").error().message(),
            "acme: unexpected order status \"ready\"");
  server_.On("POST /order/6", 200, R"({"status":"invalid"})");
  EXPECT_NE(AsOrderInvalid(client_->WaitOrder(ctx_, "https://ca.test/order/6").error()), nullptr);
}

// A 503, a 204 and a 202 each mean "ask again". The waits are 1 s and 2 s of back-off, 0 s for
// Retry-After 0, and then 8 s, because the count had already reached four. The result takes the
// request URL, and a challenge with no status reads "unknown".
TEST_F(AcmeV2Test, WaitAuthorization) {
  const std::string pending = R"({"status":"pending","identifier":{"type":"dns","value":"a.test"}})";
  server_.On("POST /authz/1", 503);
  server_.Then("POST /authz/1", 204);
  server_.Then("POST /authz/1", 200, pending, {{"Retry-After", "0"}});
  server_.Then("POST /authz/1", 202, pending);
  server_.Then("POST /authz/1", 200, R"({"status":"valid","identifier":{"type":"dns","value":"a.test"},"wildcard":true,
      "challenges":[{"type":"dns-01","url":"https://ca.test/chal/1","token":"tok"}]})");
  auto a = client_->WaitAuthorization(ctx_, "https://ca.test/authz/1");
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->URL, "https://ca.test/authz/1");
  EXPECT_TRUE(a->Wildcard);
  EXPECT_EQ(a->Challenges.at(0).Status, "unknown");
  // The Retry-After of 0 retries at once and the count still moves on.
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 0s, 8s}));

  // Each of these replies ends the wait at once with no sleep: a problem, the three final failure
  // states, or a status the client does not know ("expired").
  struct Case {
    long status;
    std::string body;
    std::string error;
  } cases[] = {
      {404, R"({"type":"urn:ietf:params:acme:error:malformed","detail":"gone"})",
       "acme: urn:ietf:params:acme:error:malformed: gone"},
      {200, R"({"status":"deactivated","identifier":{"value":"a.test"}})", "acme: authorization for identifier a.test is deactivated"},
      {200, R"({"status":"revoked","identifier":{"value":"a.test"}})", "acme: authorization for identifier a.test is revoked"},
      {200, R"({"status":"invalid","identifier":{"value":"a.test"}})", "acme: authorization for identifier a.test is invalid"},
      {200, R"({"status":"expired"})", "acme: unknown authorization status \"expired\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    clock_->sleeps.clear();
    server_.On("POST /authz/2", tc.status, tc.body);
    auto r = client_->WaitAuthorization(ctx_, "https://ca.test/authz/2");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), tc.error);
    EXPECT_TRUE(clock_->sleeps.empty());
  }

  // Forever pending: the wait ends at its deadline with the context's error.
  client_->WaitTimeout = 60s;
  clock_->sleeps.clear();
  server_.On("POST /authz/3", 200, pending);
  auto endless = client_->WaitAuthorization(ctx_, "https://ca.test/authz/3");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(), "context deadline exceeded");
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 10s, 10s, 10s, 10s, 5s}));

  // A cancelled caller.
  auto [ctx, cancel] = base::Context::WithCancel();
  cancel();
  auto cancelled = client_->WaitAuthorization(ctx, "https://ca.test/authz/3");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(base::Is(cancelled.error(), httpclient::ErrCanceled));
}

// AcceptChallenge posts "{}" and returns the challenge from the reply, so the body's URL (chal/1b)
// replaces the one sent.
TEST_F(AcmeV2Test, Challenges) {
  server_.On("POST /chal/1", 200, R"({"type":"dns-01","url":"https://ca.test/chal/1b","token":"tok","status":"processing"})");
  Challenge in;
  in.URL = "https://ca.test/chal/1";
  in.Token = "tok";
  auto c = client_->AcceptChallenge(ctx_, in);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->URL, "https://ca.test/chal/1b");
  EXPECT_EQ(c->Status, "processing");
  EXPECT_EQ(server_.Posts("/chal/1").at(0).payload, "{}");

  // With no url in the body, the request URL is kept, and with no status the status reads
  // "unknown". "validated" is parsed to 1772359200 s, and the embedded error is kept.
  server_.On("POST /chal/2", 200, R"({"type":"http-01","token":"t2","validated":"2026-03-01T10:00:00Z",
      "error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}})");
  auto got = client_->GetChallenge(ctx_, "https://ca.test/chal/2");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->URL, "https://ca.test/chal/2");
  EXPECT_EQ(got->Status, "unknown");
  EXPECT_EQ(got->Validated.Unix(), 1772359200);
  ASSERT_TRUE(got->Error.has_value());
  EXPECT_EQ(got->Error->Detail, "refused");
  EXPECT_EQ(server_.Posts("/chal/2").at(0).payload, "");

  // A body that is not JSON is an invalid response, and a 400 comes back as its problem text.
  server_.On("POST /chal/3", 200, "not json");
  EXPECT_TRUE(client_->GetChallenge(ctx_, "https://ca.test/chal/3").error().message().starts_with("acme: invalid response: "));
  server_.On("POST /chal/3", 400, R"({"type":"urn:x","detail":"y"})");
  EXPECT_EQ(client_->AcceptChallenge(ctx_, {.URL = "https://ca.test/chal/3"}).error().message(), "acme: urn:x: y");

  // Local values.
  EXPECT_EQ(client_->HTTP01ChallengePath("tok"), "/.well-known/acme-challenge/tok");
  EXPECT_EQ(*client_->HTTP01ChallengeResponse("tok"), "tok." + *acmejws::JWKThumbprint(key_.get()));
  EXPECT_EQ(client_->DNS01ChallengeRecord("tok")->size(), 43u);
}

// A P-224 key still yields a DNS-01 record, but signing with it fails with ErrUnsupportedKey. An
// Ed25519 key fails even the record, and so also fails AcceptChallenge.
TEST_F(AcmeV2Test, UnsupportedKeys) {
  std::shared_ptr<EVP_PKEY> p224(EVP_EC_gen("P-224"), EVP_PKEY_free);
  auto c = MakeClient(p224);
  EXPECT_TRUE(c->DNS01ChallengeRecord("t").has_value());
  auto r = c->CreateAccount(ctx_, Account{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedKey));
  std::shared_ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  EXPECT_TRUE(base::Is(MakeClient(ed)->DNS01ChallengeRecord("t").error(), ErrUnsupportedKey));
  EXPECT_TRUE(base::Is(MakeClient(ed)->AcceptChallenge(ctx_, {.URL = "https://ca.test/c", .Token = "t"}).error(),
                       ErrUnsupportedKey));
}

// Revoking with the certificate's own key signs with that key's JWK: an RSA key signs as RS256,
// and no account lookup is made. The reason code is sent even when it is 0.
TEST_F(AcmeV2Test, RevokeCert) {
  server_.On("POST /revoke", 200);
  std::shared_ptr<EVP_PKEY> cert_key(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(client_->RevokeCert(ctx_, cert_key, "DER", 0).has_value());
  auto post = server_.Posts("/revoke").at(0);
  EXPECT_EQ(post.payload, R"({"certificate":"REVS","reason":0})");
  EXPECT_EQ(post.header["alg"], "RS256");
  EXPECT_EQ(post.header["jwk"]["kty"], "RSA");
  EXPECT_EQ(server_.Posts("/new-acct").size(), 0u);  // no account needed

  // With no certificate key, the revocation is signed by the account under its key id.
  ASSERT_TRUE(client_->RevokeCert(ctx_, nullptr, "DER", 4).has_value());
  post = server_.Posts("/revoke").at(1);
  EXPECT_EQ(post.payload, R"({"certificate":"REVS","reason":4})");
  EXPECT_EQ(post.header["kid"], "https://ca.test/acct/1");

  // Only a 200 counts as success, so a 202 is a failure.
  server_.On("POST /revoke", 202);
  EXPECT_FALSE(client_->RevokeCert(ctx_, nullptr, "DER", 1).has_value());
}

// A transport failure is returned with its text unchanged. When the caller's context is already
// cancelled, the context's error is returned instead.
TEST_F(AcmeV2Test, TransportErrorsAndContext) {
  client_->HTTPClient = [](const httpclient::Request&) -> base::Result<httpclient::Response> {
    return base::Fail("do req: connection refused");
  };
  EXPECT_EQ(client_->Discover(ctx_).error().message(), "do req: connection refused");
  // A failure after the caller gave up is the caller's context error.
  auto [ctx, cancel] = base::Context::WithCancel();
  cancel();
  auto r = client_->Discover(ctx);
  EXPECT_EQ(r.error().message(), "context canceled");
}

}  // namespace
}  // namespace acmev2
