// The CSR routes of the running server: requests checked by the openssl
// command and Python's cryptography package, the one-click submission
// against a stand-in of the one-click service on 127.0.0.1, resubmission,
// lists and trash. Every DNS platform setting points at a closed loopback
// port, so a queued application never leaves this machine.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/helper/httpclient/testing.h"
#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using helper::testing::RunCommand;
namespace ht = httpclient::testing;

// Each of these settings is set to a loopback port that FreePort found with nothing listening, so
// any DNS or domain call fails at once on this machine.
constexpr const char* kDNSSettings[] = {"TL_ALIYUN_DNS_URL",     "TL_ALIYUN_DOMAIN_URL", "TL_QCLOUD_CNS_URL",
                                        "TL_HUAWEI_DNS_URL",     "TL_CLOUDFLARE_API_URL", "TL_DNSPOD_API_URL",
                                        "TL_DNSCOM_API_URL",     "TL_GODADDY_API_URL"};

class CSRRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    const std::string src = std::getenv("TL_SOURCE_DIR");
    service_ = std::make_unique<ht::Process>(
        std::vector<std::string>{"python3", src + "/internal/tlcore/testdata/oneclick_service.py"});
    const std::string service_port = service_->FirstLine();
    ASSERT_FALSE(service_port.empty()) << "the one-click stand-in did not start";
    service_url_ = "http://127.0.0.1:" + service_port;
    service_cli_ = std::make_unique<httplib::Client>(ServerClient(std::stoi(service_port)));

    // The key tool beside the resources, for ML-DSA requests.
    const fs::path res = dir_.path() / "res";
    fs::create_directories(res);
    const char* bin = std::getenv("TL_BIN_DIR");
    // copy_file fails if the target already exists, so this relies on each test having a fresh
    // dir_.
    fs::copy_file(fs::path(bin ? bin : ".") / "lattisign", res / "lattisign");

    port_ = FreePort();
    auto env = Env(dir_, port_);
    // FreePort returns a port with no listener, so every URL built on it is refused right away.
    const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
    for (const char* setting : kDNSSettings) env[setting] = closed;
    // The rows these tests write stay as the routes wrote them: no run of the
    // one-click task loop takes them up meanwhile (CSRTaskLoopTest lets it).
    if (!task_loop_) env["TL_ONECLICK_TASK_LOOP"] = "off";
    server_ = std::make_unique<Server>(std::vector<std::string>{}, env, dir_.path() / "err");
    auto lines = server_->ReadUntilReady();
    ASSERT_FALSE(lines.empty());
    // The server prints "backendready!!!" as its last startup line. Until then requests could fail
    // to connect.
    ASSERT_EQ(lines.back(), "backendready!!!");
    cli_ = std::make_unique<httplib::Client>(ServerClient(port_));
    Get("/health");
    // Code 1101 from this route means the session is not logged in, so the test logs in once with
    // the password. The second check asserts that this worked.
    if (Get("/key/add_api_key/temp")["code"] == 1101) {
      ASSERT_EQ(Post("/login", {{"password", "cXZ7cj4sYQZaJFMp"}})["code"], 0);
    }
    ASSERT_EQ(Get("/key/add_api_key/temp")["code"], 0) << "cannot log in";
  }

  json Service(const std::string& method, const std::string& path, const std::string& body = "") {
    auto res = method == "GET" ? service_cli_->Get(path) : service_cli_->Post(path, body, "text/plain");
    EXPECT_TRUE(res);
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  json Submits() { return Service("GET", "/_state")["submits"]; }

  // POST /csr/create with the form; type "web" unless given.
  json Create(httplib::Params form) {
    // form is taken by value, so adding the default type never changes the caller's form. A given
    // type, even an empty one, is kept.
    if (form.find("type") == form.end()) form.emplace("type", "web");
    return Post("/csr/create", form);
  }

  helper::testing::CommandResult Openssl(const std::string& args, const std::string& input) {
    // Every call rewrites the same in.pem; the calls run one after another, so an earlier input is
    // never read again. The merged stderr lets "verify OK" be found in the output.
    return RunCommand("openssl " + args + " -in " + ShellQuote(WriteFile("in.pem", input)) + " 2>&1");
  }
  // Python with the cryptography package on the request text; prints JSON.
  json PyCSR(const std::string& pem, const std::string& code) {
    // The caller's code is appended after the CSR is loaded from argv[1]. It must print a single
    // JSON document for the parse to succeed.
    const std::string script =
        "import sys, json\n"
        "from cryptography import x509\n"
        "from cryptography.x509.oid import NameOID\n"
        "csr = x509.load_pem_x509_csr(open(sys.argv[1], 'rb').read())\n" + code;
    auto r = RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(WriteFile("py.pem", pem)) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return json::parse(r.out, nullptr, false);
  }
  json Names(const std::string& pem) {
    // cn is "" when the subject has no common name, and sans is [] when the request has no SAN
    // extension, so both cases compare cleanly with the expected values.
    return PyCSR(pem,
                 "cn = csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)\n"
                 "try:\n"
                 "    sans = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value.get_values_for_type(x509.DNSName)\n"
                 "except x509.ExtensionNotFound:\n"
                 "    sans = []\n"
                 "print(json.dumps({'cn': cn[0].value if cn else '', 'sans': sans}))\n");
  }

  bool task_loop_ = false;  // whether the server runs the one-click task loop
  std::unique_ptr<ht::Process> service_;
  std::unique_ptr<httplib::Client> service_cli_;
  std::string service_url_;
};

