// The client against a fake version 1 server of our own (testdata/
// fake_acme_v1.py) on 127.0.0.1: HTTPS with a test CA that TL_CA_FILE names,
// every JWS and nonce checked by the server with Python's cryptography,
// certificates issued from the test CA and read back by the openssl command.
// Waits run on an injected clock: they are recorded, never slept.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "pkg/base/ossl.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/third/acme/acmejws/test_util.h"
#include "pkg/third/acme/acmev1/acme.h"

namespace acmev1 {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::Process;
using httpclient::testing::TempDir;
using SysTime = std::chrono::system_clock::time_point;

// A draw of 6 ms: back-offs carry 7 ms of jitter.
struct RecordingClock : acmejws::testing::FakeClock {
  RecordingClock() { jitter = std::chrono::milliseconds(6); }
};

std::shared_ptr<EVP_PKEY> Shared(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

std::string ToPEM(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  base::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return "";
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

base::X509Ptr Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return base::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

class FakeV1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(httpclient::testing::MakeTestPKI(dir_.path())) << "openssl could not make the test CA";
    const char* src = std::getenv("TL_SOURCE_DIR");
    const std::string script = std::string(src ? src : ".") + "/pkg/third/acme/acmev1/testdata/fake_acme_v1.py";
    server_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/python3", script, dir_.File("server.pem"),
                                                                 dir_.File("server.key"), dir_.File("ca.pem"),
                                                                 dir_.File("ca.key")});
    port_ = std::atoi(server_->FirstLine().c_str());
    ASSERT_GT(port_, 0) << "the fake ACME server did not start (python3 with the cryptography package is needed)";
    base_ = "https://127.0.0.1:" + std::to_string(port_);
    // The client finds the directory through the setting and trusts the
    // server through the test CA.
    ::setenv("TL_ACME_V1_DIRECTORY", (base_ + "/directory").c_str(), 1);
    httpclient::testing::InitConfig(dir_.path(), dir_.File("ca.pem"));
    ::unsetenv("TL_ACME_V1_DIRECTORY");
  }
  void TearDown() override { server_.reset(); }

  std::unique_ptr<Client> NewClient(std::shared_ptr<EVP_PKEY> key) {
    auto c = std::make_unique<Client>();
    c->Key = std::move(key);
    c->Clock = clock_;
    c->HTTPClient = [this](const httpclient::Request& req) {
      if (req.method == "POST") last_post_ = req;
      return httpclient::Do(req);
    };
    return c;
  }

  void Control(const std::string& what, const nlohmann::json& body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = base_ + "/ctl/" + what;
    req.body = body.dump();
    auto resp = httpclient::Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    ASSERT_EQ(resp->status, 200);
  }

  // How many requests with this method and path the server answered.
  int Seen(const std::string& method, const std::string& path) {
    httpclient::Request req;
    req.method = "POST";
    req.url = base_ + "/ctl/log";
    auto resp = httpclient::Do(req);
    if (!resp) return -1;
    int n = 0;
    for (const auto& entry : nlohmann::json::parse(resp->body)) n += entry[0] == method && entry[1] == path;
    return n;
  }

  // Registration with the terms agreed and an authorization for domain.
  Authorization Authorized(Client& c, const std::string& domain) {
    Account in;
    in.Contact = {"mailto:admin@tl.test"};
    auto acct = c.Register(ctx_, in, AcceptTOS);
    EXPECT_TRUE(acct.has_value()) << acct.error().message();
    auto authz = c.Authorize(ctx_, domain);
    EXPECT_TRUE(authz.has_value()) << authz.error().message();
    return authz.value_or(Authorization{});
  }

  static const Challenge* Find(const Authorization& a, const std::string& type) {
    for (const auto& c : a.Challenges) {
      if (c.Type == type) return &c;
    }
    return nullptr;
  }

  // Answers the dns-01 challenge of a, publishing its TXT value first when publish is set.
  void AnswerDNS(Client& c, const Authorization& a, bool publish) {
    const Challenge* chal = Find(a, "dns-01");
    ASSERT_NE(chal, nullptr);
    auto txt = c.DNS01ChallengeRecord(chal->Token);
    ASSERT_TRUE(txt.has_value());
    if (publish) Control("txt", {{"name", "_acme-challenge." + a.Identifier.Value}, {"value", *txt}});
    auto answered = c.Accept(ctx_, *chal);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    EXPECT_EQ(answered->Status, "pending");
    EXPECT_EQ(answered->URI, chal->URI);
  }

  TempDir dir_;
  std::unique_ptr<Process> server_;
  int port_ = 0;
  std::string base_;
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  std::optional<httpclient::Request> last_post_;
  // No deadline in real time: the waits run on the injected clock and end at
  // their deadline there, and every request has its own time-out.
  base::Context ctx_;
};

