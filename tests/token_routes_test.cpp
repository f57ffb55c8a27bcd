// The token routes over HTTP against a SoftHSM2 token initialised by the
// test, with OpenSC's pkcs11-tool and openssl as independent readers.
#include <gtest/gtest.h>

#include "pkg/token/softhsm_testutil.h"
#include "server_harness.h"

namespace {

using tltest::Catalogue;
using tltest::ShellQuote;
using token::testing::kUserPIN;

class TokenRoutesTest : public tltest::ApiTest {
 protected:
  // As ApiTest::SetUp, with the server pointed at a SoftHSM2 store (or at
  // module, when given).
  void SetUp() override { Start(token::testing::kSoftHSMModule); }

  void Start(const std::string& module) {
    ASSERT_TRUE(hsm_.Init());
    slot_ = hsm_.InitToken("Route Token");
    ASSERT_GE(slot_, 0);
    port_ = tltest::FreePort();
    auto env = tltest::Env(dir_, port_);
    env["SOFTHSM2_CONF"] = hsm_.conf();
    env["TL_PKCS11_MODULE"] = module;
    server_ = std::make_unique<tltest::Server>(std::vector<std::string>{}, env, dir_.path() / "err");
    auto lines = server_->ReadUntilReady();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "backendready!!!");
    cli_ = std::make_unique<httplib::Client>(tltest::ServerClient(port_));
    Get("/health");
    if (Get("/key/add_api_key/temp")["code"] == 1101) {
      ASSERT_EQ(Post("/login", {{"password", "cXV4bm9yZHRrZWFm"}})["code"], 0);
    }
  }

  std::string Sh(const std::string& cmd) {
    auto r = helper::testing::RunCommand(cmd + " 2>/dev/null");
    EXPECT_EQ(r.status, 0) << cmd;
    return r.out;
  }
  // A certificate (CA:FALSE) and its PKCS#8 key made by openssl.
  std::pair<std::string, std::string> MakeCert(const std::string& cn) {
    const std::string base = (dir_.path() / cn).string();
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuote(base + ".key") + " -out " +
       ShellQuote(base + ".pem") + " -subj /CN=" + cn + " -days 30 -addext basicConstraints=CA:FALSE");
    return {tltest::ReadFile(base + ".pem"), tltest::ReadFile(base + ".key")};
  }
  void Language(const std::string& lang) {
    json r = Answer(cli_->Post("/api/v1/language", Headers(), "{\"Language\":\"" + lang + "\"}", "application/json"));
    ASSERT_EQ(r["code"], 201) << r.dump();
  }
  std::string Objects() {
    auto r = hsm_.Tool("--slot " + std::to_string(slot_) + " --login --pin " + kUserPIN + " -O");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  token::testing::SoftHSM hsm_{dir_.path() / "hsm"};
  long slot_ = -1;
};