// The server runs the one-click task loop, which takes stored applications
// up in the background.
class CSRTaskLoopTest : public CSRRoutesTest {
 protected:
  CSRTaskLoopTest() { task_loop_ = true; }
};

TEST_F(CSRRoutesTest, RSAAndECDSARequestsForEveryHashVerifyWithTheirKeys) {
  struct Case {
    std::string algo, strength, hash, signature;
  };
  // ECC is accepted as another name for ECDSA, and each hash must appear in openssl's name for the
  // signature algorithm.
  const std::vector<Case> cases = {
      {"RSA", "2048", "SHA1", "sha1WithRSAEncryption"},    {"RSA", "2048", "SHA256", "sha256WithRSAEncryption"},
      {"RSA", "2048", "SHA384", "sha384WithRSAEncryption"}, {"RSA", "2048", "SHA512", "sha512WithRSAEncryption"},
      {"ECDSA", "256", "SHA1", "ecdsa-with-SHA1"},          {"ECDSA", "256", "SHA256", "ecdsa-with-SHA256"},
      {"ECDSA", "384", "SHA384", "ecdsa-with-SHA384"},      {"ECC", "521", "SHA512", "ecdsa-with-SHA512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algo + " " + c.hash);
    json out = Create({{"common_name", "www.example.com"},
                       {"key_algorithm", c.algo},
                       {"key_strength", c.strength},
                       {"sign_algo_hash", c.hash}});
    ASSERT_EQ(out["code"], 0) << out.dump();
    const std::string csr = out["data"]["csr"];
    auto verified = Openssl("req -noout -verify -text", csr);
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_NE(verified.out.find("verify OK"), std::string::npos) << verified.out;
    EXPECT_NE(verified.out.find("Signature Algorithm: " + c.signature), std::string::npos) << verified.out;
    // Without must-staple asked for, the request carries no extension under this OID.
    EXPECT_EQ(verified.out.find("1.3.6.1.5.5.7.1.24"), std::string::npos);
    // The answered key is the request's key, in both forms.
    const std::string pub = Openssl("req -noout -pubkey", csr).out;
    EXPECT_EQ(Openssl("pkey -pubout", out["data"]["key"]).out, pub);
    EXPECT_EQ(Openssl("pkey -pubout", out["data"]["pkcs8_key_pem"]).out, pub);
    // key_id stays 0 because save_key is not given. The request row is still stored, as csr_id
    // shows.
    EXPECT_EQ(out["data"]["key_id"], 0);
    EXPECT_GT(out["data"]["csr_id"].get<int64_t>(), 0);
  }
  // Must-staple adds the TLS feature extension.
  json staple = Create({{"common_name", "www.example.com"}, {"key_algorithm", "ECDSA"}, {"key_strength", "256"},
                        {"ocsp_must_staple", "true"}});
  ASSERT_EQ(staple["code"], 0) << staple.dump();
  auto text = Openssl("req -noout -verify -text", staple["data"]["csr"]);
  EXPECT_NE(text.out.find("TLS Feature"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("status_request"), std::string::npos) << text.out;
  // The count is 9: the eight cases plus the must-staple request. Each request is stored whether
  // or not its key is saved.
  EXPECT_EQ(Sql("SELECT count(*) FROM csrs")[0][0], 9);
}

TEST_F(CSRRoutesTest, SM2UsesSM3AndMLDSAClearsTheHash) {
  // SHA256 is asked for, but SM2 requests are signed with SM3, which the signature name below must
  // show.
  json sm2 = Create({{"common_name", "sm2.example.com"}, {"key_algorithm", "SM2"}, {"sign_algo_hash", "SHA256"}});
  ASSERT_EQ(sm2["code"], 0) << sm2.dump();
  // openssl checks an SM2 signature with a distinguishing ID, so verification succeeds only with
  // the ID the request was signed with.
  auto verified = Openssl("req -noout -verify -text -vfyopt distid:1234567812345678", sm2["data"]["csr"]);
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find("verify OK"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("SM2-with-SM3"), std::string::npos) << verified.out;

  // The key-tool copied into res signs this request. The SHA256 given is not used for ML-DSA.
  json pq = Create({{"common_name", "pq.example.com"}, {"key_algorithm", "ML-DSA"}, {"key_strength", "65"},
                    {"sign_algo_hash", "SHA256"}});
  ASSERT_EQ(pq["code"], 0) << pq.dump();
  // The request's own public key checks the signature over the signed part.
  json checked = PyCSR(pq["data"]["csr"],
                       "try:\n"
                       "    csr.public_key().verify(csr.signature, csr.tbs_certrequest_bytes)\n"
                       "    valid = True\n"
                       "except Exception:\n"
                       "    valid = False\n"
                       "print(json.dumps({'valid': valid, 'oid': csr.signature_algorithm_oid.dotted_string}))\n");
  EXPECT_EQ(checked["valid"], true);
  EXPECT_EQ(checked["oid"], "2.16.840.1.101.3.4.3.18");  // ML-DSA-65
}

TEST_F(CSRRoutesTest, AKeyPasswordEncryptsBothKeyTexts) {
  json out = Create({{"common_name", "www.example.com"}, {"key_password", "s3cret pass"}, {"save_key", "true"}});
  ASSERT_EQ(out["code"], 0) << out.dump();
  const std::string pub = Openssl("req -noout -pubkey", out["data"]["csr"]).out;
  for (const char* field : {"key", "pkcs8_key_pem"}) {
    SCOPED_TRACE(field);
    const std::string key = out["data"][field];
    // Both key forms open with the right password and give the request's public key. A wrong
    // password makes openssl fail.
    EXPECT_EQ(Openssl("pkey -pubout -passin " + ShellQuote("pass:s3cret pass"), key).out, pub);
    EXPECT_NE(Openssl("pkey -pubout -passin pass:wrong", key).status, 0);
  }
  // The stored key is the request's, and the content route gives it back.
  EXPECT_GT(out["data"]["key_id"].get<int64_t>(), 0);
  json content = Get("/csr/content?id=" + std::to_string(out["data"]["csr_id"].get<int64_t>()));
  ASSERT_EQ(content["code"], 0) << content.dump();
  // The content route answers the stored key in readable form, so openssl reads it without a
  // password.
  EXPECT_EQ(Openssl("pkey -pubout", content["data"]["pkcs1_key_pem"]).out, pub);
  EXPECT_EQ(content["data"]["content"], out["data"]["csr"]);
}

TEST_F(CSRRoutesTest, NamesAreCleanedAndDeduplicated) {
  struct Case {
    std::string cn, extra, want_cn;
    std::vector<std::string> want_sans;
  };
  // The cases show the cleaning rules. An empty CN takes the first extra name. Duplicates are
  // dropped, keeping first-seen order. Commas, newlines and surrounding spaces all separate names.
  // A given CN is trimmed and lowercased. An uppercase extra name stays as CN with the same case
  // but appears in the SANs both lowercased and as given. An internationalized name becomes its
  // xn-- form.
  const std::vector<Case> cases = {
      {"", "b.example.com,a.example.com,b.example.com", "b.example.com", {"b.example.com", "a.example.com"}},
      {"  ", " x.example.com\ny.example.com\nx.example.com\n ", "x.example.com", {"x.example.com", "y.example.com"}},
      {" WWW.Example.COM ", "", "www.example.com", {"www.example.com"}},
      {"", "Upper.Example.com", "Upper.Example.com", {"upper.example.com", "Upper.Example.com"}},
      {"bücher.example", "bücher.example", "xn--bcher-kva.example", {"xn--bcher-kva.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cn + "|" + c.extra);
    json out = Create({{"common_name", c.cn}, {"extra_name", c.extra}, {"key_algorithm", "ECDSA"},
                       {"key_strength", "256"}});
    ASSERT_EQ(out["code"], 0) << out.dump();
    json names = Names(out["data"]["csr"]);
    EXPECT_EQ(names["cn"], c.want_cn);
    EXPECT_EQ(names["sans"], json(c.want_sans));
  }
}

TEST_F(CSRRoutesTest, EachCheckRefusesInItsOrderAndStoresNothing) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  std::string long_name;  // 4 labels of 63 characters: 259 characters with "com"
  for (int i = 0; i < 4; ++i) long_name += std::string(63, 'a' + i) + ".";
  long_name += "com";
  struct Case {
    httplib::Params form;
    int code;
  };
  // Each case has exactly one fault: a bad percent escape, a bad type, blank names, invalid UTF-8,
  // over-long names, a missing email, an unknown algorithm, hash or strength, a non-numeric or
  // unknown id, a refused token or key, or an unreachable callback. Each must answer its own code.
  const std::vector<Case> cases = {
      {{{"type", "web"}, {"callback", "http://x/%zz"}, {"common_name", "a.example.com"}}, 1170},
      {{{"type", "web"}, {"dir", "%g1"}, {"common_name", "a.example.com"}}, 1170},
      {{{"type", ""}, {"common_name", "a.example.com"}}, 1173},
      {{{"type", "Web"}, {"common_name", "a.example.com"}}, 1173},
      {{{"type", "web"}, {"common_name", " "}, {"extra_name", " "}}, 1113},
      {{{"type", "web"}, {"common_name", "caf\xC3.example.com"}}, 1114},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"extra_name", "ok.example.com,b\xFF.example.com"}}, 1114},
      // Labels and names longer than DNS allows are refused before conversion.
      {{{"type", "web"}, {"common_name", std::string(64, 'a') + ".example.com"}}, 1114},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"extra_name", long_name}}, 1114},
      {{{"type", "email"}, {"common_name", "a.example.com"}}, 1174},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"key_algorithm", "DSS"}}, 1116},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"key_algorithm", "RSA"}, {"sign_algo_hash", "MD5"}}, 1115},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"key_strength", "2k"}}, 1117},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"priv_key_id", "x"}}, 1000},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"dir", service_url_}, {"api_key_id", "x"}}, 1191},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"dir", service_url_}, {"api_key_id", "999"}}, 1191},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"token_slot_id", "x"}}, 1000},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"token_slot_id", "1"}, {"token_passwd", "1234"}}, 1189},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"priv_key_id", "999"}}, 1189},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"key_algorithm", "RSA"}, {"key_strength", "1000"}}, 1189},
      {{{"type", "web"}, {"common_name", "a.example.com"}, {"callback", closed + "/cb"}}, 1190},
  };
  for (const Case& c : cases) {
    json out = Post("/csr/create", c.form);
    EXPECT_EQ(out["code"], c.code) << out.dump();
  }
  // Nothing reached the service and nothing was stored.
  EXPECT_TRUE(Submits().empty());
  EXPECT_EQ(Sql("SELECT count(*) FROM csrs")[0][0], 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM keys")[0][0], 0);

  // The service's own refusals.
  Service("POST", "/_submit?do=error");
  json refused = Create({{"common_name", "a.example.com"}, {"dir", service_url_}});
  EXPECT_EQ(refused["code"], 1190);
  EXPECT_EQ(refused["error"], "order not found");
  Service("POST", "/_submit?do=bad502");
  json bad = Create({{"common_name", "a.example.com"}, {"dir", service_url_}});
  EXPECT_EQ(bad["code"], 1190);
  // A 502 with a readable body answers the 1214 text followed by the status in parentheses.
  EXPECT_EQ(bad["error"], Catalogue("zh", "1214") + "(status:502)");
  // A reply whose body cannot be read (over the cap, or cut short) names
  // the status that came with it.
  for (const auto& [mode, status] : {std::pair{"huge", "503"}, std::pair{"cut", "502"}}) {
    Service("POST", std::string("/_submit?do=") + mode);
    json unread = Create({{"common_name", "a.example.com"}, {"dir", service_url_}});
    EXPECT_EQ(unread["code"], 1190) << mode;
    std::string want = Catalogue("zh", "1215");
    // Catalogue entry 1215 has %v for the status. The huge body must be reported with 503 and the
    // cut one with 502.
    want.replace(want.find("%v"), 2, status);
    EXPECT_EQ(unread["error"], want) << mode;
  }
  Service("POST", "/_submit?do=noauth");
  // noauth and the later reply that asks for DNS authentication without an API key both answer
  // 1192, not 1190.
  EXPECT_EQ(Create({{"common_name", "a.example.com"}, {"dir", service_url_}})["code"], 1192);
  // Replies of another shape than the service's are refused as such.
  const std::string format = Catalogue("zh", "1214") + "(status:200)";
  // Each reply arrives with status 200 but in the wrong shape. The cases are a string code, a code
  // one beyond the largest 64-bit unsigned value, a non-string error, an error with invalid UTF-8,
  // a top-level array, and data nested 100000 levels deep. All must answer the 1214 text with
  // status 200, without the parser failing.
  for (const std::string& reply :
       {std::string(R"({"code":"0"})"), std::string(R"({"code":18446744073709551616})"), std::string(R"({"error":5})"),
        std::string("{\"code\":1,\"error\":\"n\xff\"}"), std::string("[1]"),
        R"({"code":0,"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}"}) {
    Service("POST", "/_submit?do=raw", reply);
    json odd = Create({{"common_name", "a.example.com"}, {"dir", service_url_}});
    EXPECT_EQ(odd["code"], 1190) << reply.substr(0, 40);
    EXPECT_EQ(odd["error"], format) << reply.substr(0, 40);
  }
  Service("POST", "/_submit?do=raw", R"({"code":0,"data":{"id":5,"auth_method":"dns"}})");
  EXPECT_EQ(Create({{"common_name", "a.example.com"}, {"dir", service_url_}})["code"], 1192);
  json unreachable = Create({{"common_name", "a.example.com"}, {"dir", closed}});
  EXPECT_EQ(unreachable["code"], 1190);
  // The unreachable error is compared only up to the first % of the 1213 format, because the rest
  // holds the connection failure's own text.
  const std::string prefix = Catalogue("zh", "1213").substr(0, Catalogue("zh", "1213").find('%'));
  EXPECT_TRUE(unreachable["error"].get<std::string>().starts_with(prefix)) << unreachable.dump();
  // None of the failed submissions stored a request.
  EXPECT_EQ(Sql("SELECT count(*) FROM csrs")[0][0], 0);
  // An email request needs no domain name.
  json email = Create({{"type", "email"}, {"email", "user@example.com"}, {"key_algorithm", "ECDSA"},
                       {"key_strength", "256"}});
  EXPECT_EQ(email["code"], 0) << email.dump();
}