TEST_F(FakeV1Test, FullIssuanceWithChainAndRevocation) {
  for (auto key : {Shared(EVP_RSA_gen(2048)), Shared(EVP_EC_gen("P-384"))}) {
    SCOPED_TRACE(EVP_PKEY_get0_type_name(key.get()));
    auto client = NewClient(key);
    const std::string domain = EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA ? "rsa.a.test" : "ec.a.test";

    Account in;
    in.Contact = {"mailto:admin@tl.test"};
    auto acct = client->Register(ctx_, in, AcceptTOS);
    ASSERT_TRUE(acct.has_value()) << acct.error().message();
    EXPECT_TRUE(acct->URI.starts_with(base_ + "/acme/reg/")) << acct->URI;
    EXPECT_EQ(acct->Contact, in.Contact);
    EXPECT_EQ(acct->AgreedTerms, base_ + "/terms/v2");
    EXPECT_EQ(acct->CurrentTerms, base_ + "/terms/v2");
    EXPECT_EQ(acct->Authz, base_ + "/acme/new-authz");
    EXPECT_EQ(acct->Authorizations, acct->URI + "/authz");
    auto again = client->GetReg(ctx_, acct->URI);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->URI, acct->URI);
    EXPECT_EQ(again->AgreedTerms, acct->AgreedTerms);

    std::vector<std::string> authz_urls;
    for (const std::string& name : {domain, "www." + domain}) {
      auto got = client->Authorize(ctx_, name);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      const Authorization& a = *got;
      ASSERT_EQ(a.Status, "pending");
      EXPECT_TRUE(a.URI.starts_with(base_ + "/acme/authz/")) << a.URI;
      EXPECT_EQ(a.Identifier.Value, name);
      EXPECT_EQ(a.Combinations, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
      AnswerDNS(*client, a, true);
      auto done = client->WaitAuthorization(ctx_, a.URI);
      ASSERT_TRUE(done.has_value()) << done.error().message();
      EXPECT_EQ(done->Status, "valid");
      EXPECT_EQ(Find(*done, "dns-01")->Status, "valid");
      authz_urls.push_back(a.URI);
    }

    // The CSR comes from the openssl command.
    int status = -1;
    httpclient::testing::Run("cd '" + dir_.path() + "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                             "-nodes -keyout leaf.key -subj /CN=" + domain + " -addext subjectAltName=DNS:" + domain +
                             ",DNS:www." + domain + " -outform DER -out leaf.csr 2>/dev/null",
                             &status);
    ASSERT_EQ(status, 0);
    std::string url;
    auto chain = client->CreateCert(ctx_, httpclient::testing::ReadFile(dir_.File("leaf.csr")), 24h * 90, true, &url);
    ASSERT_TRUE(chain.has_value()) << chain.error().message();
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_TRUE(url.starts_with(base_ + "/acme/cert/")) << url;
    httpclient::testing::WriteFile(dir_.File("leaf.pem"), ToPEM((*chain)[0]));
    httpclient::testing::WriteFile(dir_.File("issuer.pem"), ToPEM((*chain)[1]));
    const std::string verify = httpclient::testing::Run(
        "openssl verify -CAfile '" + dir_.File("issuer.pem") + "' '" + dir_.File("leaf.pem") + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << verify;
    EXPECT_EQ(httpclient::testing::Run("openssl x509 -in '" + dir_.File("issuer.pem") + "' -noout -fingerprint"),
              httpclient::testing::Run("openssl x509 -in '" + dir_.File("ca.pem") + "' -noout -fingerprint"));
    const std::string text = httpclient::testing::Run("openssl x509 -in '" + dir_.File("leaf.pem") + "' -noout -text");
    EXPECT_NE(text.find("DNS:" + domain + ", DNS:www." + domain), std::string::npos) << text;

    auto fetched = client->FetchCert(ctx_, url, false);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(*fetched, std::vector<std::string>{(*chain)[0]});

    // A server that answers with an empty body: the certificate is fetched from its URL.
    Control("mode", {{"empty_cert_body", true}});
    std::string url2;
    auto chain2 = client->CreateCert(ctx_, httpclient::testing::ReadFile(dir_.File("leaf.csr")), 0s, true, &url2);
    Control("mode", {{"empty_cert_body", false}});
    ASSERT_TRUE(chain2.has_value()) << chain2.error().message();
    ASSERT_EQ(chain2->size(), 2u);
    EXPECT_NE(url2, url);
    EXPECT_NE((*chain2)[0], (*chain)[0]);
    EXPECT_TRUE(Parse((*chain2)[0]) != nullptr);
    EXPECT_EQ(Seen("GET", url2.substr(base_.size())), 1);

    // Revoked with the certificate's own key, then with the account key.
    base::BioPtr bio(BIO_new_file(dir_.File("leaf.key").c_str(), "r"));
    auto leaf_key = Shared(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(leaf_key, nullptr);
    auto revoked = client->RevokeCert(ctx_, leaf_key, (*chain)[0], 1);
    EXPECT_TRUE(revoked.has_value()) << revoked.error().message();
    auto revoked2 = client->RevokeCert(ctx_, nullptr, (*chain2)[0], 0);
    EXPECT_TRUE(revoked2.has_value()) << revoked2.error().message();
    // A second revocation is refused at once (409 is not retried).
    const size_t sleeps = clock_->sleeps.size();
    auto twice = client->RevokeCert(ctx_, nullptr, (*chain)[0], 1);
    ASSERT_FALSE(twice.has_value());
    EXPECT_EQ(twice.error().message(), "409 urn:acme:error:malformed: Certificate already revoked");
    ASSERT_NE(AsProblem(twice.error()), nullptr);
    EXPECT_EQ(AsProblem(twice.error())->StatusCode, 409);

    for (const auto& u : authz_urls) {
      auto r = client->RevokeAuthorization(ctx_, u);
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
    EXPECT_EQ(clock_->sleeps.size(), sleeps);
  }
}

TEST_F(FakeV1Test, RejectedNonceIsRetriedAndAReusedNonceIsRefused) {
  auto client = NewClient(Shared(EVP_EC_gen("P-256")));
  Control("badnonce", {{"count", 2}});
  Account in;
  auto acct = client->Register(ctx_, in, AcceptTOS);
  ASSERT_TRUE(acct.has_value()) << acct.error().message();
  // Two refusals, two back-off waits: 1 s and 2 s, each with the jitter.
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{1007ms, 2007ms}));

  // The same signed body sent again carries a spent nonce.
  ASSERT_TRUE(last_post_.has_value());
  httpclient::Request replay = *last_post_;
  auto resp = httpclient::Do(replay);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 400);
  EXPECT_NE(resp->body.find("urn:acme:error:badNonce"), std::string::npos) << resp->body;
}

