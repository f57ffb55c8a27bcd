/*
 * Runs the record entry points against a local fake HTTPS service, one platform at a time, with a
 * real keystore. Each fixture starts the fake script with a throwaway PKI, points the service URL
 * settings and the CA file at it, and saves API keys. Tests call AddRecordToCloud and
 * DelCloudRecord, inspect the fake's /_state (its records and recorded calls), or steer its next
 * answer through /_next. The parameterised suite repeats the same checks for each entry of
 * Platforms(), and the per-platform fixtures cover behaviour specific to one adapter.
 */
#include "internal/tlcore/cloud_record.h"

#include <chrono>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "pkg/helper/cloud_dns.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/helper/sign_util.h"

namespace tlcore {
namespace {

namespace ht = httpclient::testing;
using nlohmann::json;

// The fully qualified name every test record uses; Records() filters the fake's state by it.
constexpr char kName[] = "_acme-challenge.example.com";
// All the base URL settings; TearDown unsets each of them so that no setting leaks into the next
// test.
constexpr const char* kSettings[] = {"TL_ALIYUN_DNS_URL",     "TL_ALIYUN_DOMAIN_URL", "TL_QCLOUD_CNS_URL",
                                     "TL_HUAWEI_DNS_URL",     "TL_CLOUDFLARE_API_URL", "TL_DNSPOD_API_URL",
                                     "TL_DNSCOM_API_URL",     "TL_GODADDY_API_URL"};

// One platform: its id (also the fake's mode), the setting of its base URL,
// and what the fake answers.
struct Platform {
  std::string id, url_setting, url_suffix;
  // wrong_secret keeps the id from good and changes only the secret, so the request reaches the
  // signature check rather than an unknown-key path.
  CredentialMap good, wrong_secret;
  std::string auth_error;   // part of the error with the wrong secret
  std::string fail_error;   // part of the error of the service's error answer
  std::string sent_value;   // the value as stored at the service
  int ttl = 0;              // TTL the record gets
  bool placed_without_id = false;  // removed with (value, fully qualified name)
};

// Lets gtest print the parameter by its id in failure messages.
std::ostream& operator<<(std::ostream& os, const Platform& p) { return os << p.id; }

const std::vector<Platform>& Platforms() {
  // Built once as a function-local static, so ValuesIn and Find share one list. Huawei's expected
  // stored value keeps its surrounding double quotes, and Huawei and GoDaddy are the two entries
  // placed without an id.
  static const std::vector<Platform> list = {
      {"aliyun", "TL_ALIYUN_DNS_URL", "",
       {{"AccessKeyId", "LTAItestid"}, {"AccessKeySecret", "ali-secret"}},
       {{"AccessKeyId", "LTAItestid"}, {"AccessKeySecret", "wrong"}},
       "aliyun: SignatureDoesNotMatch", "您没有管理云解析(DNS)的权限，请前往阿里云设置", "tok-1", 600},
      {"qcloud", "TL_QCLOUD_CNS_URL", "",
       {{"SecretId", "AKIDtestid"}, {"SecretKey", "qc-secret"}},
       {{"SecretId", "AKIDtestid"}, {"SecretKey", "wrong"}},
       "[4100](AuthFailure.SignatureFailure): signature verification failed", "腾讯云内部服务错误，请稍后重试", "tok-1",
       600},
      {"huaweicloud", "TL_HUAWEI_DNS_URL", "",
       {{"AccessKeyId", "HWTESTAK"}, {"SecretAccessKey", "hw-secret"}},
       {{"AccessKeyId", "HWTESTAK"}, {"SecretAccessKey", "wrong"}},
       "您添加的华为云API秘钥有误，请检查", "获取华为云域名列表失败(DNS.0005)：message:Internal error", "\"tok-1\"", 300,
       true},
      {"cloudflare", "TL_CLOUDFLARE_API_URL", "/client/v4",
       {{"LoginEmail", "user@example.com"}, {"GlobalAPIKey", "cf-key"}},
       {{"LoginEmail", "user@example.com"}, {"GlobalAPIKey", "wrong"}},
       "cloudflare: failed to find zone example.com: HTTP status 403: Unknown X-Auth-Key or X-Auth-Email",
       "cloudflare: failed to find zone example.com: HTTP status 400: DNS Validation Error", "tok-1", 120},
      {"dnspod", "TL_DNSPOD_API_URL", "",
       {{"ID", "1234"}, {"Token", "dp-token"}},
       {{"ID", "1234"}, {"Token", "wrong"}},
       "API call failed: Could not get domains: Login fail, please check login info.",
       "API call failed: Could not get domains: Login fail too many times", "tok-1", 600},
      {"dnscom", "TL_DNSCOM_API_URL", "",
       {{"APIKey", "dc-key"}, {"APISecret", "dc-secret"}},
       {{"APIKey", "dc-key"}, {"APISecret", "wrong"}},
       "hash校验失败", "http status code: 500 Internal Server Error", "tok-1", 300},
      {"godaddy", "TL_GODADDY_API_URL", "",
       {{"Key", "gd-key"}, {"Secret", "gd-secret"}},
       {{"Key", "gd-key"}, {"Secret", "wrong"}},
       "could not read records; Status: 401", "Status: 422", "tok-1", 600, true},
  };
  return list;
}

const Platform& Find(const std::string& id) {
  for (const Platform& p : Platforms()) {
    if (p.id == id) return p;
  }
  // An unknown id is a mistake in the test setup, so this throws rather than returning some
  // platform.
  throw std::logic_error("no platform " + id);
}

// A keystore with a master key and the fake service of one platform.
class FakeDNSTest : public testing::KeysTest {
 protected:
  // One PKI per suite: the CA, the server certificate and the key are made once and shared by
  // every test of the fixture.
  static void SetUpTestSuite() {
    pki_ = new ht::TempDir();
    ASSERT_TRUE(ht::MakeTestPKI(pki_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void Start(const Platform& platform) {
    platform_ = &platform;
    // TL_SOURCE_DIR must be set in the environment to locate the fake service script.
    const std::string script = std::string(::getenv("TL_SOURCE_DIR")) + "/internal/tlcore/testdata/fake_dns.py";
    // The fake gets the platform id as its mode, plus the server certificate and key for its HTTPS
    // listener.
    fake_ = std::make_unique<ht::Process>(std::vector<std::string>{
        "python3", script, platform.id, pki_->File("server.pem"), pki_->File("server.key")});
    ASSERT_TRUE(fake_->started());
    // The fake prints its listening port as its first line of output; an empty line means it did
    // not start.
    port_ = fake_->FirstLine();
    ASSERT_FALSE(port_.empty()) << "the fake service did not start";
    base_ = "https://127.0.0.1:" + port_;
    // Every service setting points at the fake, so that nothing leaves this machine.
    for (const char* setting : kSettings) ::setenv(setting, base_.c_str(), 1);
    ::setenv(platform.url_setting.c_str(), (base_ + platform.url_suffix).c_str(), 1);
    ::setenv("TL_CA_FILE", pki_->File("ca.pem").c_str(), 1);
    // A busy machine may take longer than a service's own time-out to answer
    // a fake on the same machine; only the time-out tests set a short one.
    helper::testing::SetServiceTimeouts(helper::testing::kWaitCeiling);
    // A failed ASSERT above returns from Start before this line, so the keystore is set up only
    // when the fake is running.
    KeysTest::SetUp();
  }
  void TearDown() override {
    // Sets the service time-outs back to zero, undoing both the ceiling set in Start and the 400
    // ms of the time-out test.
    helper::testing::SetServiceTimeouts(std::chrono::milliseconds(0));
    for (const char* setting : kSettings) ::unsetenv(setting);
    ::unsetenv("TL_CA_FILE");
    KeysTest::TearDown();
    // The fake process is released last, after the keystore teardown.
    fake_.reset();
  }

  // An empty platform means the fixture's own platform; another id such as "route53" saves a key
  // that the dispatcher does not support. On failure the test is marked failed and 0 is returned.
  int64_t SaveKey(const CredentialMap& creds, const std::string& platform = "") {
    auto saved = SaveAPIKey(platform.empty() ? platform_->id : platform, "t", creds);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->id : 0;
  }

  dns_model::PushToCloudParams Params(int64_t key, const std::string& value = "tok-1") {
    // Positional init: key id, kName, "example.com", "_acme-challenge", "TXT", value. Tests change
    // Domain or RecordType by name afterwards.
    return {key, kName, "example.com", "_acme-challenge", "TXT", value};
  }

  // Sends a request to the fake's control paths. The body is parsed without exceptions, so a bad
  // body yields a discarded json value, and a failed request yields null json after marking the
  // test failed.
  json Control(const std::string& method, const std::string& path, const std::string& body = "") {
    httpclient::Request req;
    req.method = method;
    req.url = base_ + path;
    req.body = body;
    auto resp = httpclient::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? json::parse(resp->body, nullptr, false) : json();
  }

  // The records named kName at the fake service.
  std::vector<json> Records() {
    std::vector<json> out;
    const json state = Control("GET", "/_state");
    // Only kName records count, so records under other names, such as Huawei's longer decoy name,
    // do not change the sizes compared.
    for (const json& r : state["records"]) {
      if (r["name"] == kName) out.push_back(r);
    }
    return out;
  }

  // The service requests recorded by the fake.
  std::vector<json> Calls() {
    const json state = Control("GET", "/_state");
    // Every request the fake has seen, in order; tests read back() as the latest service call.
    return std::vector<json>(state["calls"].begin(), state["calls"].end());
  }

  // Shared by the suite; created in SetUpTestSuite and deleted in TearDownTestSuite.
  static inline ht::TempDir* pki_ = nullptr;
  const Platform* platform_ = nullptr;
  std::unique_ptr<ht::Process> fake_;
  std::string port_, base_;
};

class CloudRecordTest : public FakeDNSTest, public ::testing::WithParamInterface<Platform> {
 protected:
  // Starts the fake in the mode of the platform given as the test parameter.
  void SetUp() override { Start(GetParam()); }
};

TEST_P(CloudRecordTest, PlacesAndRemovesTheRecord) {
  const Platform& p = GetParam();
  const int64_t key = SaveKey(p.good);
  const size_t before = Records().size();  // GoDaddy holds another value under the name

  auto id = AddRecordToCloud(Params(key));
  ASSERT_TRUE(id) << id.error().message();
  // An empty id is expected exactly for the platforms flagged placed_without_id.
  EXPECT_EQ(id->empty(), p.placed_without_id) << *id;
  auto records = Records();
  ASSERT_EQ(records.size(), before + 1);
  // The new record is taken as the last one listed, which assumes the fake appends new records.
  const json& placed = records.back();
  EXPECT_EQ(placed["type"], "TXT");
  EXPECT_EQ(placed["value"], p.sent_value);
  EXPECT_EQ(placed["ttl"], p.ttl);

  // Removal uses (value, fully qualified name) for platforms without ids and (id, registrable
  // domain) for the rest.
  auto removed = p.placed_without_id ? DelCloudRecord(key, "tok-1", kName) : DelCloudRecord(key, *id, "example.com");
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(Records().size(), before);
  // Checks that the sent value itself is gone, not only the count, because GoDaddy keeps another
  // value under the same name.
  for (const json& r : Records()) EXPECT_NE(r["value"], p.sent_value);
}

TEST_P(CloudRecordTest, AuthFailureErrorAnswerAndTimeOutEachGiveAClearError) {
  const Platform& p = GetParam();
  const size_t before = Records().size();

  // A fresh key with the wrong secret; the error must contain the platform's auth text but not the
  // secret.
  auto refused = AddRecordToCloud(Params(SaveKey(p.wrong_secret)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(p.auth_error), std::string::npos) << refused.error().message();
  // The secret never shows in the error.
  EXPECT_EQ(refused.error().message().find("wrong"), std::string::npos) << refused.error().message();

  const int64_t key = SaveKey(p.good);
  // Arms the fake so that its next service request gets an error answer.
  Control("POST", "/_next?do=error");
  auto failed = AddRecordToCloud(Params(key));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find(p.fail_error), std::string::npos) << failed.error().message();

  // 400 ms lies far below kWaitCeiling, so the hung request must end through the time-out; the
  // elapsed time is then checked against the ceiling.
  helper::testing::SetServiceTimeouts(std::chrono::milliseconds(400));
  Control("POST", "/_next?do=hang");
  auto start = std::chrono::steady_clock::now();
  auto late = AddRecordToCloud(Params(key));
  ASSERT_FALSE(late);
  EXPECT_LT(std::chrono::steady_clock::now() - start, helper::testing::kWaitCeiling);
  // A time-out must carry "do req" in its text and be recognised by IsTimeOut.
  EXPECT_NE(late.error().message().find("do req"), std::string::npos) << late.error().message();
  EXPECT_TRUE(ht::IsTimeOut(late.error().message())) << late.error().message();
  // None of the three failures may leave a record behind.
  EXPECT_EQ(Records().size(), before);
}

// An answer of a platform that is not what its API says: placing the record
// must fail with a clear error naming it, whatever the answer holds.
struct Unexpected {
  int skip;            // service requests answered as usual before this one
  // HTTP status the fake answers with.
  long status;
  std::string body;
  std::string error;   // part of the error
};

// Makes 100000 opening delimiters followed by 100000 closing ones, so Deep("[", "]") is 200000
// characters. This nests deeper than the JSON reader accepts, which gives the "nested deeper"
// errors.
std::string Deep(std::string_view open, std::string_view close) {
  std::string s;
  for (int i = 0; i < 100000; ++i) s += open;
  for (int i = 0; i < 100000; ++i) s += close;
  return s;
}

// For each platform, the malformed answers and the text each error must contain. skip picks the
// request that is replaced: skip 1 lets the first service request through and replaces the second.
// GoDaddy's 10000-byte body must be cut to 200 bytes plus its length.
const std::map<std::string, std::vector<Unexpected>>& UnexpectedAnswers() {
  static const std::map<std::string, std::vector<Unexpected>> cases = {
      {"aliyun",
       {{0, 200, R"({"Data":{"Domain":"example.com"}})",
         "aliyun: unexpected answer (HTTP 200): json: member \"Domain\" is a string, not an array"},
        {1, 200, R"({"RecordId":12345})", "aliyun: unexpected answer (HTTP 200): json: member \"RecordId\" is a number"},
        {1, 200, "{\"RecordId\":\"n\xff\"}", "aliyun: unexpected answer (HTTP 200): json: the document is not valid UTF-8"},
        {0, 200, R"({"Data":)" + Deep("[", "]") + "}", "aliyun: unexpected answer (HTTP 200): json: nested deeper"},
        {0, 403, R"({"Code":)" + Deep("[", "]") + "}", "aliyun: HTTP403:  (HTTP 403"}}},
      {"qcloud",
       {{0, 200, R"({"code":"0"})", "读取响应错误: unexpected answer (HTTP 200): json: member \"code\" is a string"},
        {0, 200, R"({"code":0,"data":{"domains":[{"id":1e300,"name":"example.com"}]}})",
         "读取响应错误: json: member \"id\" is not an integer within range"},
        {1, 200, R"({"code":0,"data":{"record":{"id":184467440737095516152}}})",
         "读取响应错误: unexpected answer (HTTP 200): json: member \"id\" is a number, not a string"},
        {1, 200, R"({"code":0,"data":{"record":{"id":"12a"}}})",
         "读取响应错误: unexpected answer (HTTP 200): json: member \"id\" is not a decimal integer"}}},
      {"huaweicloud",
       {{0, 200, R"({"zones":[{"id":5,"name":"example.com."}]})",
         "unexpected answer (HTTP 200): json: member \"id\" is a number, not a string"},
        {1, 200, R"({"metadata":{"total_count":1e300},"recordsets":[]})",
         "unexpected answer (HTTP 200): json: member \"total_count\" is not an integer within range"},
        {0, 500, R"({"code":)" + Deep("[", "]") + R"(,"message":"m"})", "json: nested deeper"},
        {2, 400, R"({"code":{"a":[1]},"message":"dup"})", "添加华为云DNS解析记录失败({...})：message:dup"}}},
      {"cloudflare",
       {{0, 200, R"({"success":"true","errors":[],"result":[]})",
         "cloudflare: failed to find zone example.com: unexpected answer (HTTP 200): "
         "json: member \"success\" is a string, not a bool"},
        {0, 400, R"({"success":false,"errors":[{"message":"m","code":)" + Deep("[", "]") + "}]}",
         "cloudflare: failed to find zone example.com: unexpected answer (HTTP 400): json: nested deeper"},
        {0, 400, R"({"success":false,"errors":[{"message":"m","code":[[7]]}]})",
         "cloudflare: failed to find zone example.com: HTTP status 400: m ([...])"},
        {0, 200, R"({"success":true,"result":[{"id":"z","name":1}]})",
         "json: member \"name\" is a number, not a string"},
        {1, 200, R"({"success":true,"result":{"id":7}})",
         "cloudflare: failed to create TXT record: unexpected answer (HTTP 200): json: member \"id\" is a number"}}},
      {"dnspod",
       {{0, 200, R"({"status": {"code": "1"}, "domains": [{"id": 5, "name": 1}]})",
         "API call failed: dnspod: unexpected answer (HTTP 200): json: member \"name\" is a number, not a string"},
        {0, 200, R"({"status": {"code": 1}})", "dnspod: unexpected answer (HTTP 200): json: member \"code\" is a number"},
        {0, 200, R"({"status": {"code": "1"}, "domains": [{"id": 18446744073709551616, "name": "example.com"}]})",
         "json: member \"id\" is not an integer within range"},
        {1, 200, R"({"status":{"code":"1"},"record":{"id":1.5}})",
         "dnspod: unexpected answer (HTTP 200): json: member \"id\" is not an integer within range"}}},
      {"dnscom",
       {{0, 200, R"({"code":"0","data":{}})", "dnscom: unexpected answer (HTTP 200): json: member \"code\" is a string"},
        {0, 200, R"({"code":0,"data":{"domainID":1e300}})",
         "dnscom: unexpected answer (HTTP 200): json: member \"domainID\" is not an integer within range"},
        {1, 200, R"({"code":0,"data":[]})", "dnscom: unexpected answer (HTTP 200): json: member \"data\" is an array"}}},
      {"godaddy",
       {{0, 200, R"([{"type":"TXT","name":"_acme-challenge","data":5}])",
         "godaddy: unexpected answer (HTTP 200): json: member \"data\" is a number, not a string"},
        {0, 200, R"({"a":1})", "godaddy: unexpected answer (HTTP 200): json: the record set is not a list"},
        {0, 500, std::string(10000, 'x'), "Status: 500; Body: " + std::string(200, 'x') + "...(10000 bytes)"}}},
  };
  return cases;
}

TEST_P(CloudRecordTest, UnexpectedAnswersFailCleanly) {
  const Platform& p = GetParam();
  const int64_t key = SaveKey(p.good);
  const size_t before = Records().size();
  // Each case arms one answer, tries one placement, and expects a failure whose message stays
  // within 1000 characters.
  for (const Unexpected& u : UnexpectedAnswers().at(p.id)) {
    SCOPED_TRACE(u.error);
    // The body goes as the POST body of the control request; status and skip go in its query.
    Control("POST", "/_next?do=answer&status=" + std::to_string(u.status) + "&skip=" + std::to_string(u.skip), u.body);
    auto added = AddRecordToCloud(Params(key));
    ASSERT_FALSE(added);
    EXPECT_NE(added.error().message().find(u.error), std::string::npos) << added.error().message();
    EXPECT_LE(added.error().message().size(), 1000u);
  }
  // No malformed answer may leave a record at the service.
  EXPECT_EQ(Records().size(), before);
  // Nothing is left over: the next placement works.
  EXPECT_TRUE(AddRecordToCloud(Params(key)));
}

// Declares a fixture bound to one platform, which SetUp starts through Find.
#define TL_PLATFORM_FIXTURE(Name, id)                \
  class Name : public FakeDNSTest {                  \
   protected:                                        \
    void SetUp() override { Start(Find(id)); }       \
  }
TL_PLATFORM_FIXTURE(AliyunRecordTest, "aliyun");
TL_PLATFORM_FIXTURE(QCloudRecordTest, "qcloud");
TL_PLATFORM_FIXTURE(HuaweiRecordTest, "huaweicloud");
TL_PLATFORM_FIXTURE(CloudflareRecordTest, "cloudflare");
TL_PLATFORM_FIXTURE(DNScomRecordTest, "dnscom");
TL_PLATFORM_FIXTURE(GoDaddyRecordTest, "godaddy");
// The dnspod fake is simply the service that runs here; the test itself saves a key with an
// unsupported platform id.
TL_PLATFORM_FIXTURE(UnknownPlatformTest, "dnspod");

TEST_F(AliyunRecordTest, UnknownKeyAndUnlistedDomainGiveTheirTexts) {
  // A key id the fake does not know must give the adapter's exact key-error text.
  auto unknown = AddRecordToCloud(Params(SaveKey({{"AccessKeyId", "nobody"}, {"AccessKeySecret", "x"}})));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "您输入的阿里云API秘钥有误，请检查");

  const int64_t key = SaveKey(platform_->good);
  auto params = Params(key);
  params.Domain = "example.net";
  auto missing = AddRecordToCloud(params);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "您的域名不在阿里云平台，请确认");

  ASSERT_TRUE(AddRecordToCloud(Params(key)));
  // The last recorded call is the add request; its action header and its whole query must match.
  const json add = Calls().back();
  EXPECT_EQ(add["headers"]["x-acs-action"], "AddDomainRecord");
  EXPECT_EQ(add["query"], json({{"DomainName", "example.com"}, {"RR", "_acme-challenge"}, {"Type", "TXT"},
                                {"Value", "tok-1"}}));  // TTL and line left to the service
}

TEST_F(QCloudRecordTest, FreshNonceEachRequestAndTheAdapterTexts) {
  // An unknown SecretId with a valid secret gives the adapter's own key-error text.
  auto unknown = AddRecordToCloud(Params(SaveKey({{"SecretId", "nobody"}, {"SecretKey", "qc-secret"}})));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "您输入的腾讯云API秘钥有误，请检查");