TEST_F(CSRRoutesTest, ManualApplicationAndResubmission) {
  json out = Create({{"common_name", "www.example.com"}, {"dir", service_url_}, {"id", "ORDER-9"},
                     {"key_algorithm", "ECDSA"}, {"key_strength", "256"}});
  ASSERT_EQ(out["code"], 0) << out.dump();
  EXPECT_EQ(out["data"]["auth_data"]["id"], "APP-1");
  EXPECT_EQ(out["data"]["auth_data"]["auth_info"][0]["auth_key"], "www.example.com");
  EXPECT_EQ(out["data"]["dir_url"], service_url_);
  json submits = Submits();
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0]["csr"], out["data"]["csr"]);
  EXPECT_EQ(submits[0]["language"], "zh");
  EXPECT_EQ(submits[0]["id"], "ORDER-9");

  const std::string id = std::to_string(out["data"]["csr_id"].get<int64_t>());
  // A manual application is stored with issue_status 0 and the one-click source label.
  EXPECT_EQ(Sql("SELECT issue_status, source_from FROM csrs WHERE id = " + id)[0],
            json::array({0, "一键申请"}));
  json info = Get("/csr/resubmit?csr_id=" + id);
  ASSERT_EQ(info["code"], 0) << info.dump();
  EXPECT_EQ(info["data"]["resubmit_status"], "GetManual");
  EXPECT_EQ(info["data"]["resubmit_auth_info"]["id"], "APP-1");

  // csr_id is checked in three ways: missing gives 1001, non-numeric gives 1000, and unknown gives
  // 1 with the 1220 text.
  EXPECT_EQ(Get("/csr/resubmit")["code"], 1001);
  EXPECT_EQ(Get("/csr/resubmit?csr_id=x")["code"], 1000);
  json missing = Get("/csr/resubmit?csr_id=999");
  EXPECT_EQ(missing["code"], 1);
  EXPECT_EQ(missing["error"], Catalogue("zh", "1220"));
  // An unknown status gives 1. GetFix without api_key_id and a missing status both give 1001. None
  // of these change the row, which still has issue_status 0.
  EXPECT_EQ(Post("/csr/request_cert", {{"resubmit_status", "Other"}, {"csr_id", id}})["code"], 1);
  EXPECT_EQ(Post("/csr/request_cert", {{"resubmit_status", "GetFix"}, {"csr_id", id}})["code"], 1001);
  EXPECT_EQ(Post("/csr/request_cert", {{"csr_id", id}})["code"], 1001);
  EXPECT_EQ(Sql("SELECT issue_status FROM csrs WHERE id = " + id)[0][0], 0);

  // GetManual moves the row to issue_status 3 with the 1223 message. After that, resubmit answers
  // NotNeed.
  json moved = Post("/csr/request_cert", {{"resubmit_status", "GetManual"}, {"csr_id", id}});
  ASSERT_EQ(moved["code"], 0) << moved.dump();
  EXPECT_EQ(Sql("SELECT issue_status, issue_msg FROM csrs WHERE id = " + id)[0],
            json::array({3, Catalogue("zh", "1223")}));
  EXPECT_EQ(Get("/csr/resubmit?csr_id=" + id)["data"]["resubmit_status"], "NotNeed");

  // A new API key puts it back to publishing, the record otherwise kept.
  json fixed = Post("/csr/request_cert", {{"resubmit_status", "GetFix"}, {"csr_id", id}, {"api_key_id", "77"}});
  ASSERT_EQ(fixed["code"], 0) << fixed.dump();
  json row = Sql("SELECT issue_status, issue_msg, one_click_apply_info FROM csrs WHERE id = " + id)[0];
  EXPECT_EQ(row[0], 2);
  EXPECT_EQ(row[1], Catalogue("zh", "1212"));
  json record = json::parse(row[2].get<std::string>());
  EXPECT_EQ(record["api_key_id"], 77);
  EXPECT_EQ(record["auth_data"]["id"], "APP-1");
  EXPECT_EQ(record["dir_url"], service_url_);
}