TEST_F(FakeV1Test, ServerErrorsAreRetriedWithBackoff) {
  auto client = NewClient(Shared(EVP_EC_gen("P-256")));
  // The directory's GET and the authorization's POST each fail for a while.
  Control("fail", {{"method", "GET"}, {"path", "/directory"}, {"status", 500}, {"count", 1}});
  Control("fail", {{"method", "POST"}, {"path", "/acme/new-authz"}, {"status", 503}, {"count", 3}});
  Control("fail", {{"method", "POST"}, {"path", "/acme/new-authz"}, {"status", 429}, {"count", 1},
                   {"type", "urn:acme:error:rateLimited"}, {"retry_after", "30"}});
  Authorization a = Authorized(*client, "a.test");
  EXPECT_EQ(a.Status, "pending");
  EXPECT_EQ(clock_->sleeps, (std::vector<std::chrono::nanoseconds>{1007ms, 1007ms, 2007ms, 4007ms, 30007ms}));

  // A client error other than 429 is returned at once.
  clock_->sleeps.clear();
  Control("fail", {{"method", "POST"}, {"path", "/acme/new-authz"}, {"status", 403}, {"count", 1},
                   {"type", "urn:acme:error:unauthorized"}});
  auto refused = client->Authorize(ctx_, "b.test");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "403 urn:acme:error:unauthorized: injected failure");
  EXPECT_TRUE(clock_->sleeps.empty());

  // Errors without end: the retries stop at the deadline with the last problem.
  client->WaitTimeout = 30s;
  Control("fail", {{"method", "POST"}, {"path", "/acme/new-authz"}, {"status", 502}, {"count", 1000}});
  auto gave_up = client->Authorize(ctx_, "c.test");
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_EQ(gave_up.error().message(), "502 urn:acme:error:serverInternal: injected failure");
  EXPECT_EQ(clock_->sleeps,
            (std::vector<std::chrono::nanoseconds>{1007ms, 2007ms, 4007ms, 8007ms, 10s, 4972ms}));
}