  const int64_t key = SaveKey(platform_->good);
  auto params = Params(key);
  params.Domain = "example.net";
  auto missing = AddRecordToCloud(params);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "您的域名不在腾讯云平台，请确认");

  auto id = AddRecordToCloud(Params(key));
  ASSERT_TRUE(id) << id.error().message();
  auto again = AddRecordToCloud(Params(key));
  // A second identical add is refused with its own message instead of adding a duplicate record.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "该域名已有证书正在验证，请等待颁发后重试");

  // Lists records through the helper with the raw credentials and looks for the numeric form of
  // the returned id.
  auto list = helper::GetQCloudRecordList(platform_->good, "example.com");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(helper::CheckQCloudRecordExist(*list, std::stoll(*id)));

  // A record id that is not a number asks for record 0.
  auto bad = DelCloudRecord(key, "not-a-number", "example.com");
  ASSERT_FALSE(bad);
  // The non-numeric id is sent as recordId "0", and the delete fails.
  EXPECT_EQ(Calls().back()["query"]["recordId"], "0");

  // Every recorded call must carry a different Nonce, and there must be at least six calls.
  std::set<std::string> nonces;
  const std::vector<json> calls = Calls();
  for (const json& c : calls) nonces.insert(c["query"]["Nonce"].get<std::string>());
  EXPECT_EQ(nonces.size(), calls.size());
  EXPECT_GE(calls.size(), 6u);
}

TEST_F(HuaweiRecordTest, SecondValueJoinsTheSetAndRemovalKeepsTheOther) {
  const int64_t key = SaveKey(platform_->good);
  ASSERT_TRUE(AddRecordToCloud(Params(key, "a")));
  ASSERT_TRUE(AddRecordToCloud(Params(key, "b")));
  auto records = Records();
  ASSERT_EQ(records.size(), 2u);
  // The fake stores TXT values in quotes; both values land in one record set, which the second add
  // updates with PUT.
  EXPECT_EQ(records[0]["value"], "\"a\"");
  EXPECT_EQ(records[1]["value"], "\"b\"");
  EXPECT_EQ(records[0]["id"], records[1]["id"]);  // one record set
  EXPECT_EQ(Calls().back()["method"], "PUT");

  // Removing one value keeps the other in the set; removing the last one deletes the set with
  // DELETE.
  ASSERT_TRUE(DelCloudRecord(key, "a", kName));
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["value"], "\"b\"");
  ASSERT_TRUE(DelCloudRecord(key, "b", kName));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Calls().back()["method"], "DELETE");

  // Removing a value that is already gone fails with the adapter's not-found text here, unlike
  // GoDaddy below.
  auto nothing = DelCloudRecord(key, "b", kName);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "删除失败，要删除的解析记录不存在");

  // The record set of a longer name that the service also lists is never touched.
  const json state = Control("GET", "/_state");
  // Only the decoy remains in the whole state, under its longer name.
  ASSERT_EQ(state["records"].size(), 1u);
  EXPECT_EQ(state["records"][0]["value"], "\"decoy\"");

  // A CNAME value is placed as it is.
  auto cname = Params(key, "target.example.org.");
  cname.RecordType = "CNAME";
  ASSERT_TRUE(AddRecordToCloud(cname));
  EXPECT_EQ(Records().back()["value"], "target.example.org.");
}