// The task loop takes a resubmitted application up with the API key the
// user named: a key that is not stored fails the publication.
TEST_F(CSRTaskLoopTest, TheTaskLoopTakesUpAResubmittedApplication) {
  json out = Create({{"common_name", "www.example.com"}, {"dir", service_url_}, {"id", "ORDER-9"},
                     {"key_algorithm", "ECDSA"}, {"key_strength", "256"}});
  ASSERT_EQ(out["code"], 0) << out.dump();
  const std::string id = std::to_string(out["data"]["csr_id"].get<int64_t>());
  json fixed = Post("/csr/request_cert", {{"resubmit_status", "GetFix"}, {"csr_id", id}, {"api_key_id", "77"}});
  ASSERT_EQ(fixed["code"], 0) << fixed.dump();
  // Key 77 is never stored, so the loop's publication fails with the 1229 text filled with "record
  // not found".
  std::string expected = Catalogue("zh", "1229");
  expected.replace(expected.find("%v"), 2, "record not found");
  json row;
  // The loop runs in the background, so the test polls until the message leaves 1212. row is
  // captured by reference so the last value read can be printed on failure.
  EXPECT_TRUE(helper::testing::WaitUntil([&] {
    row = Sql("SELECT issue_status, issue_msg FROM csrs WHERE id = " + id)[0];
    return row[1] != Catalogue("zh", "1212");
  })) << row.dump();
  EXPECT_EQ(row[1], expected) << row.dump();
}