TEST_F(FakeV1Test, InvalidAuthorizationEndsTheWait) {
  auto client = NewClient(Shared(EVP_EC_gen("P-256")));
  Authorization a = Authorized(*client, "a.test");
  AnswerDNS(*client, a, false);  // no TXT record published: the server finds the value missing
  auto done = client->WaitAuthorization(ctx_, a.URI);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "acme: authorization error for a.test: 403 urn:acme:error:unauthorized: "
            "Incorrect TXT record found at _acme-challenge.a.test");
  const AuthorizationError* e = AsAuthorizationError(done.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->URI, a.URI);
  ASSERT_EQ(e->Errors.size(), 1u);
  EXPECT_EQ(e->Errors[0].StatusCode, 403);
  EXPECT_TRUE(clock_->sleeps.empty());
  auto chal = client->GetChallenge(ctx_, Find(a, "dns-01")->URI);
  ASSERT_TRUE(chal.has_value()) << chal.error().message();
  EXPECT_EQ(chal->Status, "invalid");
  ASSERT_TRUE(chal->Error.has_value());
  EXPECT_EQ(chal->Error->ProblemType, "urn:acme:error:unauthorized");
  // The other challenges were never answered and carry no status: pending.
  EXPECT_EQ(Find(a, "http-01")->Status, "pending");
}

TEST_F(FakeV1Test, DeadlineEndsAnEndlessPending) {
  auto client = NewClient(Shared(EVP_EC_gen("P-256")));
  client->WaitTimeout = 10s;
  Control("mode", {{"authz", "pending"}});
  Authorization a = Authorized(*client, "a.test");
  AnswerDNS(*client, a, true);
  auto done = client->WaitAuthorization(ctx_, a.URI);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(base::Is(done.error(), httpclient::ErrDeadlineExceeded)) << done.error().message();
  // Polls a second apart, without growth or jitter, up to the deadline.
  EXPECT_EQ(clock_->sleeps, std::vector<std::chrono::nanoseconds>(10, 1s));
}

}  // namespace
}  // namespace acmev1
