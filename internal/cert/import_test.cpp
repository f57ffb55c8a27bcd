// The order-service download of the certificate import: time-out, trust,
// body cap, schemes, and texts fit for logs; the URL helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "internal/cert/cert.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/helper/url.h"

namespace cert {
namespace {

namespace hc = httpclient::testing;

std::string SourceDir() {
  const char* dir = std::getenv("TL_SOURCE_DIR");
  return dir ? dir : ".";
}

class FetchOrderCertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new hc::TempDir();
    ASSERT_TRUE(hc::MakeTestPKI(dir_->path()));
    hc::InitConfig(dir_->path(), dir_->File("ca.pem"));
    const std::string script = SourceDir() + "/pkg/helper/httpclient/testdata/test_server.py";
    https_ = new hc::Process({"/usr/bin/python3", script, dir_->File("server.pem"), dir_->File("server.key")});
    port_ = std::atoi(https_->FirstLine().c_str());
  }
  static void TearDownTestSuite() {
    delete https_;
    delete dir_;
  }
  void SetUp() override { ASSERT_GT(port_, 0); }
  static std::string S(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  static inline hc::TempDir* dir_ = nullptr;
  static inline hc::Process* https_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(FetchOrderCertTest, FetchesOnce) {
  auto r = FetchOrderCert(S("/echo?version=v2"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"path\": \"/echo?version=v2\""), std::string::npos) << r->body;
  // A redirect is not followed: its status is the answer.
  auto moved = FetchOrderCert(S("/redirect?to=/echo"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
}

// The server never answers /hang: only the time-out ends the download, and
// not before it is due.
TEST_F(FetchOrderCertTest, SlowServerEndsAtTheTimeOut) {
  const auto start = std::chrono::steady_clock::now();
  auto r = FetchOrderCert(S("/hang"), std::chrono::milliseconds(800));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(hc::IsTimeOut(r.error().message())) << r.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, helper::testing::kWaitCeiling);
}

TEST_F(FetchOrderCertTest, BodyCapAndSchemes) {
  auto big = FetchOrderCert(S("/big?n=" + std::to_string(kImportMaxBody + 1)));
  EXPECT_FALSE(big);
  auto ok = FetchOrderCert(S("/big?n=" + std::to_string(1000)));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body.size(), 1000u);
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/", "not a url"}) {
    EXPECT_FALSE(FetchOrderCert(url)) << url;
  }
}

TEST_F(FetchOrderCertTest, UntrustedServerRefusedAndCredentialsNotInErrors) {
  hc::InitConfig(dir_->path(), "");
  auto r = FetchOrderCert("https://user:s3cr3t@127.0.0.1:" + std::to_string(port_) + "/echo?token=t0ps3cret");
  hc::InitConfig(dir_->path(), dir_->File("ca.pem"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos) << r.error().message();
  EXPECT_EQ(r.error().message().find("t0ps3cret"), std::string::npos) << r.error().message();
}

TEST(ImportURLTest, QueryUnescapeAndLogForm) {
  EXPECT_EQ(*helper::QueryUnescape("https%3A%2F%2Fa.example%2Fx%3Fk%3D1+2"), "https://a.example/x?k=1 2");
  EXPECT_EQ(*helper::QueryUnescape(""), "");
  for (const std::string bad : {"%", "%4", "%zz", "a%G1"}) EXPECT_FALSE(helper::QueryUnescape(bad)) << bad;
  EXPECT_EQ(URLForLog("https://user:pw@host.example:8443/path?token=x#f"), "https://host.example:8443");
  EXPECT_EQ(URLForLog("http://h/p"), "http://h");
  EXPECT_EQ(URLForLog("no scheme"), "");
}

}  // namespace
}  // namespace cert