TEST_F(CSRRoutesTest, SubmissionWithAnAPIKeyIsQueuedAndACallbackGetsTheRequest) {
  json added = Post("/key/add_api_key", {{"platform", "dnspod"}, {"ID", "1234"}, {"Token", "dp-token"}});
  ASSERT_EQ(added["code"], 0) << added.dump();
  const std::string key_id = to_string(Sql("SELECT id FROM keys WHERE ext_type = 'tl_api_key'")[0][0]);
  json out = Create({{"common_name", "www.example.com"}, {"dir", service_url_}, {"api_key_id", key_id},
                     {"key_algorithm", "ECDSA"}, {"key_strength", "256"}, {"save_key", "true"}});
  ASSERT_EQ(out["code"], 0) << out.dump();
  // The queued request is expected under exactly this id, which the detail route must then find.
  EXPECT_EQ(out["data"]["csr_id"], 2147483646);
  EXPECT_TRUE(out["data"]["auth_data"].is_null());
  EXPECT_EQ(out["data"]["dir_url"], "");
  json detail = Get("/csr/detail?id=2147483646");
  ASSERT_EQ(detail["code"], 0) << detail.dump();
  EXPECT_EQ(detail["data"]["subject"]["common_name"], "www.example.com");
  EXPECT_EQ(Submits().size(), 1u);

  // A callback receives the request; its text comes back.
  Service("POST", "/_submit?do=text");
  json cb = Create({{"common_name", "cb.example.com"}, {"callback", service_url_ + "/csr/submit"}, {"key_algorithm", "ECDSA"},
                    {"key_strength", "256"}});
  ASSERT_EQ(cb["code"], 0) << cb.dump();
  EXPECT_EQ(cb["data"]["push_result"], "received");
  EXPECT_EQ(cb["data"]["push_result_code"], 0);
  EXPECT_EQ(Submits()[1]["csr"], cb["data"]["csr"]);
  EXPECT_EQ(Sql("SELECT source_from FROM csrs WHERE common_name = 'cb.example.com'")[0][0], "离线生成");
}