TEST_F(TokenRoutesTest, TokenListShowsThePaddedLabel) {
  json r = Get("/token/list");
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_EQ(r["data"].size(), 1u) << "the spare empty slot is left out: " << r.dump();
  const json& t = r["data"][0];
  EXPECT_EQ(t["slot_id"], slot_);
  EXPECT_EQ(t["Info"]["Label"], "Route Token" + std::string(32 - 11, ' '));
  EXPECT_EQ(t["max_retry_count"], 10);
  EXPECT_EQ(t["remain_retry_count"], 0);
  EXPECT_EQ(t["locked"], false);
  EXPECT_TRUE(t["Cert"].is_object());
  // pkcs11-tool reads the same token in the same slot.
  auto listed = hsm_.Tool("-L");
  EXPECT_NE(listed.out.find("token label        : Route Token"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("(0x" + [this] {
                              char buf[32];
                              std::snprintf(buf, sizeof buf, "%lx", slot_);
                              return std::string(buf);
                            }() + ")"),
            std::string::npos)
      << listed.out;

  EXPECT_EQ(Get("/token/cert/list")["code"], 1000);
  EXPECT_EQ(Get("/token/cert/list?slot_id=abc")["code"], 1000);
  json unknown = Get("/token/cert/list?slot_id=" + std::to_string(slot_ + 3));
  EXPECT_EQ(unknown["code"], 0) << unknown.dump();
  EXPECT_TRUE(unknown["data"].is_null());
  EXPECT_EQ(Get("/token/cert/list?slot_id=" + std::to_string(slot_))["code"], 1) << "no certificate yet";
}

TEST_F(TokenRoutesTest, UploadsAreWrittenAndSummarisedInBothLanguages) {
  const auto [a_cert, a_key] = MakeCert("a.example.com");
  const auto [b_cert, b_key] = MakeCert("b.example.com");
  const auto [c_cert, c_key] = MakeCert("c.example.com");
  const std::string slot = std::to_string(slot_);

  // Pasted certificate and key.
  json pasted = Post("/token/cert/upload", {{"upload_type", "paste"}, {"token_slotid", slot}, {"token_label", "pasted"},
                                            {"token_passwd", kUserPIN}, {"cert", a_cert + a_key}});
  ASSERT_EQ(pasted["code"], 0) << pasted.dump();
  EXPECT_EQ(pasted["data"]["msg"], "成功导入证书1张，成功导入私钥1张");
  EXPECT_EQ(pasted["data"]["need_password"], false);
  EXPECT_EQ(pasted["data"]["detail"].dump(), R"({"cert":["a.example.com"],"key":["a.example.com"]})");
  std::string objects = Objects();
  EXPECT_NE(objects.find("Certificate Object; type = X.509 cert\n  label:      pasted\n  subject:    DN: CN=a.example.com"),
            std::string::npos)
      << objects;
  EXPECT_NE(objects.find("Private Key Object; RSA \n  label:      pasted"), std::string::npos) << objects;

  // Files in English: a new pair (with a byte-order mark), the pair already
  // written, and a key without its certificate.
  Language("en");
  httplib::MultipartFormDataItems items = {
      {"upload_type", "file", "", ""},
      {"token_slotid", slot, "", ""},
      {"token_label", "filed", "", ""},
      {"token_passwd", kUserPIN, "", ""},
      {"cert_file", "\xEF\xBB\xBF" + b_cert + b_key, "b.pem", "application/octet-stream"},
      {"cert_file", a_cert + a_key, "a.pem", "application/octet-stream"},
      {"cert_file", c_key, "c.key", "application/octet-stream"},
  };
  json filed = Answer(cli_->Post("/api/v1/token/cert/upload", Headers(), items));
  ASSERT_EQ(filed["code"], 0) << filed.dump();
  EXPECT_EQ(filed["data"]["msg"],
            " successfully imported the certificate 1， successfully imported private key 1； 1 certificate already "
            "exists， 1 private key already exists， 1 private key import failed");
  EXPECT_EQ(filed["data"]["detail"].dump(),
            R"({"cert":["b.example.com"],"cert_exist":["a.example.com"],"key":["b.example.com"],)"
            R"("key_fail":["c.key"],"key_exist":["a.example.com"]})");
  objects = Objects();
  EXPECT_NE(objects.find("label:      filed\n  subject:    DN: CN=b.example.com"), std::string::npos) << objects;
  EXPECT_EQ(objects.find("CN=c.example.com"), std::string::npos) << objects;

  json listed = Get("/token/cert/list?slot_id=" + slot);
  ASSERT_EQ(listed["code"], 0) << listed.dump();
  EXPECT_EQ(listed["data"].size(), 2u);

  // Nothing written because of failures is no success: a wrong PIN, a lone
  // key; nothing usable at all is answered with the summary of nothing found.
  json wrong = Post("/token/cert/upload", {{"upload_type", "paste"}, {"token_slotid", slot},
                                           {"token_passwd", "999999"}, {"cert", c_cert + c_key}});
  EXPECT_EQ(wrong["code"], 1210) << wrong.dump();
  EXPECT_EQ(wrong["error"], Catalogue("en", "1210"));
  EXPECT_EQ(wrong["data"]["msg"], " 1 certificate import failed， 1 private key import failed");
  json unknown_slot = Post("/token/cert/upload", {{"upload_type", "paste"}, {"token_slotid", std::to_string(slot_ + 5)},
                                                  {"token_passwd", kUserPIN}, {"cert", c_cert + c_key}});
  EXPECT_EQ(unknown_slot["code"], 1210) << unknown_slot.dump();
  Language("zh");
  json lone = Post("/token/cert/upload",
                   {{"upload_type", "paste"}, {"token_slotid", slot}, {"token_passwd", kUserPIN}, {"cert", c_key}});
  EXPECT_EQ(lone["code"], 1210) << lone.dump();
  EXPECT_EQ(lone["data"]["msg"], " 1张私钥导入失败");
  json empty = Post("/token/cert/upload",
                    {{"upload_type", "paste"}, {"token_slotid", slot}, {"token_passwd", kUserPIN}, {"cert", ""}});
  EXPECT_EQ(empty["code"], 0) << empty.dump();
  EXPECT_EQ(empty["data"]["msg"], Catalogue("zh", "未发现可用的证书或私钥文件"));
  EXPECT_EQ(Objects().find("CN=c.example.com"), std::string::npos);

  // Parameters.
  struct Case {
    httplib::Params form;
    int code;
  } cases[] = {
      {{{"upload_type", "paste"}, {"token_passwd", kUserPIN}, {"cert", a_cert}}, 1000},
      {{{"upload_type", "paste"}, {"token_slotid", slot}, {"cert", a_cert}}, 1000},
      {{{"upload_type", "paste"}, {"token_slotid", "x1"}, {"token_passwd", kUserPIN}}, 1000},
      {{{"upload_type", "File"}, {"token_slotid", slot}, {"token_passwd", kUserPIN}}, 1000},
      {{{"upload_type", "system"}, {"token_slotid", slot}, {"token_passwd", kUserPIN}}, 1000},
      {{{"upload_type", "file"}, {"token_slotid", slot}, {"token_passwd", kUserPIN}}, 1103},
  };
  for (const auto& c : cases) EXPECT_EQ(Post("/token/cert/upload", c.form)["code"], c.code) << c.code;

  // The PIN and the pasted key never reach the log.
  EXPECT_EQ(tltest::ReadFile(dir_.path() / "err").find("999999"), std::string::npos);
  EXPECT_EQ(tltest::ReadFile(dir_.path() / "err").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(tltest::ReadFile(dir_.path() / "err").find(kUserPIN), std::string::npos);
}

TEST_F(TokenRoutesTest, CSRMadeOnTheTokenVerifies) {
  const std::string slot = std::to_string(slot_);
  json made = Post("/csr/create", {{"type", "web"},
                                   {"common_name", "token.example.com"},
                                   {"sign_algo_hash", "SHA384"},
                                   {"token_slot_id", slot},
                                   {"token_passwd", kUserPIN},
                                   {"save_key", "true"}});
  ASSERT_EQ(made["code"], 0) << made.dump();
  const json& out = made["data"];
  EXPECT_EQ(out["key"], "");
  EXPECT_EQ(out["pkcs8_key_pem"], "");
  EXPECT_EQ(out["key_id"], 0);
  const std::string pem = out["csr"];
  const std::string path = WriteFile("token.csr", pem);
  auto r = helper::testing::RunCommand("openssl req -in " + ShellQuote(path) + " -verify -noout -text 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("verify OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Signature Algorithm: sha384WithRSAEncryption"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Public-Key: (2048 bit)"), std::string::npos) << r.out;
  // The request's public key is the one on the token; no key was stored.
  const std::string objects = Objects();
  EXPECT_NE(objects.find("Private Key Object; RSA \n  label:      label"), std::string::npos) << objects;
  const std::string pub = WriteFile("token.pub", helper::testing::RunCommand("openssl req -in " + ShellQuote(path) +
                                                                             " -pubkey -noout").out);
  auto on_token = hsm_.Tool("--slot " + slot + " --login --pin " + kUserPIN +
                            " --read-object --type pubkey --label label -o " + ShellQuote((dir_.path() / "tok.der").string()));
  ASSERT_EQ(on_token.status, 0) << on_token.out;
  EXPECT_EQ(Sh("openssl pkey -pubin -in " + ShellQuote(pub) + " -outform DER | sha256sum"),
            Sh("openssl pkey -pubin -inform DER -in " + ShellQuote((dir_.path() / "tok.der").string()) +
               " -outform DER | sha256sum"));
  EXPECT_EQ(Sql("SELECT count(*) FROM keys")[0][0], 0);
  EXPECT_EQ(Sql("SELECT count(*) FROM csrs")[0][0], 1);

  // A wrong PIN and a slot without token fail the request.
  EXPECT_EQ(Post("/csr/create", {{"type", "web"}, {"common_name", "x.example.com"}, {"token_slot_id", slot},
                                 {"token_passwd", "999999"}})["code"],
            1189);
  EXPECT_EQ(Post("/csr/create", {{"type", "web"}, {"common_name", "x.example.com"},
                                 {"token_slot_id", std::to_string(slot_ + 9)}, {"token_passwd", kUserPIN}})["code"],
            1189);
  EXPECT_EQ(tltest::ReadFile(dir_.path() / "err").find("999999"), std::string::npos);
}

class MissingModuleTest : public TokenRoutesTest {
 protected:
  void SetUp() override { Start((dir_.path() / "res" / "none.so").string()); }
};

TEST_F(MissingModuleTest, RoutesAnswerTheirCodes) {
  EXPECT_EQ(Get("/token/list")["code"], 1209);
  EXPECT_EQ(Get("/token/cert/list?slot_id=0")["code"], 1);
  json up = Post("/token/cert/upload", {{"upload_type", "paste"}, {"token_slotid", "0"}, {"token_passwd", kUserPIN},
                                        {"cert", MakeCert("m.example.com").first}});
  EXPECT_EQ(up["code"], 1210) << up.dump();
  EXPECT_NE(tltest::ReadFile(dir_.path() / "err").find("GetTokenList: pkcs11 new fail: pkcs11 new fail."),
            std::string::npos);
}

}  // namespace
