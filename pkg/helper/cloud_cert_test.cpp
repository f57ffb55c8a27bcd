/*
 * Checks how the certificate adapters turn service answers into results or errors, using two fake
 * HTTPS services run as Python processes. The suite starts both fakes once, points the service
 * URLs at them through the environment and initialises the configuration with the test CA. Each
 * table case first tells the matching fake what its next answer is, then makes one adapter call
 * and renders the outcome as "=" plus values or as the error message. The cases cover quoted and
 * plain integers, out-of-range and non-integer numbers, wrong member types, invalid UTF-8 and
 * nesting 100000 levels deep.
 */
#include "pkg/helper/cloud_cert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/httpclient/testing.h"

namespace helper {
namespace {

namespace ht = httpclient::testing;

// The cloud certificate adapters against the fake services (Alibaba Cloud
// certificate service and Tencent Cloud SSL, HTTPS with a test CA), each
// told to give one answer exactly as written.
class CloudCertAnswerTest : public ::testing::Test {
 protected:
  // The PKI must exist before the fakes start, since each fake is given server.pem and server.key
  // from this directory.
  static void SetUpTestSuite() {
    dir_ = new ht::TempDir();
    ASSERT_TRUE(ht::MakeTestPKI(dir_->path()));
    aliyun_ = Start("aliyun");
    qcloud_ = Start("qcloudssl");
    ::setenv("TL_ALIYUN_CAS_URL", aliyun_.second.c_str(), 1);
    ::setenv("TL_QCLOUD_SSL_URL", qcloud_.second.c_str(), 1);
    // Runs only after both fakes are up and their URLs are in the environment.
    ht::InitConfig(dir_->path(), dir_->File("ca.pem"));
  }
  static void TearDownTestSuite() {
    // The fake processes are released before the directory holding their certificate and key is
    // deleted.
    aliyun_.first.reset();
    qcloud_.first.reset();
    ::unsetenv("TL_ALIYUN_CAS_URL");
    ::unsetenv("TL_QCLOUD_SSL_URL");
    delete dir_;
    dir_ = nullptr;
  }

  using Fake = std::pair<std::unique_ptr<ht::Process>, std::string>;  // the process and its base URL
  // The script path comes from TL_SOURCE_DIR, and mode picks which service the fake imitates.
  static Fake Start(const std::string& mode) {
    const std::string script = std::string(std::getenv("TL_SOURCE_DIR")) + "/internal/tlcore/testdata/fake_dns.py";
    auto p = std::make_unique<ht::Process>(
        std::vector<std::string>{"python3", script, mode, dir_->File("server.pem"), dir_->File("server.key")});
    // The fake's first line of output is its port. An empty line means it did not start, which is
    // reported without stopping the suite.
    const std::string port = p->FirstLine();
    EXPECT_FALSE(port.empty()) << "the fake " << mode << " service did not start";
    return {std::move(p), "https://127.0.0.1:" + port};
  }

  // The next request to the fake at base is answered with status and body.
  static void AnswerNext(const std::string& base, long status, const std::string& body) {
    httpclient::Request req;
    req.method = "POST";
    // The /_next control path takes the status in the query and the body as given, and applies to
    // the next request only. Each case must therefore queue exactly one answer before its call.
    req.url = base + "/_next?do=answer&status=" + std::to_string(status);
    req.body = body;
    auto resp = httpclient::Do(req);
    // A failing ASSERT in a helper leaves only this function; the test goes on to make its call.
    ASSERT_TRUE(resp) << resp.error().message();
  }

