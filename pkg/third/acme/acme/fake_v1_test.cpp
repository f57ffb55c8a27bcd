// The version 1 front against the fake version 1 server of the protocol
// client's tests (python3 with the cryptography package) on 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/ec.h>

#include <nlohmann/json.hpp>

#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/third/acme/acme/acme.h"

namespace acme {
namespace {

using httpclient::testing::Process;
using httpclient::testing::TempDir;

TEST(AcmeFrontV1, RegistersAuthorizesAcceptsAndIssues) {
  TempDir dir;
  ASSERT_TRUE(httpclient::testing::MakeTestPKI(dir.path())) << "openssl could not make the test CA";
  // Without TL_SOURCE_DIR the script path is taken relative to the current directory.
  const char* src = std::getenv("TL_SOURCE_DIR");
  const std::string script = std::string(src ? src : ".") + "/pkg/third/acme/acmev1/testdata/fake_acme_v1.py";
  Process server({"/usr/bin/python3", script, dir.File("server.pem"), dir.File("server.key"), dir.File("ca.pem"),
                  dir.File("ca.key")});
  // The server's first output line is its port. Anything unreadable there makes atoi give 0, which
  // fails the check below.
  const int port = std::atoi(server.FirstLine().c_str());
  ASSERT_GT(port, 0) << "the fake ACME server did not start (python3 with the cryptography package is needed)";
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // The test directory and the test CA file are handed to the HTTP client setup before any client
  // request.
  httpclient::testing::InitConfig(dir.path(), dir.File("ca.pem"));

  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  auto client = NewClient("v1", key, base + "/directory", "dns-01", "_acme-challenge");
  ASSERT_TRUE(client);
  base::Context ctx;
  auto acct = (*client)->Register(ctx, {"mailto:admin@a.test"});
  ASSERT_TRUE(acct) << acct.error().message();
  EXPECT_FALSE(acct->URI.empty());
  EXPECT_EQ(acct->Contact, std::vector<std::string>{"mailto:admin@a.test"});

  // The fake v1 server returns one dns-01 challenge per name. Its Path is the auth path joined to
  // the subdomain "shop", and a v1 order has no URI.
  auto order = (*client)->Authorize(ctx, {"shop.a.test"});
  ASSERT_TRUE(order) << order.error().message();
  ASSERT_EQ(order->Challenges.size(), 1u);
  const ChallengeDetail& d = order->Challenges[0];
  EXPECT_EQ(d.Domain, "shop.a.test");
  EXPECT_EQ(d.Method, "dns-01");
  EXPECT_EQ(d.Path, "_acme-challenge.shop");
  EXPECT_FALSE(d.Value.empty());
  EXPECT_TRUE(order->URI.empty());
  // Version 1 records carry the zero validation time.
  EXPECT_EQ(nlohmann::ordered_json(d.Chal)["validated"], "0001-01-01T00:00:00Z");

  httpclient::Request txt;
  txt.method = "POST";
  txt.url = base + "/ctl/txt";
  // Publishes the TXT record on the fake server under the full name,
  // "_acme-challenge.shop.a.test", with the DNS-01 value.
  txt.body = nlohmann::json({{"name", d.Path + ".a.test"}, {"value", d.Value}}).dump();
  auto published = httpclient::Do(txt);
  ASSERT_TRUE(published && published->status == 200);

  // The TXT record must be published before Accept, or the fake server would find no value to
  // check.
  auto accepted = (*client)->Accept(ctx, *order);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->Challenges[0].Chal.Status, "valid");

  int status = -1;
  // Makes a P-256 key and a DER CSR for shop.a.test in the temp directory. The exit status must be
  // 0 before the CSR is used.
  httpclient::testing::Run("cd '" + dir.path() + "' && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                           "-nodes -keyout leaf.key -subj /CN=shop.a.test -addext subjectAltName=DNS:shop.a.test "
                           "-outform DER -out leaf.csr 2>/dev/null",
                           &status);
  ASSERT_EQ(status, 0);
  // The CSR bytes are sent with the accepted order. A chain and a certificate URL must come back.
  auto issued = (*client)->CreateCert(ctx, httpclient::testing::ReadFile(dir.File("leaf.csr")), *accepted);
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_FALSE(issued->Chain.empty());
  EXPECT_FALSE(issued->URL.empty());
}

}  // namespace
}  // namespace acme
