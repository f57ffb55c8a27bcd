/*
 * Drives the one-click worker end to end against two local Python processes: a fake DNSPod service
 * over HTTPS signed by a test CA, and a one-click certificate service whose answers are switched
 * through "/_cert?do=..." and "/_release" and whose "/_state" reports the polls it received. Each
 * test submits a CSR to that service, queues or stores an application, then calls
 * CheckOneClickApplyTasks to run the task loop synchronously before inspecting the row, its
 * decoded record, the DNS records and the logs. The worker thread is shared by every test, since
 * it starts only once per process.
 */
#include "internal/tlcore/oneclick_worker.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "codes/codes.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/csr.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "model/queries.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/sign_util.h"

namespace tlcore {
namespace {

namespace ht = httpclient::testing;
using helper::testing::WaitUntil;
using json = nlohmann::ordered_json;

// SetUp sets every one of these to the fake's URL and TearDown unsets them, so the settings do not
// carry over into other test suites.
constexpr const char* kDNSSettings[] = {"TL_ALIYUN_DNS_URL",     "TL_ALIYUN_DOMAIN_URL", "TL_QCLOUD_CNS_URL",
                                        "TL_HUAWEI_DNS_URL",     "TL_CLOUDFLARE_API_URL", "TL_DNSPOD_API_URL",
                                        "TL_DNSCOM_API_URL",     "TL_GODADDY_API_URL"};
// DNSRecords keeps only records of this name, so the count checks ignore anything else the fake
// holds.
constexpr char kRecordName[] = "_dnsauth.example.com";

// A keystore with a master key, a fake DNSPod service (HTTPS, test CA) and
// the stand-in one-click service, with the worker running and short timings.
class OneClickWorkerTest : public testing::KeysTest {
 protected:
  // The PKI is made once and shared by all tests: server.pem and server.key serve the fake DNS,
  // and ca.pem becomes TL_CA_FILE so the clients accept it.
  static void SetUpTestSuite() {
    pki_ = new ht::TempDir();
    ASSERT_TRUE(ht::MakeTestPKI(pki_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    const std::string src = ::getenv("TL_SOURCE_DIR");
    dns_ = std::make_unique<ht::Process>(std::vector<std::string>{
        "python3", src + "/internal/tlcore/testdata/fake_dns.py", "dnspod", pki_->File("server.pem"),
        pki_->File("server.key")});
    service_ = std::make_unique<ht::Process>(
        std::vector<std::string>{"python3", src + "/internal/tlcore/testdata/oneclick_service.py"});
    // An empty first line from a process means it did not report a port, which the asserts below
    // turn into a clear failure.
    const std::string dns_port = dns_->FirstLine();
    const std::string service_port = service_->FirstLine();
    ASSERT_FALSE(dns_port.empty()) << "the fake DNS service did not start";
    ASSERT_FALSE(service_port.empty()) << "the one-click stand-in did not start";
    dns_base_ = "https://127.0.0.1:" + dns_port;
    dir_ = "http://127.0.0.1:" + service_port;
    // Every platform points at the fake, so that nothing leaves this machine.
    for (const char* setting : kDNSSettings) ::setenv(setting, dns_base_.c_str(), 1);
    ::setenv("TL_CA_FILE", pki_->File("ca.pem").c_str(), 1);
    // The environment is already set when the keystore is opened; the timings and the worker
    // follow it.
    KeysTest::SetUp();
    // A poll the stand-in holds, and the run waiting behind it, last as long
    // as the test takes to release it: their bounds only end a fault.
    SetOneClickTimings({.loop_pause = std::chrono::milliseconds(50),
                        .poll_timeout = 2 * helper::testing::kWaitCeiling,
                        .handoff_timeout = 3 * helper::testing::kWaitCeiling});
    // Only the first test's call starts the worker; later calls do nothing, so every test feeds
    // the same worker.
    StartOneClickApplyWork();
    // The DNSPod key whose id Queue and the resubmissions attach, making the worker publish
    // through the fake.
    auto key = SaveAPIKey("dnspod", "t", {{"ID", "1234"}, {"Token", "dp-token"}});
    ASSERT_TRUE(key) << key.error().message();
    api_key_ = key->id;
  }
  // The keystore is torn down before the two processes are stopped.
  void TearDown() override {
    for (const char* setting : kDNSSettings) ::unsetenv(setting);
    ::unsetenv("TL_CA_FILE");
    KeysTest::TearDown();
    service_.reset();
    dns_.reset();
  }

  // A non-empty body is sent form-encoded. Parsing with exceptions off turns a non-JSON reply into
  // a discarded value instead of a throw, and a failed request records a test failure and returns
  // a null json.
  json Call(const std::string& base, const std::string& method, const std::string& path,
            const std::string& body = "") {
    httpclient::Request req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    if (!body.empty()) req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    auto resp = httpclient::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? json::parse(resp->body, nullptr, false) : json();
  }
  json Service(const std::string& method, const std::string& path) { return Call(dir_, method, path); }

  // A request for www.example.com with a stored key, submitted to the
  // stand-in; its validation data.
  struct Submitted {
    CreatedCSR csr;
    model::AuthData auth;
  };
  // The CSR's raw bytes are PEM-encoded and posted with language "zh"; the reply's "data" becomes
  // the application's validation data.
  Submitted Submit() {
    certutil::CsrRequest req;
    req.CommonName = "www.example.com";
    req.SANs = {"www.example.com"};
    auto made = CreateCSR(req, 0);
    EXPECT_TRUE(made) << made.error().message();
    const std::string pem = certutil::pem::EncodeToMemory({"CERTIFICATE REQUEST", {}, made->Request.RawBytes});
    json reply = Call(dir_, "POST", "/csr/submit", helper::FormEncode(std::map<std::string, std::string>{{"csr", pem}, {"language", "zh"}}));
    return {std::move(*made), reply["data"].get<model::AuthData>()};
  }

  // Queues a new application as CSR creation does; its temporary id.
  int64_t Queue(Submitted& s, bool with_key = true) {
    SaveCSRParams p;
    p.Request = s.csr.Request;
    p.Key = s.csr.Key;
    p.SaveKey = true;
    p.DirURL = dir_;
    p.APIKeyID = with_key ? api_key_ : 0;
    p.AuthData = s.auth;
    p.Source = "一键申请";
    auto saved = SaveCSR(std::move(p));
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->ID : 0;
  }

  // A missing row yields a default CSR after an expect failure, so the checks that follow fail
  // instead of crashing.
  static model::CSR Row(int64_t id) {
    auto row = model::FindByID<model::CSR>(id);
    EXPECT_TRUE(row) << id;
    return row ? *row : model::CSR{};
  }

  std::vector<json> DNSRecords() {
    std::vector<json> out;
    const json state = Call(dns_base_, "GET", "/_state");
    for (const json& r : state["records"]) {
      if (r["name"] == kRecordName) out.push_back(r);
    }
    return out;
  }
  // Counts every call the fake recorded, of any kind; tests compare it to prove nothing was sent.
  size_t DNSCalls() { return Call(dns_base_, "GET", "/_state")["calls"].size(); }

  static inline ht::TempDir* pki_ = nullptr;
  std::unique_ptr<ht::Process> dns_, service_;
  std::string dns_base_, dir_;
  int64_t api_key_ = 0;
};

TEST_F(OneClickWorkerTest, CarriesAnApplicationThroughTheRecordsToAStoredCertificate) {
  Submitted s = Submit();
  const int64_t temp = Queue(s);
  // The worker has stored the application once the temporary id's detail reports a non-zero id.
  ASSERT_TRUE(WaitUntil([&] {
    auto d = GetCSRDetail(temp);
    return d && d->ID != 0;
  })) << "the worker did not store the application";
  const int64_t id = GetCSRDetail(temp)->ID;

  // The record is published and the row waits for the certificate.
  model::CSR row = Row(id);
  // Status 3 right after storing shows the record was already published by the time the row was
  // written.
  EXPECT_EQ(row.issue_status, 3);
  EXPECT_EQ(row.issue_msg, codes::DNSSuccessful.String());
  auto records = DNSRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "TXT");
  EXPECT_EQ(records[0]["value"], "tok-APP-1");
  auto info = ParseOneClickApplyInfo(row.one_click_apply_info);
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->DNSRecordIDs);
  EXPECT_EQ(info->DNSRecordIDs->size(), 1u);
  // The table maps the provider's record id to the registrable domain: "_dnsauth.example.com"
  // gives "example.com".
  EXPECT_EQ(info->DNSRecordIDs->begin()->second, "example.com");
  EXPECT_EQ(info->RetryCount, 0);

