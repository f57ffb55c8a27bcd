// The whole flow against a real ACME server: Debian's pebble, with
// pebble-challtestsrv as its DNS, both on 127.0.0.1 with free ports, pebble's
// TLS certificate from a test CA that TL_CA_FILE names. pebble rejects 30% of
// good nonces, so the badNonce retry runs too.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/third/acme/acmev2/acme.h"

namespace acmev2 {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::Process;
using httpclient::testing::TempDir;

// Real time, but waits twenty times shorter: the back-off rules have their
// own tests, and pebble needs no patience.
class QuickClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    return SystemClock()->Sleep(ctx, d / 20);
  }
  std::optional<std::chrono::milliseconds> Jitter() override { return SystemClock()->Jitter(); }
};

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"pebble", "pebble-challtestsrv", "openssl"}) {
      int status = -1;
      httpclient::testing::Run(std::string("command -v ") + tool + " >/dev/null", &status);
      ASSERT_EQ(status, 0) << tool << " is not installed: run scripts/install-deps.sh";
    }
    ASSERT_TRUE(httpclient::testing::MakeTestPKI(dir_.path())) << "openssl could not make pebble's certificate";
    acme_port_ = httpclient::testing::FreePort();
    mgmt_port_ = httpclient::testing::FreePort();
    chall_port_ = httpclient::testing::FreePort();
    dns_port_ = httpclient::testing::FreeTCPAndUDPPort();
    ASSERT_TRUE(acme_port_ && mgmt_port_ && chall_port_ && dns_port_);

    const auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    challtestsrv_ = std::make_unique<Process>(
        std::vector<std::string>{"pebble-challtestsrv", "-management", addr(chall_port_), "-dns01", addr(dns_port_),
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1"},
        std::vector<std::string>{}, dir_.File("challtestsrv.log"));
    nlohmann::json config = {{"pebble",
                              {{"listenAddress", addr(acme_port_)},
                               {"managementListenAddress", addr(mgmt_port_)},
                               {"certificate", dir_.File("server.pem")},
                               {"privateKey", dir_.File("server.key")},
                               // Nothing listens there: only DNS-01 is answered.
                               {"httpPort", httpclient::testing::FreePort()},
                               {"tlsPort", httpclient::testing::FreePort()},
                               {"ocspResponderURL", ""},
                               {"externalAccountBindingRequired", false}}}};
    httpclient::testing::WriteFile(dir_.File("pebble.json"), config.dump(2));
    pebble_ = std::make_unique<Process>(
        std::vector<std::string>{"pebble", "-config", dir_.File("pebble.json"), "-dnsserver", addr(dns_port_)},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=30"}, dir_.File("pebble.log"));
    ASSERT_TRUE(httpclient::testing::WaitForPort(chall_port_))
        << "pebble-challtestsrv did not start: " << httpclient::testing::ReadFile(dir_.File("challtestsrv.log"));
    ASSERT_TRUE(httpclient::testing::WaitForPort(acme_port_) && httpclient::testing::WaitForPort(mgmt_port_))
        << "pebble did not start: " << httpclient::testing::ReadFile(dir_.File("pebble.log"));

    // The client finds the directory through the setting and trusts pebble
    // through the test CA.
    ::setenv("TL_ACME_V2_DIRECTORY", ("https://127.0.0.1:" + std::to_string(acme_port_) + "/dir").c_str(), 1);
    httpclient::testing::InitConfig(dir_.path(), dir_.File("ca.pem"));
    ::unsetenv("TL_ACME_V2_DIRECTORY");
  }

  void TearDown() override {
    // Both peers end with the test, whatever happened.
    pebble_.reset();
    challtestsrv_.reset();
  }

  std::unique_ptr<Client> NewClient(std::shared_ptr<EVP_PKEY> key) {
    auto c = std::make_unique<Client>();
    c->Key = std::move(key);
    c->Clock = std::make_shared<QuickClock>();
    // A ceiling for each wait loop, including the retries after rejected
    // nonces. pebble is a separate program that a loaded machine slows far
    // more than the tests' own code: in stress rounds on 8 cores its
    // requests took 30 to 50 times as long as on a quiet machine, and one
    // nonce-retry loop ran past a 60 s ceiling. No test here waits for it.
    c->WaitTimeout = 5min;
    // Counts the nonces pebble rejects, to show the retry ran.
    c->HTTPClient = [this](const httpclient::Request& req) {
      auto resp = httpclient::Do(req);
      if (resp && resp->status == 400 && resp->body.find("urn:ietf:params:acme:error:badNonce") != std::string::npos) {
        ++bad_nonces_;
      }
      return resp;
    };
    return c;
  }

  base::Status SetTXT(const std::string& host, const std::string& value) {
    httpclient::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(chall_port_) + "/set-txt";
    req.body = nlohmann::json({{"host", host}, {"value", value}}).dump();
    TL_ASSIGN_OR_RETURN(auto resp, httpclient::Do(req));
    if (resp.status != 200) return base::Fail("set-txt: status " + std::to_string(resp.status));
    return {};
  }

  TempDir dir_;
  int acme_port_ = 0, mgmt_port_ = 0, chall_port_ = 0, dns_port_ = 0;
  std::unique_ptr<Process> challtestsrv_, pebble_;
  std::atomic<int> bad_nonces_{0};
  // No deadline in real time for a whole test: each wait loop ends at the
  // client's WaitTimeout and each request at its own time-outs.
  base::Context ctx_;
};