TEST_F(CloudflareRecordTest, UnknownZone) {
  auto params = Params(SaveKey(platform_->good));
  params.Domain = "example.net";
  auto missing = AddRecordToCloud(params);
  ASSERT_FALSE(missing);
  // A domain with no zone at the fake yields the provider's exact text.
  EXPECT_EQ(missing.error().message(), "cloudflare: failed to find zone example.net: Zone could not be found");
}

// The create request must carry its query keys in sorted byte order, so upper-case TTL comes
// before apiKey, and hash and timestamp are included.
TEST_F(DNScomRecordTest, SignedQueryInSortedOrder) {
  ASSERT_TRUE(AddRecordToCloud(Params(SaveKey(platform_->good))));
  const json create = Calls().back();
  EXPECT_EQ(create["path"], "/api/record/create");
  std::vector<std::string> keys;
  for (auto it = create["query"].begin(); it != create["query"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"TTL", "apiKey", "domainID", "hash", "host", "mx", "remark",
                                            "timestamp", "type", "value"}));
}

// The fake starts with a "keep-me" value under the name; adding and removing values must leave the
// other values in place.
TEST_F(GoDaddyRecordTest, OtherValuesOfTheNameStay) {
  const int64_t key = SaveKey(platform_->good);
  ASSERT_TRUE(AddRecordToCloud(Params(key, "a")));
  ASSERT_TRUE(AddRecordToCloud(Params(key, "b")));
  auto values = [this] {
    std::set<std::string> out;
    for (const json& r : Records()) out.insert(r["value"].get<std::string>());
    return out;
  };
  EXPECT_EQ(values(), (std::set<std::string>{"keep-me", "a", "b"}));
  ASSERT_TRUE(DelCloudRecord(key, "a", kName));
  EXPECT_EQ(values(), (std::set<std::string>{"keep-me", "b"}));
  ASSERT_TRUE(DelCloudRecord(key, "b", kName));
  ASSERT_TRUE(DelCloudRecord(key, "keep-me", kName));
  EXPECT_TRUE(values().empty());
  EXPECT_EQ(Calls().back()["method"], "DELETE");
  // Removing what is already gone succeeds.
  EXPECT_TRUE(DelCloudRecord(key, "a", kName));
}

TEST_F(UnknownPlatformTest, IsRefusedWithCode1197) {
  // A key with platform "route53" is refused for both add and delete with the UnsupportCloud text,
  // and the fake sees no request. An id 100 above the saved one must fail as well.
  const int64_t key = SaveKey({{"x", "y"}}, "route53");
  auto added = AddRecordToCloud(Params(key));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), codes::UnsupportCloud.String());
  EXPECT_EQ(added.error().message(), "不支持的域名提供商");
  auto removed = DelCloudRecord(key, "1", "example.com");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "不支持的域名提供商");
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(AddRecordToCloud(Params(key + 100)));  // no such key
}

// Names each instantiated test by the platform id, for example
// Platforms/CloudRecordTest.PlacesAndRemovesTheRecord/aliyun.
INSTANTIATE_TEST_SUITE_P(Platforms, CloudRecordTest, ::testing::ValuesIn(Platforms()),
                         [](const auto& info) { return info.param.id; });

}  // namespace
}  // namespace tlcore