  // Not ready (HTTP 502): the row stays, without a retry counted.
  CheckOneClickApplyTasks();
  row = Row(id);
  EXPECT_EQ(row.issue_status, 3);
  EXPECT_EQ(row.issue_msg, codes::CertIsTestingNow.String());
  EXPECT_EQ(ParseOneClickApplyInfo(row.one_click_apply_info)->RetryCount, 0);

  // A refusal counts as a failed poll.
  Service("POST", "/_cert?do=error");
  // Retry count 1 is not a multiple of three, so the row stays in 3.
  CheckOneClickApplyTasks();
  EXPECT_EQ(ParseOneClickApplyInfo(Row(id).one_click_apply_info)->RetryCount, 1);
  EXPECT_EQ(Row(id).issue_status, 3);

  // Ready: the chain is stored for the request's key, the records removed.
  Service("POST", "/_cert?do=ready");
  CheckOneClickApplyTasks();
  row = Row(id);
  EXPECT_EQ(row.issue_status, 1);
  EXPECT_EQ(row.issue_msg, codes::CertIssued.String());
  ASSERT_GT(row.cert_id, 0);
  auto cert = model::FindByID<model::Cert>(row.cert_id);
  ASSERT_TRUE(cert);
  // The certificate is stored under the same key id as the row.
  EXPECT_EQ(cert->key_id, row.key_id);
  EXPECT_GT(row.key_id, 0);
  EXPECT_TRUE(DNSRecords().empty());
  const auto lines = Logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "保存来自一键申请的证书(www.example.com)"), lines.end());