std::shared_ptr<EVP_PKEY> Shared(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

TEST_F(PebbleTest, AccountsWithEachKeyKind) {
  for (auto key : {Shared(EVP_RSA_gen(2048)), Shared(EVP_EC_gen("P-384")), Shared(EVP_EC_gen("P-521"))}) {
    SCOPED_TRACE(EVP_PKEY_get0_type_name(key.get()));
    auto client = NewClient(key);
    Account in;
    in.Contact = {"mailto:admin@tl.test"};
    in.TermsAgreed = true;
    auto created = client->CreateAccount(ctx_, in);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    EXPECT_EQ(created->Status, "valid");
    EXPECT_TRUE(created->URL.starts_with("https://127.0.0.1:" + std::to_string(acme_port_) + "/")) << created->URL;
    // A client that only holds the key finds the same account.
    auto found = NewClient(key)->GetAccount(ctx_);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->URL, created->URL);
    EXPECT_EQ(found->Contact, in.Contact);
  }
  // An unknown key has no account.
  auto none = NewClient(Shared(EVP_EC_gen("P-256")))->GetAccount(ctx_);
  ASSERT_FALSE(none.has_value());
  ASSERT_NE(AsProblem(none.error()), nullptr) << none.error().message();
  EXPECT_EQ(AsProblem(none.error())->Type, "urn:ietf:params:acme:error:accountDoesNotExist");
}

