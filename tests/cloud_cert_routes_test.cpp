// The cloud certificate routes over HTTP against fake Alibaba Cloud
// certificate and Tencent Cloud SSL services on 127.0.0.1 (HTTPS with a test
// CA), which recompute every request's signature and keep what is uploaded;
// openssl checks that the keys match the certificates.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/httpclient/testing.h"
#include "tests/server_harness.h"

namespace tltest {
namespace {

namespace ht = httpclient::testing;
using helper::testing::RunCommand;

// Each wrong set shares its id with the good one and differs only in the secret. The fake, which
// recomputes every signature, therefore refuses it with a signature error rather than an
// unknown-id error.
const std::map<std::string, std::string> kAliyunGood = {{"AccessKeyId", "LTAItestid"},
                                                        {"AccessKeySecret", "ali-secret"}};
const std::map<std::string, std::string> kAliyunWrong = {{"AccessKeyId", "LTAItestid"},
                                                         {"AccessKeySecret", "wrong-ali"}};
const std::map<std::string, std::string> kQCloudGood = {{"SecretId", "AKIDsslid"}, {"SecretKey", "ssl-secret"}};
const std::map<std::string, std::string> kQCloudWrong = {{"SecretId", "AKIDsslid"}, {"SecretKey", "wrong-qc"}};

class CloudCertRoutesTest : public ApiTest {
 protected:
  // One PKI serves the whole suite. It is kept behind a static pointer so that TearDownTestSuite
  // can delete the temporary directory.
  static void SetUpTestSuite() {
    pki_ = new ht::TempDir();
    ASSERT_TRUE(ht::MakeTestPKI(pki_->path()));
    // The test's own client (control requests to the fakes) trusts the test CA.
    ht::InitConfig(pki_->path(), pki_->File("ca.pem"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Both fakes must be running and their URLs put into extra_env_ before ApiTest::SetUp runs. A
  // failed ASSERT returns from SetUp before the base setup starts.
  void SetUp() override {
    aliyun_ = StartFake("aliyun");
    qcloud_ = StartFake("qcloudssl");
    ASSERT_FALSE(aliyun_.empty());
    ASSERT_FALSE(qcloud_.empty());
    extra_env_ = {{"TL_CA_FILE", pki_->File("ca.pem")},
                  {"TL_ALIYUN_CAS_URL", aliyun_},
                  {"TL_QCLOUD_SSL_URL", qcloud_}};
    // Nothing else may leave this machine either.
    for (const char* s : {"TL_ALIYUN_DNS_URL", "TL_ALIYUN_DOMAIN_URL", "TL_QCLOUD_CNS_URL", "TL_HUAWEI_DNS_URL"}) {
      // Every other cloud endpoint also points at the aliyun fake. A stray request then stays on
      // loopback and shows up in that fake's recorded calls, which the push tests count.
      extra_env_[s] = aliyun_;
    }
    // The base setup is called last, after extra_env_ holds the fake URLs and the test CA.
    ApiTest::SetUp();
  }

  // dir_/err is the server's stderr file. Scanning it after each test covers every route the test
  // exercised.
  void TearDown() override {
    // Neither credentials nor private keys reach the server's log.
    std::string log = ReadFile(dir_.path() / "err");
    // "PRIVATE KEY" matches the header line of any PEM private key, whatever its kind.
    for (const char* secret : {"ali-secret", "ssl-secret", "wrong-ali", "wrong-qc", "PRIVATE KEY"}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
    // Destroying the Process objects ends the fakes, so the next test starts fresh ones with no
    // uploads or call history.
    fakes_.clear();
  }

  // The script plays the service named by mode and serves HTTPS with the test server certificate.
  // Its first output line is the port it listens on.
  std::string StartFake(const std::string& mode) {
    const std::string script = std::string(std::getenv("TL_SOURCE_DIR")) + "/internal/tlcore/testdata/fake_dns.py";
    fakes_.push_back(std::make_unique<ht::Process>(
        std::vector<std::string>{"python3", script, mode, pki_->File("server.pem"), pki_->File("server.key")}));
    std::string port = fakes_.back()->FirstLine();
    // An empty first line means the fake did not start. SetUp asserts against the empty URL
    // returned in that case.
    return port.empty() ? "" : "https://127.0.0.1:" + port;
  }

  // A control request to a fake; the decoded answer.
  json Control(const std::string& base, const std::string& method, const std::string& path,
               const std::string& body = "") {
    // The request goes through the test's own httpclient, which InitConfig set to trust the test
    // CA. kWaitCeiling bounds a hung fake.
    httpclient::Request req;
    req.method = method;
    req.url = base + path;
    req.body = body;
    req.timeout = helper::testing::kWaitCeiling;
    auto resp = httpclient::Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    // With exceptions off, a body that is not JSON parses to a discarded value, not a throw. A
    // transport failure yields null after the failed EXPECT.
    return resp ? json::parse(resp->body, nullptr, false) : json();
  }
  // /_state lists every request the fake received, each with its query and body. The tests use it
  // to count calls and inspect what was sent.
  json Calls(const std::string& base) { return Control(base, "GET", "/_state")["calls"]; }

  // platform and tags are fixed form fields; the credential fields are added next to them.
  int64_t AddKey(const std::string& platform, const std::map<std::string, std::string>& fields) {
    httplib::Params form = {{"platform", platform}, {"tags", "cloud"}};
    for (const auto& [k, v] : fields) form.emplace(k, v);
    json added = Post("/key/add_api_key", form);
    EXPECT_EQ(added["code"], 0) << added.dump();
    // The id is read back from the keys table because the add route's answer is not used for it.
    // ORDER BY id DESC returns the newest row when the same platform is added more than once. The
    // result is 0 when no row matches.
    json rows = Sql("SELECT id FROM keys WHERE ext_info = 'APIKey:" + platform + "' ORDER BY id DESC LIMIT 1");
    return rows.empty() ? 0 : rows[0][0].get<int64_t>();
  }

  // A stored test certificate with its key; its certs row id.
  int64_t CreateCert() {
    // The form creates a test RSA-2048 certificate for push.example.com, valid for 12 months, with
    // its key stored.
    json created = Post("/cert/create_test", {{"cert_usage", "web"}, {"public_algo", "RSA"}, {"public_length", "2048"},
                                              {"sign_algo", "RSA"}, {"sign_hash", "SHA256"}, {"vaild_date", "12"},
                                              {"domains", "push.example.com"}});
    EXPECT_EQ(created["code"], 0) << created.dump();
    // The test looks the certificate up by common name and takes the first row. No other
    // certificate in these tests uses that name.
    return Sql("SELECT id FROM certs WHERE common_name = 'push.example.com'")[0][0].get<int64_t>();
  }

  std::string Openssl(const std::string& args, const std::string& input) {
    // Each call writes its input to a new in-<n>.pem, numbered by files_, so no earlier input file
    // is reused or overwritten.
    std::string in = WriteFile("in-" + std::to_string(++files_) + ".pem", input);
    auto r = RunCommand("openssl " + args + " -in " + ShellQuote(in) + " 2>&1");
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.out;
  }
  // The public key of a certificate (the first of a chain) and of a private key.
  std::string CertPublicKey(const std::string& pem) { return Openssl("x509 -pubkey -noout", pem); }
  // pkey -pubout prints the same PEM public-key form as x509 -pubkey. Equal strings therefore mean
  // a key matches a certificate.
  std::string KeyPublicKey(const std::string& pem) { return Openssl("pkey -pubout", pem); }
  // The RFC2253 form puts the subject on one line, "subject=CN=...", which the issuer comparison
  // relies on.
  std::string Subject(const std::string& pem) { return Openssl("x509 -noout -subject -nameopt RFC2253", pem); }

  // The answer data of a failed upload: the 1233 text around the failure's text.
  static std::string PushFailure(const std::string& text) {
    // Catalogue entry 1233 holds a %v placeholder. The failure text replaces those two characters,
    // so a format "A%vB" with text "x" becomes "AxB".
    std::string format = Catalogue("zh", "1233");
    return format.replace(format.find("%v"), 2, text);
  }
  static std::string PushFailurePrefix() {
    std::string format = Catalogue("zh", "1233");
    // PushFailurePrefix is everything before %v. Failure texts coming from a cloud service are
    // only checked to start with this prefix.
    return format.substr(0, format.find("%v"));
  }

  // Defined inline, so the static member needs no definition outside the class. It is shared by
  // every test in the suite.
  static inline ht::TempDir* pki_ = nullptr;
  std::vector<std::unique_ptr<ht::Process>> fakes_;
  std::string aliyun_, qcloud_;
  // This is the counter that gives each openssl input file its own name.
  int files_ = 0;
};

TEST_F(CloudCertRoutesTest, PushUploadsTheChainKeyAndNameToEitherCloud) {
  const int64_t cert = CreateCert();
  struct Case {
    std::string platform, base;
    std::map<std::string, std::string> creds;
  };
  // Each platform gets its own fake. The fakes are fresh for each test, so each fake holds exactly
  // one upload after its push.
  for (const Case& c : {Case{"aliyun", aliyun_, kAliyunGood}, Case{"qcloud", qcloud_, kQCloudGood}}) {
    SCOPED_TRACE(c.platform);
    const int64_t key = AddKey(c.platform, c.creds);
    // The name "my cert+1" has a space and a plus sign. Both must survive form encoding and the
    // cloud request's encoding unchanged.
    json pushed = Post("/cert/cloud/push", {{"api_key_id", std::to_string(key)}, {"cert_name", "my cert+1"},
                                            {"cert_id", std::to_string(cert)}});
    ASSERT_EQ(pushed["code"], 0) << pushed.dump();
    json held = Control(c.base, "GET", "/_certs");
    ASSERT_EQ(held.size(), 1u);
    const json& up = held[0];
    // One fake answers its certificate id as a string and the other as a number. The id is made a
    // string before comparing it with the answer data.
    const std::string id = up["id"].is_string() ? up["id"].get<std::string>() : std::to_string(up["id"].get<int64_t>());
    EXPECT_EQ(pushed["data"], "cloudResponseId:" + id);
    // Only the aliyun fake's record keeps the uploaded name, so the name is checked only there.
    if (c.platform == "aliyun") {
      EXPECT_EQ(up["name"], "my cert+1");
    }
    // The chain starts with the stored leaf, whose key travelled with it.
    const std::string chain = up["cert"], key_pem = up["key"];
    EXPECT_NE(Subject(chain).find("CN=push.example.com"), std::string::npos) << Subject(chain);
    // ...followed by its issuer.
    const size_t second = chain.find("-----BEGIN CERTIFICATE-----", 1);
    ASSERT_NE(second, std::string::npos) << chain;
    std::string issuer = Openssl("x509 -noout -issuer -nameopt RFC2253", chain);
    // The issuer line reads "issuer=CN=...". Replacing its first 6 characters ("issuer") with
    // "subject" turns it into the form of a subject line, which must equal the second
    // certificate's subject.
    EXPECT_EQ(issuer.replace(0, 6, "subject"), Subject(chain.substr(second)));
    EXPECT_NE(key_pem.find("PRIVATE KEY"), std::string::npos);
    // CertPublicKey reads only the first certificate of the chain, so this checks the uploaded key
    // against the leaf.
    EXPECT_EQ(CertPublicKey(chain), KeyPublicKey(key_pem));
    // The key never travels in a URL.
    for (const json& call : Calls(c.base)) EXPECT_TRUE(call["query"].empty()) << call["query"].dump();
  }
}

TEST_F(CloudCertRoutesTest, PushFailuresAnswer1185WithTheFailureInData) {
  const int64_t cert = CreateCert();
  struct Case {
    std::string name, platform;
    std::map<std::string, std::string> creds;
    // When set, the fake is primed through /_next?do=error before the push, so the push's one call
    // gets the service's error answer.
    bool service_error;  // the fake answers its error to the next call
    std::string base;    // the fake that is called (empty: none)
    std::string text;    // part of the failure text in data
  };
  const std::vector<Case> cases = {
      {"aliyun wrong secret", "aliyun", kAliyunWrong, false, aliyun_, "SignatureDoesNotMatch"},
      {"aliyun error answer", "aliyun", kAliyunGood, true, aliyun_, "您没有管理云解析(DNS)的权限，请前往阿里云设置"},
      {"qcloud wrong secret", "qcloud", kQCloudWrong, false, qcloud_, "AuthFailure.SignatureFailure"},
      {"qcloud error answer", "qcloud", kQCloudGood, true, qcloud_, "FailedOperation.CertificateParseError"},
      {"unsupported platform", "huaweicloud", {{"AccessKeyId", "a"}, {"SecretAccessKey", "b"}}, false, "",
       "暂不支持该平台"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t key = AddKey(c.platform, c.creds);
    // Priming is itself a control request. It is made before the call counts are taken, so the
    // counts hold only the push's own calls.
    if (c.service_error) Control(c.base, "POST", "/_next?do=error");
    const size_t ali_before = Calls(aliyun_).size(), qc_before = Calls(qcloud_).size();
    json pushed =
        Post("/cert/cloud/push", {{"api_key_id", std::to_string(key)}, {"cert_name", "n"}, {"cert_id", std::to_string(cert)}});
    EXPECT_EQ(pushed["code"], 1185);
    EXPECT_EQ(pushed["error"], Catalogue("zh", "1185"));
    const std::string data = pushed["data"].is_string() ? pushed["data"].get<std::string>() : "";
    // rfind with position 0 matches only at the start, so this checks that data begins with the
    // 1233 prefix.
    EXPECT_EQ(data.rfind(PushFailurePrefix(), 0), 0u) << data;
    EXPECT_NE(data.find(c.text), std::string::npos) << data;
    // Texts of our own fill the format exactly.
    if (c.platform != "qcloud" && (c.platform == "huaweicloud" || c.service_error)) {
      EXPECT_EQ(data, PushFailure(c.text));
    }
    // The wrong secrets both start with "wrong-", so neither may be echoed back in the answer.
    EXPECT_EQ(data.find("wrong-"), std::string::npos);
    // The named fake gets exactly one call and the other fake gets none. For the unsupported
    // platform base is empty, so both differences must be 0.
    EXPECT_EQ(Calls(aliyun_).size() - ali_before, c.base == aliyun_ ? 1u : 0u);
    EXPECT_EQ(Calls(qcloud_).size() - qc_before, c.base == qcloud_ ? 1u : 0u);
    // No failed push may leave an upload behind on either fake.
    EXPECT_TRUE(Control(aliyun_, "GET", "/_certs").empty());
    EXPECT_TRUE(Control(qcloud_, "GET", "/_certs").empty());
  }

  // No certificate, or no stored API key.
  const int64_t key = AddKey("aliyun", kAliyunGood);
  // An empty, zero, non-numeric or unknown certificate id each answers 1184 with null data.
  for (const std::string& id : {std::string(), std::string("0"), std::string("x"), std::string("999")}) {
    json pushed = Post("/cert/cloud/push", {{"api_key_id", std::to_string(key)}, {"cert_id", id}});
    EXPECT_EQ(pushed["code"], 1184) << id;
    EXPECT_EQ(pushed["data"], nullptr);
  }
  // A certificate without stored key sends an empty key, which the service refuses.
  Sql("UPDATE certs SET key_id = 0 WHERE id = " + std::to_string(cert));
  json keyless = Post("/cert/cloud/push", {{"api_key_id", std::to_string(key)}, {"cert_name", "keyless"},
                                           {"cert_id", std::to_string(cert)}});
  EXPECT_EQ(keyless["code"], 1185);
  EXPECT_NE(keyless["data"].get<std::string>().find("MissingParameter: Key is mandatory"), std::string::npos)
      << keyless.dump();
  const json last = Calls(aliyun_).back();
  // The body is form-encoded. "Key=&" proves the key field was sent empty rather than left out.
  EXPECT_NE(last["body"].get<std::string>().find("Key=&"), std::string::npos);
  EXPECT_NE(last["body"].get<std::string>().find("Name=keyless"), std::string::npos);
  // An unknown api_key_id still answers 1185 with data starting with the 1233 prefix, not 1184.
  json no_key = Post("/cert/cloud/push", {{"api_key_id", "999"}, {"cert_id", std::to_string(cert)}});
  EXPECT_EQ(no_key["code"], 1185);
  EXPECT_EQ(no_key["data"].get<std::string>().rfind(PushFailurePrefix(), 0), 0u) << no_key.dump();
}

TEST_F(CloudCertRoutesTest, ListAndImportFromAlibabaCloud) {
  // A CA and a leaf with its key, held by the cloud account.
  const std::string d = dir_.path().string();
  // set -e stops at the first failing command, so a zero status means all files exist. The script
  // makes three things: an EC CA with CA:TRUE and keyCertSign, a leaf for cloud.example.com signed
  // by that CA with a SAN, and an unrelated self-signed certificate whose key is used as a second,
  // foreign key.
  auto made = RunCommand(
      "set -e; cd " + ShellQuote(d) + "; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout cca.key -out cca.pem -days 30 "
      "-subj '/CN=Cloud Test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr "
      "-subj '/CN=cloud.example.com' 2>/dev/null; "
      "printf 'subjectAltName=DNS:cloud.example.com\\n' > leaf.ext; "
      "openssl x509 -req -in leaf.csr -CA cca.pem -CAkey cca.key -CAcreateserial -days 30 -extfile leaf.ext "
      "-out leaf.pem 2>/dev/null; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.pem "
      "-days 30 -subj '/CN=other.example.com' 2>/dev/null; echo ok");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string leaf = ReadFile(d + "/leaf.pem"), ca = ReadFile(d + "/cca.pem");
  const std::string leaf_key = ReadFile(d + "/leaf.key"), other_key = ReadFile(d + "/other.key");
  // The first seeded certificate holds the chain leaf+CA and the leaf's key, plus the listing
  // fields that the list route must pass through.
  json seeded = Control(aliyun_, "POST", "/_certs",
                        json{{"name", "cloud-cert"}, {"cert", leaf + ca}, {"key", leaf_key},
                             {"common", "cloud.example.com"}, {"start", "2026-12-01"}, {"end", "2027-01-01"},
                             {"expired", false}, {"buy", true}, {"org", "Cloud Org"}, {"sans", "cloud.example.com"}}
                            .dump());
  const int64_t cloud_id = seeded["id"];
  // The two-keys entry has a key text with two PEM keys, and the no-key entry has an empty key
  // text. The import must refuse both.
  const int64_t two_keys_id =
      Control(aliyun_, "POST", "/_certs",
              json{{"name", "two-keys"}, {"cert", leaf}, {"key", leaf_key + other_key}}.dump())["id"];
  const int64_t no_key_id =
      Control(aliyun_, "POST", "/_certs", json{{"name", "no-key"}, {"cert", leaf}, {"key", ""}}.dump())["id"];

  const int64_t key = AddKey("aliyun", kAliyunGood);
  const std::string k = std::to_string(key);
  json page = Get("/cert/cloud/list?key_id=" + k + "&page=1&page_size=1");
  ASSERT_EQ(page["code"], 0) << page.dump();
  // With page 1 and page_size 1, the page holds only the first seeded certificate. total_count
  // still counts all 3, and the fields appear in this exact order.
  EXPECT_EQ(page["data"].dump(),
            R"({"total_count":3,"cert_list":[{"id":)" + std::to_string(cloud_id) +
                R"(,"name":"cloud-cert","start_date":"2026-12-01","end_date":"2027-01-01","expired":false,)"
                R"("common":"cloud.example.com","buy_in_aliyun":true,"org_name":"Cloud Org","sans":"cloud.example.com"}]})");
  // Page 2 with page_size 2 covers the 3rd and 4th entries, and only the 3rd exists, so one item
  // comes back.
  EXPECT_EQ(Get("/cert/cloud/list?key_id=" + k + "&page=2&page_size=2")["data"]["cert_list"].size(), 1u);
  json empty = Get("/cert/cloud/list?key_id=" + k + "&page=9&page_size=10");
  // A page past the end keeps total_count at 3 and answers cert_list as null, not as an empty
  // array.
  EXPECT_EQ(empty["data"].dump(), R"({"total_count":3,"cert_list":null})");
  auto calls = Calls(aliyun_);
  // The route's page and page_size reach the service as CurrentPage and ShowSize in the query.
  EXPECT_EQ(calls.back()["query"].dump(), R"({"CurrentPage":"9","ShowSize":"10"})");

  // A key text with two keys, or none, stores nothing.
  const json keys_before = Sql("SELECT count(*) FROM keys");
  // Each refusal answers 1188 before anything is written. The key count and certificate count
  // below confirm it.
  for (int64_t bad : {two_keys_id, no_key_id}) {
    json refused = Post("/cert/cloud/import", {{"key_id", k}, {"cert_id", std::to_string(bad)}});
    EXPECT_EQ(refused["code"], 1188) << refused.dump();
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM keys"), keys_before);
  EXPECT_EQ(Sql("SELECT count(*) FROM certs WHERE common_name = 'cloud.example.com'")[0][0], 0);

  // The import stores the key and the chain, the leaf linked to its key.
  json imported = Post("/cert/cloud/import", {{"key_id", k}, {"cert_id", std::to_string(cloud_id)}});
  ASSERT_EQ(imported["code"], 0) << imported.dump();
  // A first import with nothing already stored answers null data.
  EXPECT_EQ(imported["data"], nullptr);
  json row = Sql("SELECT key_id FROM certs WHERE common_name = 'cloud.example.com'");
  ASSERT_EQ(row.size(), 1u);
  const int64_t stored_key = row[0][0];
  ASSERT_GT(stored_key, 0);
  json pems = Get("/key/pem?key_id=" + std::to_string(stored_key));
  ASSERT_EQ(pems["code"], 0);
  // The stored private key's public half must equal the leaf's public key, which proves the link
  // between the certificate row and its key row.
  EXPECT_EQ(KeyPublicKey(pems["data"]["priv_key_pem"]), CertPublicKey(leaf));
  // The CA from the chain is stored separately in ca_certs.
  EXPECT_EQ(Sql("SELECT count(*) FROM ca_certs WHERE common_name = 'Cloud Test CA'")[0][0], 1);

  // Again: everything was stored already.
  json again = Post("/cert/cloud/import", {{"key_id", k}, {"cert_id", std::to_string(cloud_id)}});
  ASSERT_EQ(again["code"], 0) << again.dump();
  const std::string cert_note = Catalogue("zh", "云平台导入的证书已存在！");
  // The second import answers one note per item already stored: one for the key and one each for
  // the leaf and the CA certificate.
  EXPECT_EQ(again["data"], json({Catalogue("zh", "导入私钥已经存在！"), cert_note, cert_note}));

  // Failures of the service.
  EXPECT_EQ(Post("/cert/cloud/import", {{"key_id", k}, {"cert_id", "4242"}})["code"], 1188);
  const std::string wrong = std::to_string(AddKey("aliyun", kAliyunWrong));
  // Wrong credentials and an unknown key id both answer 1187 on the list route and 1188 on import.
  EXPECT_EQ(Get("/cert/cloud/list?key_id=" + wrong + "&page=1&page_size=10")["code"], 1187);
  EXPECT_EQ(Post("/cert/cloud/import", {{"key_id", wrong}, {"cert_id", std::to_string(cloud_id)}})["code"], 1188);
  EXPECT_EQ(Get("/cert/cloud/list?key_id=999&page=1&page_size=10")["code"], 1187);

  // Other platforms list and import nothing, without asking any service.
  const size_t before = Calls(aliyun_).size();
  const std::string qc = std::to_string(AddKey("qcloud", kQCloudGood));
  json listed = Get("/cert/cloud/list?key_id=" + qc + "&page=1&page_size=10");
  EXPECT_EQ(listed["code"], 0);
  // Listing with a qcloud key answers an empty page in the same shape as a page past the end.
  EXPECT_EQ(listed["data"].dump(), R"({"total_count":0,"cert_list":null})");
  json none = Post("/cert/cloud/import", {{"key_id", qc}, {"cert_id", std::to_string(cloud_id)}});
  EXPECT_EQ(none["code"], 0);
  EXPECT_EQ(none["data"], nullptr);
  EXPECT_EQ(Calls(aliyun_).size(), before);
  // The qcloud fake got no call at all during this test.
  EXPECT_TRUE(Calls(qcloud_).empty());
}

}  // namespace
}  // namespace tltest