  // Each poll named the application and the language, escaped.
  const json polls = Service("GET", "/_state")["polls"];
  // At least one poll came from each of the three runs above.
  ASSERT_GE(polls.size(), 3u);
  for (const json& p : polls) {
    EXPECT_EQ(p["id"], "APP-1");
    EXPECT_EQ(p["language"], "zh");
  }

  // An issued row is not read again.
  const size_t before = polls.size();
  // An issued row (status 1) is outside 2 and 3, so this run makes no poll.
  CheckOneClickApplyTasks();
  EXPECT_EQ(Service("GET", "/_state")["polls"].size(), before);
}

TEST_F(OneClickWorkerTest, ThreeFailedPollsStopTheApplicationAndOldOnesAreClosed) {
  Submitted s = Submit();
  const int64_t temp = Queue(s);
  ASSERT_TRUE(WaitUntil([&] { return GetCSRDetail(temp) && GetCSRDetail(temp)->ID != 0; }));
  const int64_t id = GetCSRDetail(temp)->ID;
  Service("POST", "/_cert?do=error");
  // Each run's refused poll raises the retry count: 1, 2, then 3, a multiple of three, which moves
  // the row to 5.
  for (int i = 0; i < 3; ++i) CheckOneClickApplyTasks();
  model::CSR row = Row(id);
  EXPECT_EQ(row.issue_status, 5);
  EXPECT_EQ(row.issue_msg, codes::GetCertificate.String());
  EXPECT_EQ(ParseOneClickApplyInfo(row.one_click_apply_info)->RetryCount, 3);

  // Put back on track, then closed once older than the limit.
  ASSERT_TRUE(ResubmitOneClickApply(id, 3, codes::CertIsTestingNow.String(), std::nullopt));
  auto t = GetOneClickTimings();
  // With a limit of -1 every CSR counts as too old, so the run closes the row with status 4.
  // SetUp's timings leave max_age_seconds at its default, so this change does not reach the next
  // test.
  t.max_age_seconds = -1;
  SetOneClickTimings(t);
  CheckOneClickApplyTasks();
  row = Row(id);
  EXPECT_EQ(row.issue_status, 4);
  EXPECT_EQ(row.issue_msg, codes::TaskTimeout.String());
}