TEST_F(CSRRoutesTest, ListsDetailAndTrash) {
  std::vector<std::string> ids;
  for (const char* cn : {"one.example.com", "two.example.com"}) {
    json out = Create({{"common_name", cn}, {"key_algorithm", "ECDSA"}, {"key_strength", "256"}});
    ASSERT_EQ(out["code"], 0) << out.dump();
    ids.push_back(std::to_string(out["data"]["csr_id"].get<int64_t>()));
  }
  json list = Get("/csr/list?page=1&pagesize=10&key=two");
  ASSERT_EQ(list["code"], 0) << list.dump();
  // key=two filters the list to the one request whose name contains it.
  EXPECT_EQ(list["data"]["count"], 1);
  // A page of 0 is refused with 1110, and a detail id of 0 with 1111.
  EXPECT_EQ(Get("/csr/list?page=0&pagesize=10")["code"], 1110);
  EXPECT_EQ(Get("/csr/detail?id=" + ids[0])["data"]["subject"]["common_name"], "one.example.com");
  EXPECT_EQ(Get("/csr/detail?id=0")["code"], 1111);
  json content = Get("/csr/content?id=" + ids[0]);
  ASSERT_EQ(content["code"], 0) << content.dump();
  // Without save_key, content has no pkcs1 field and an empty pkcs8 field.
  EXPECT_FALSE(content["data"].contains("pkcs1_key_pem"));
  EXPECT_EQ(content["data"]["pkcs8_key_pem"], "");

  // Deleting moves the row to the trash with code 202, and putting it back answers 203.
  EXPECT_EQ(Delete("/csr/delete?id=" + ids[0])["code"], 202);
  EXPECT_EQ(Delete("/csr/delete?id=x")["code"], 1111);
  EXPECT_EQ(Get("/csr/list?page=1&pagesize=10")["data"]["count"], 1);
  EXPECT_EQ(Get("/trash/csr/list?page=1&pagesize=10")["data"]["count"], 1);
  EXPECT_EQ(Get("/trash/csr/put_back?id=" + ids[0])["code"], 203);
  EXPECT_EQ(Get("/trash/csr/list?page=1&pagesize=10")["data"]["count"], 0);
  // Deleting from the trash takes an active row as well.
  EXPECT_EQ(Delete("/trash/csr/delete?id=" + ids[1])["code"], 202);
  EXPECT_EQ(Delete("/csr/delete?id=" + ids[0])["code"], 202);
  EXPECT_EQ(Delete("/trash/csr/empty")["code"], 202);
  EXPECT_EQ(Sql("SELECT count(*) FROM csrs")[0][0], 0);
  // After the trash is emptied the row is gone, so a further delete answers 1.
  EXPECT_EQ(Delete("/csr/delete?id=" + ids[0])["code"], 1);
}

}  // namespace