  // The fields are static, so the fakes and certificates are made once for the whole suite.
  static inline ht::TempDir* dir_ = nullptr;
  static inline Fake aliyun_, qcloud_;
};

TEST_F(CloudCertAnswerTest, UnexpectedAnswersFailCleanly) {
  const Credentials aliyun = {{"AccessKeyId", "LTAItestid"}, {"AccessKeySecret", "ali-secret"}};
  const Credentials qcloud = {{"SecretId", "AKIDsslid"}, {"SecretKey", "ssl-secret"}};
  const dns_model::PushToCloudParams upload{0, "chain", "key", "", "name", ""};
  // This is 100000 opening brackets followed by 100000 closing ones. The JSON is well formed but
  // too deep to accept, so the expected error contains "nested deeper".
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  enum class Op { kList, kDetail, kCreate, kUpload };
  struct Case {
    Op op;
    std::string body;
    std::string want;  // "=" and the result, or a part of the error
  };
  // In the first case, "Id":"42" with Expired true gives "=3 42 n 1": the quoted id reads as 42,
  // and total is TotalCount rather than the single list entry. The numbers 1e300 and
  // 184467440737095516152.5 are valid JSON but not integers in range.
  const Case cases[] = {
      {Op::kList, R"({"TotalCount":3,"CertificateList":[{"Id":"42","Name":"n","Expired":true}]})", "=3 42 n 1"},
      {Op::kList, R"({"TotalCount":1e300,"CertificateList":[]})",
       "aliyun: unexpected answer (HTTP 200): json: member \"TotalCount\" is not an integer within range"},
      {Op::kList, R"({"TotalCount":1,"CertificateList":[{"Id":184467440737095516152.5}]})",
       "aliyun: unexpected answer (HTTP 200): json: member \"Id\" is not an integer within range"},
      {Op::kList, R"({"TotalCount":1,"CertificateList":[{"Id":1,"Expired":"true"}]})",
       "json: member \"Expired\" is a string, not a bool"},
      {Op::kList, R"({"TotalCount":1,"CertificateList":[7]})", "json: member \"CertificateList\" holds a value"},
      {Op::kList, R"({"CertificateList":)" + deep + "}", "aliyun: unexpected answer (HTTP 200): json: nested deeper"},
      {Op::kDetail, R"({"Key":5,"Cert":"c"})", "aliyun: unexpected answer (HTTP 200): json: member \"Key\" is a number"},
      {Op::kDetail, "{\"Key\":\"k\",\"Cert\":\"\xc0\xaf\"}", "json: the document is not valid UTF-8"},
      {Op::kCreate, R"({"CertId":1e300})", "json: member \"CertId\" is not an integer within range"},
      {Op::kCreate, R"({"CertId":"12 "})", "json: member \"CertId\" is not a decimal integer"},
      {Op::kCreate, R"({"RequestId":"r"})", "aliyun: unexpected answer (HTTP 200): the answer holds no CertId"},
      {Op::kCreate, R"({"CertId":77})", "=77"},
      {Op::kUpload, R"({"Response":{"CertificateId":7}})", "=7"},
      {Op::kUpload, R"({"Response":{"CertificateId":[1]}})",
       "tencentcloud: unexpected answer (HTTP 200): json: member \"CertificateId\" is an array, not a string or an "
       "integer"},
      {Op::kUpload, R"({"Response":{"Error":"boom"}})",
       "tencentcloud: unexpected answer (HTTP 200): json: member \"Error\" is a string, not an object"},
      {Op::kUpload, R"({"Response":5})", "json: member \"Response\" is a number, not an object"},
      {Op::kUpload, R"({"Response":{"Error":{"Code":"c","Message":)" + deep + "}}}", "json: nested deeper"},
  };
  for (const Case& c : cases) {
    // Only the first 80 bytes of the body are traced, which keeps failure output short for the
    // deep cases.
    SCOPED_TRACE(c.body.substr(0, 80));
    std::string got;
    // Success renders as "=" followed by the value lambda's text. A success where an error was
    // wanted fails the substring check, and an error where a value was wanted fails the equality
    // check.
    auto text = [](const auto& r, auto value) { return r ? "=" + value(*r) : r.error().message(); };
    switch (c.op) {
      case Op::kList:
        AnswerNext(aliyun_.second, 200, c.body);
        // The list renderer reads certs.at(0), so a success case must carry at least one
        // certificate; at() throws on an empty page instead of reading past it.
        got = text(GetCertListFromAliyun(aliyun, 1, 10), [](const AliyunCertPage& p) {
          return std::to_string(p.total) + " " + std::to_string(p.certs.at(0).Id) + " " + p.certs.at(0).Name + " " +
                 std::to_string(p.certs.at(0).Expired);
        });
        break;
      case Op::kDetail:
        AnswerNext(aliyun_.second, 200, c.body);
        // For detail answers, only the key is compared.
        got = text(GetCertDetailFromAliyun(aliyun, 1), [](const AliyunCertDetail& d) { return d.key; });
        break;
      case Op::kCreate:
        AnswerNext(aliyun_.second, 200, c.body);
        got = text(AddCertToAliyun(aliyun, upload), [](const std::string& id) { return id; });
        break;
      case Op::kUpload:
        // Upload answers are queued on the Tencent fake; the other three ops use the Alibaba fake.
        AnswerNext(qcloud_.second, 200, c.body);
        got = text(AddCertToQCloud(qcloud, upload), [](const std::string& id) { return id; });
        break;
    }
    // A want beginning with "=" must match whole; any other want need only appear somewhere in the
    // error text.
    if (c.want.starts_with("=")) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace helper