TEST_F(OneClickWorkerTest, WorkQueuedForAKeystoreLeavesTheNextKeystoreUntouched) {
  // A stored application of keystore A waiting for its certificate.
  Submitted first = Submit();
  // Saved without an API key; the resubmission below attaches the key and status 3 so the task
  // loop hands the row over.
  SaveCSRParams p;
  p.Request = first.csr.Request;
  p.Key = first.csr.Key;
  p.SaveKey = true;
  p.DirURL = dir_;
  p.AuthData = first.auth;
  auto manual = SaveCSR(std::move(p));
  ASSERT_TRUE(manual) << manual.error().message();
  ASSERT_TRUE(ResubmitOneClickApply(manual->ID, 3, codes::CertIsTestingNow.String(), api_key_));

  // The service holds the poll while keystore B is opened.
  Service("POST", "/_cert?do=hold");
  // The held poll blocks the run until release, so it runs on its own thread.
  std::thread run([] { CheckOneClickApplyTasks(); });
  // One poll received means the worker is inside the held poll while the keystore changes.
  ASSERT_TRUE(WaitUntil([&] { return Service("GET", "/_state")["polls"].size() == 1; }));
  // A new application of A waits behind the held poll.
  Submitted second = Submit();
  // The worker is busy with the held poll, so this item is still queued, tagged for keystore A,
  // when B opens.
  const int64_t temp = Queue(second);
  const size_t dns_calls = DNSCalls();

  OpenNew("b.tldb");
  // A freshly opened keystore holds no master key until InitAccount.
  EXPECT_TRUE(TLMasterKey().empty());
  ASSERT_TRUE(InitAccount("tip", "password", false));
  certutil::CsrRequest req;
  req.CommonName = "b.example.com";
  auto own = CreateCSR(req, 0);
  ASSERT_TRUE(own);
  SaveCSRParams plain;
  plain.Request = own->Request;
  // A plain row with no key, service URL or API key, which the task loop leaves alone.
  plain.Source = "CSR生成工具";
  auto b_row = SaveCSR(std::move(plain));
  ASSERT_TRUE(b_row);
  const auto b_logs = Logs();

  Service("POST", "/_release");
  run.join();
  // The temporary id's detail disappears once the worker drops the item.
  ASSERT_TRUE(WaitUntil([&] { return !GetCSRDetail(temp); })) << "the queued application was not dropped";

  // Keystore B holds only its own row, unchanged; nothing was placed for the
  // dropped application.
  auto rows = model::FindAll<model::CSR>();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().id, b_row->ID);
  EXPECT_EQ(rows->front().issue_status, 0);
  EXPECT_EQ(rows->front().cert_id, 0);
  // No certificate was stored in B, neither from the held poll's run nor from the dropped item.
  EXPECT_EQ(*model::Count("certs", "", {}), 0);
  EXPECT_EQ(Logs(), b_logs);
  EXPECT_EQ(DNSCalls(), dns_calls);
}