TEST_F(PebbleTest, OrderWithWildcardThroughDNS01) {
  auto account_key = Shared(EVP_EC_gen("P-256"));
  {
    Account in;
    in.TermsAgreed = true;
    auto created = NewClient(account_key)->CreateAccount(ctx_, in);
    ASSERT_TRUE(created.has_value()) << created.error().message();
  }
  // A fresh client for the stored account: it looks its URL up first.
  auto client = NewClient(account_key);
  Order want;
  want.Identifiers = {{"dns", "www.tl.test"}, {"dns", "*.tl.test"}};
  auto order = client->CreateOrder(ctx_, want);
  ASSERT_TRUE(order.has_value()) << order.error().message();
  EXPECT_EQ(order->Status, "pending");
  ASSERT_EQ(order->Authorizations.size(), 2u);

  std::vector<std::string> accepted;
  for (const auto& url : order->Authorizations) {
    auto authz = client->GetAuthorization(ctx_, url);
    ASSERT_TRUE(authz.has_value()) << authz.error().message();
    EXPECT_EQ(authz->Status, "pending");
    const Challenge* dns01 = nullptr;
    for (const auto& c : authz->Challenges) {
      if (c.Type == "dns-01") dns01 = &c;
    }
    ASSERT_NE(dns01, nullptr);
    EXPECT_EQ(dns01->Status, "pending");
    auto value = client->DNS01ChallengeRecord(dns01->Token);
    ASSERT_TRUE(value.has_value());
    ASSERT_TRUE(SetTXT("_acme-challenge." + authz->Identifier.Value + ".", *value).has_value());
    auto answered = client->AcceptChallenge(ctx_, *dns01);
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    EXPECT_EQ(answered->URL, dns01->URL);
    accepted.push_back(url);
  }
  for (const auto& url : accepted) {
    auto done = client->WaitAuthorization(ctx_, url);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_EQ(done->Status, "valid");
  }

  certutil::CsrRequest req;
  req.CommonName = "www.tl.test";
  req.SANs = {"www.tl.test", "*.tl.test"};
  req.KeyAlgo = 3;
  req.KeyStrength = 256;
  auto csr = req.CreateX509();
  ASSERT_TRUE(csr.has_value()) << csr.error().message();
  auto chain = client->FinalizeOrder(ctx_, order->FinalizeURL, csr->DER);
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  ASSERT_GE(chain->size(), 2u);

  // pebble's root from its management interface, and openssl's verdict.
  auto root = httpclient::Do({.url = "https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0"});
  ASSERT_TRUE(root.has_value()) << root.error().message();
  ASSERT_EQ(root->status, 200);
  httpclient::testing::WriteFile(dir_.File("root.pem"), root->body);
  std::string leaf, intermediates;
  for (size_t i = 0; i < chain->size(); ++i) {
    std::string pem = certutil::pem::EncodeToMemory({"CERTIFICATE", {}, (*chain)[i]});
    (i == 0 ? leaf : intermediates) += pem;
  }
  httpclient::testing::WriteFile(dir_.File("leaf.pem"), leaf);
  httpclient::testing::WriteFile(dir_.File("intermediates.pem"), intermediates);
  int status = -1;
  const std::string verdict = httpclient::testing::Run(
      "openssl verify -CAfile '" + dir_.File("root.pem") + "' -untrusted '" + dir_.File("intermediates.pem") + "' '" +
          dir_.File("leaf.pem") + "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << verdict;
  EXPECT_NE(verdict.find(": OK"), std::string::npos) << verdict;
  const std::string names =
      httpclient::testing::Run("openssl x509 -noout -ext subjectAltName -in '" + dir_.File("leaf.pem") + "'");
  EXPECT_NE(names.find("DNS:www.tl.test"), std::string::npos) << names;
  EXPECT_NE(names.find("DNS:*.tl.test"), std::string::npos) << names;

  // The order reads back as valid; keep reading until pebble has rejected a
  // nonce at least once (30% of them), so the retry is known to have run.
  for (int i = 0; i < 100 && bad_nonces_ == 0; ++i) {
    auto again = client->GetOrder(ctx_, order->URL);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->Status, "valid");
  }
  EXPECT_GT(bad_nonces_.load(), 0);

  // Revocation signed with the certificate's own key.
  std::shared_ptr<EVP_PKEY> cert_key = Shared(csr->Key.evp());
  EVP_PKEY_up_ref(cert_key.get());
  auto revoked = client->RevokeCert(ctx_, cert_key, chain->front(), 0);
  EXPECT_TRUE(revoked.has_value()) << revoked.error().message();
}

TEST_F(PebbleTest, DeactivatedAuthorizationEndsTheWait) {
  auto client = NewClient(Shared(EVP_EC_gen("P-256")));
  Account in;
  in.TermsAgreed = true;
  ASSERT_TRUE(client->CreateAccount(ctx_, in).has_value());
  Order want;
  want.Identifiers = {{"dns", "gone.tl.test"}};
  auto order = client->CreateOrder(ctx_, want);
  ASSERT_TRUE(order.has_value()) << order.error().message();
  const std::string url = order->Authorizations.at(0);
  ASSERT_TRUE(client->DeactivateAuthorization(ctx_, url).has_value());
  auto waited = client->WaitAuthorization(ctx_, url);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "acme: authorization for identifier gone.tl.test is deactivated");
  ASSERT_NE(AsAuthorizationError(waited.error()), nullptr);
}

}  // namespace
}  // namespace acmev2