// Both rows carry the same comment; when the certificate of the newer row is stored, the row takes
// over the older row's common name and key.
TEST_F(OneClickWorkerTest, AnOrderNumberCommentTakesOverTheOlderRowOfThatOrder) {
  // The older request of the order, with its own stored key.
  certutil::CsrRequest req;
  req.CommonName = "old.example.com";
  auto old_csr = CreateCSR(req, 0);
  ASSERT_TRUE(old_csr);
  SaveCSRParams older;
  older.Request = old_csr->Request;
  older.Key = old_csr->Key;
  older.SaveKey = true;
  older.Comment = "订单号123";
  older.Source = "CSR生成工具";
  auto old_row = SaveCSR(std::move(older));
  ASSERT_TRUE(old_row);

  Submitted s = Submit();
  SaveCSRParams p;
  p.Request = s.csr.Request;
  p.Key = s.csr.Key;
  p.SaveKey = true;
  p.DirURL = dir_;
  p.AuthData = s.auth;
  p.Comment = "订单号123";
  auto saved = SaveCSR(std::move(p));
  ASSERT_TRUE(saved);
  // The newer row saves its own key but is issued under the older row's key.
  ASSERT_TRUE(ResubmitOneClickApply(saved->ID, 3, codes::CertIsTestingNow.String(), api_key_));

  Service("POST", "/_cert?do=ready");
  CheckOneClickApplyTasks();
  model::CSR row = Row(saved->ID);
  EXPECT_EQ(row.issue_status, 1);
  EXPECT_EQ(row.common_name, "old.example.com");
  EXPECT_EQ(row.key_id, old_row->KeyID);
  ASSERT_GT(row.cert_id, 0);
  EXPECT_EQ(model::FindByID<model::Cert>(row.cert_id)->key_id, old_row->KeyID);
  // The older row stays itself; storing a certificate for its key marks it issued.
  EXPECT_EQ(Row(old_row->ID).common_name, "old.example.com");
  EXPECT_EQ(Row(old_row->ID).issue_status, 1);
}

TEST_F(OneClickWorkerTest, PublishingFailuresCountTowardsStatusSeven) {
  Submitted s = Submit();
  // A method other than "dns" or "dns_cname" makes publishing fail before any DNS call.
  s.auth.auth_method = "http";
  const int64_t temp = Queue(s);
  ASSERT_TRUE(WaitUntil([&] { return GetCSRDetail(temp) && GetCSRDetail(temp)->ID != 0; }));
  const int64_t id = GetCSRDetail(temp)->ID;
  const std::string msg = codes::FailedInfo.FString("unSupport auth method http");
  model::CSR row = Row(id);
  EXPECT_EQ(row.issue_status, 2);
  EXPECT_EQ(row.issue_msg, msg);
  // The failed publication right at queueing already counts as retry 1, with the row left in 2.
  EXPECT_EQ(ParseOneClickApplyInfo(row.one_click_apply_info)->RetryCount, 1);
  CheckOneClickApplyTasks();
  EXPECT_EQ(Row(id).issue_status, 2);
  // The third failed attempt brings the count to 3, a multiple of three, so the row moves to 7.
  CheckOneClickApplyTasks();
  row = Row(id);
  EXPECT_EQ(row.issue_status, 7);
  EXPECT_EQ(row.issue_msg, msg);
  EXPECT_EQ(ParseOneClickApplyInfo(row.one_click_apply_info)->RetryCount, 3);
  // A row in 7 waits for the user.
  CheckOneClickApplyTasks();
  EXPECT_EQ(ParseOneClickApplyInfo(Row(id).one_click_apply_info)->RetryCount, 3);
  // The refusal comes before any call to the fake, on every attempt.
  EXPECT_EQ(DNSCalls(), 0u);
}

TEST_F(OneClickWorkerTest, PublicationSkipsEntriesWithoutPathAndRefusesOtherMethods) {
  OneClickApplyInfo info;
  info.APIKeyID = 99999;  // never read: nothing is placed
  // The only entry has an empty auth_path, so it is skipped and nothing is placed, which is why
  // the API key id is never looked up.
  info.AuthData = model::AuthData{"A", "dns", {{"", "www.example.com", "v", ""}}};
  PushRecordResult none = PushRecordToCloud(info);
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.table);
  info.AuthData->auth_method = "dns-01";
  // The method is refused even though the only entry would be skipped.
  PushRecordResult refused = PushRecordToCloud(info);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "unSupport auth method dns-01");
  // A CNAME record of a name under a public suffix fails at the lookup.
  info.APIKeyID = api_key_;
  info.AuthData = model::AuthData{"A", "dns_cname", {{"_x", "co.uk", "v", ""}}};
  // The lookup of the registrable domain of "co.uk" fails before the fake is called.
  EXPECT_TRUE(PushRecordToCloud(info).error);
  EXPECT_EQ(DNSCalls(), 0u);
}

TEST_F(OneClickWorkerTest, PollEscapesItsValuesAndReadsTheAnswers) {
  OneClickApplyInfo info;
  info.DirURL = dir_;
  // Characters that must be escaped in a query string: the service seeing them unchanged shows
  // both values were percent-encoded.
  info.AuthData = model::AuthData{"A&B c=d#é+", "dns", {}};
  codes::SetLanguage("en");
  auto waiting = GetOneClickApplyCertStatus(info);
  // The language is reset before any assert, so a failing assert cannot leave "en" set for later
  // tests.
  codes::SetLanguage("zh");
  ASSERT_TRUE(waiting) << waiting.error().message();
  EXPECT_TRUE(waiting->cert.empty());
  const json polls = Service("GET", "/_state")["polls"];
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0]["id"], "A&B c=d#é+");
  EXPECT_EQ(polls[0]["language"], "en");

  Service("POST", "/_cert?do=error");
  auto refused = GetOneClickApplyCertStatus(info);
  ASSERT_FALSE(refused);
  // A non-zero code gives the service's error text followed by the HTTP status.
  EXPECT_EQ(refused.error().message(), "application refused (status:200)");

  // Answers of another shape than the service's: each a clear failed poll,
  // never an exception in the worker.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string body, want;  // want: "=" and the certificate, or the error
  };
  // Keys are matched regardless of case, as "Code", "DATA", "Status" and "Cert" show; a "null"
  // body reads as not ready. An error that is not a string is shown as "{...}", and a long one is
  // cut to 200 bytes followed by its full length.
  const Case cases[] = {
      {"null", "="},
      {R"({"Code":0,"DATA":{"Status":"issued","Cert":"PEM"}})", "=PEM"},
      {R"({"code":0,"data":{"status":"issued","cert":5}})",
       "unexpected answer (HTTP 200): json: member \"cert\" is a number, not a string"},
      {R"({"code":"0"})", "unexpected answer (HTTP 200): json: member \"code\" is a string, not an integer"},
      {R"({"code":-1})", "unexpected answer (HTTP 200): json: member \"code\" is negative"},
      {R"({"code":1e300})", "unexpected answer (HTTP 200): json: member \"code\" is not an integer within range"},
      {R"({"code":0,"data":[1]})", "unexpected answer (HTTP 200): json: member \"data\" is an array, not an object"},
      {R"({"code":7,"error":)" + deep + "}", "unexpected answer (HTTP 200): json: nested deeper than 32 levels"},
      {"{\"code\":7,\"error\":\"n\xff\"}", "unexpected answer (HTTP 200): json: the document is not valid UTF-8"},
      {R"({"code":7,"error":{"why":[1]}})", "{...} (status:200)"},
      {R"({"code":7,"error":")" + std::string(5000, 'e') + R"("})", std::string(200, 'e') + "...(5000 bytes) (status:200)"},
  };
  // The trace keeps only the first 80 characters, since the deep case is 200000 characters long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    // "raw" makes the service answer the next poll with this exact body.
    Call(dir_, "POST", "/_cert?do=raw", c.body);
    auto got = GetOneClickApplyCertStatus(info);
    EXPECT_EQ(got ? "=" + got->cert : got.error().message(), c.want);
  }

  // A service that does not answer in time is a failed poll, soon.
  info.DirURL = "http://127.0.0.1:" + std::to_string(ht::FreePort());
  EXPECT_FALSE(GetOneClickApplyCertStatus(info));
}

}  // namespace
}  // namespace tlcore
