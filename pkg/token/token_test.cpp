#include "pkg/token/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "config/config.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/test_util.h"
#include "pkg/token/softhsm_testutil.h"

namespace token {
namespace {

namespace fs = std::filesystem;
using helper::testing::RunCommand;
using testing::kUserPIN;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TokenValues, PINRetries) {
  struct Case {
    std::string value;
    int want;  // -1: fails
  } cases[] = {
      {std::string("\x05\x00", 2), 5},
      {std::string("\x0a\x00\xff\xff", 4), 10},
      {std::string("\x01\x01", 2), 257},
      {std::string("\x06", 1), -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto got = PINRetriesFromValue(c.value);
    if (c.want < 0) {
      EXPECT_FALSE(got) << helper::testing::ToHex(c.value);
    } else {
      ASSERT_TRUE(got) << helper::testing::ToHex(c.value);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TokenValues, DigestInfo) {
  struct Case {
    int hash;
    std::size_t size;
    std::size_t encoded;
  } cases[] = {{certutil::HashSHA1, 20, 35}, {certutil::HashSHA256, 32, 51}, {certutil::HashSHA384, 48, 67},
               {certutil::HashSHA512, 64, 83}};
  for (const auto& c : cases) {
    auto got = EncodeDigestInfo(c.hash, std::string(c.size, 'x'));
    ASSERT_TRUE(got) << c.hash;
    EXPECT_EQ(got->size(), c.encoded);
    EXPECT_EQ(got->substr(got->size() - c.size), std::string(c.size, 'x'));
    EXPECT_FALSE(EncodeDigestInfo(c.hash, std::string(c.size - 1, 'x')));
  }
  EXPECT_FALSE(EncodeDigestInfo(certutil::HashSM3, std::string(32, 'x')));
}

// A process with its own SoftHSM2 store holding one token "Tessellock Test".
class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hsm_.Init());
    slot_ = hsm_.InitToken("Tessellock Test");
    ASSERT_GE(slot_, 0);
    UseModule(testing::kSoftHSMModule);
  }

  // Every test starts with the module unloaded, as a new process would.
  void TearDown() override {
    if (auto inst = New()) (void)(*inst)->Release();
  }

  void UseModule(const std::string& module) {
    ::setenv("SOFTHSM2_CONF", hsm_.conf().c_str(), 1);
    ::setenv("TL_DB_PATH", (dir_.path() / "data/").c_str(), 1);
    ::setenv("TL_RESOURCE_PATH", dir_.path().c_str(), 1);
    ::setenv("TL_PKCS11_MODULE", module.c_str(), 1);
    config::Init();
  }

  // A self-signed certificate and its key made by openssl: file stems in dir_.
  void MakeCert(const std::string& stem, const std::string& key_args, const std::string& cn) {
    const std::string base = (dir_.path() / stem).string();
    auto r = RunCommand("openssl req -x509 -newkey " + key_args + " -nodes -keyout " + base + ".key -out " + base +
                        ".pem -subj '/CN=" + cn + "' -days 30 2>&1 && openssl x509 -in " + base + ".pem -outform DER -out " +
                        base + ".der 2>&1 && openssl pkey -in " + base + ".key -outform DER -out " + base + ".kder 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }

  helper::testing::TempDir dir_;
  testing::SoftHSM hsm_{dir_.path() / "hsm"};
  long slot_ = -1;
};

TEST_F(TokenTest, ListsInitialisedTokensWithTheirPaddedLabel) {
  auto inst = New();
  ASSERT_TRUE(inst) << inst.error().message();
  auto tokens = (*inst)->GetTokenList(true);
  ASSERT_TRUE(tokens) << tokens.error().message();
  // The spare empty slot of SoftHSM2 is left out.
  ASSERT_EQ(tokens->size(), 1u);
  const Token& t = tokens->front();
  EXPECT_EQ(t.SlotID, static_cast<uint64_t>(slot_));
  EXPECT_EQ(t.Info.Label, "Tessellock Test" + std::string(32 - 15, ' '));
  EXPECT_EQ(t.Info.Model.size(), 16u);
  EXPECT_EQ(t.MaxRetryCount, 10);
  // SoftHSM2 has no vendor PIN-try attribute.
  EXPECT_EQ(t.RemainRetryCount, 0);
  EXPECT_TRUE(t.Cert.SHA1.empty());
  nlohmann::ordered_json j = t;
  EXPECT_EQ(j.begin().key(), "slot_id");
  EXPECT_EQ(j["Info"]["Label"], t.Info.Label);
  EXPECT_TRUE(j["Cert"].is_object());

  // No certificate yet: the certificate listing says so; an unknown slot is empty.
  auto certs = (*inst)->GetCertList(slot_);
  ASSERT_FALSE(certs);
  EXPECT_EQ(certs.error().message(), "get certdata fail: 安全模块中没有证书");
  auto none = (*inst)->GetCertList(slot_ + 1000);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(TokenTest, WrongPINFailsAndLeavesNoSession) {
  auto inst = New();
  ASSERT_TRUE(inst);
  auto st = (*inst)->UserLogin(slot_, "000000");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Login fail " + std::to_string(slot_) + ": CKR_PIN_INCORRECT (0xa0)");
  EXPECT_FALSE((*inst)->UserIsLogin);
  EXPECT_EQ((*inst)->session, 0u);
  // The right PIN still works afterwards.
  ASSERT_TRUE((*inst)->UserLogin(slot_, kUserPIN));
  EXPECT_TRUE((*inst)->UserIsLogin);
  ASSERT_TRUE((*inst)->UserLogout());
  EXPECT_FALSE((*inst)->UserIsLogin);
}

TEST_F(TokenTest, MissingModule) {
  UseModule((dir_.path() / "nothing/../none.so").string());
  auto inst = New();
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message(), "pkcs11 new fail." + (dir_.path() / "none.so").string());
}

TEST_F(TokenTest, KeyPairOnTheTokenSignsARequestThatOpensslVerifies) {
  auto inst = New();
  ASSERT_TRUE(inst);
  Instance& in = **inst;
  ASSERT_TRUE(in.UserLogin(slot_, kUserPIN));
  auto pair = in.GenerateRSAKeyPair(kKeyPairLabel, true);
  ASSERT_TRUE(pair) << pair.error().message();
  in.PubObj = pair->first;
  in.PvkObj = pair->second;

  certutil::CsrRequest req;
  req.CommonName = "token.example.com";
  req.SANs = {"token.example.com", "www.token.example.com"};
  req.SignHash = certutil::HashSHA384;
  req.KeyAlgo = certutil::AlgoRSA;
  req.KeyStrength = 2048;
  auto der = req.CreateX509(in);
  ASSERT_TRUE(der) << der.error().message();
  ASSERT_TRUE(in.UserLogout());

  const auto path = dir_.path() / "req.der";
  std::ofstream(path, std::ios::binary) << *der;
  auto r = RunCommand("openssl req -inform DER -in " + path.string() + " -verify -noout -text 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("verify OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sha384WithRSAEncryption"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Public-Key: (2048 bit)"), std::string::npos) << r.out;

  // The private key stays on the token: pkcs11-tool sees it as sensitive and
  // never extractable, under the label "label".
  auto objects = hsm_.Tool("--slot " + std::to_string(slot_) + " --login --pin " + kUserPIN + " -O");
  EXPECT_EQ(objects.status, 0) << objects.out;
  EXPECT_NE(objects.out.find("Private Key Object; RSA"), std::string::npos) << objects.out;
  EXPECT_NE(objects.out.find("label:      label"), std::string::npos) << objects.out;
  EXPECT_NE(objects.out.find("never extractable"), std::string::npos) << objects.out;
}

TEST_F(TokenTest, ImportedCertificateAndKeyAreListedByPkcs11Tool) {
  MakeCert("rsa", "rsa:2048", "import.example.com");
  MakeCert("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec.example.com");
  const std::string cert = ReadAll(dir_.path() / "rsa.der"), key = ReadAll(dir_.path() / "rsa.kder");

  auto inst = New();
  ASSERT_TRUE(inst);
  Instance& in = **inst;
  ASSERT_TRUE(in.UserLogin(slot_, kUserPIN));
  auto written = in.ImportCertificateWithKey("imported", cert, key);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_NE(written->Certificate, 0u);
  EXPECT_NE(written->PrivateKey, 0u);
  auto attrs = in.GetAttributeValue(written->PrivateKey);
  ASSERT_TRUE(attrs) << attrs.error().message();
  EXPECT_EQ(attrs->Attribute.Label, "imported");
  EXPECT_EQ(attrs->Attribute.Class, static_cast<CK_OBJECT_CLASS>(CKO_PRIVATE_KEY));
  const std::string written_id = attrs->Attribute.TokenID;
  EXPECT_EQ(written_id.size(), 32u);

  // A key of another certificate, and an ECDSA key: the certificate is
  // written first, then the key is refused.
  auto mismatch = in.ImportCertificateWithKey("other", ReadAll(dir_.path() / "ec.der"), key);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "私钥证书不匹配");
  auto ec = in.ImportCertificateWithKey("ec", ReadAll(dir_.path() / "ec.der"), ReadAll(dir_.path() / "ec.kder"));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().message(), "不支持的私钥格式:ECDSA");
  ASSERT_TRUE(in.UserLogout());

  auto objects = hsm_.Tool("--slot " + std::to_string(slot_) + " --login --pin " + kUserPIN + " -O");
  EXPECT_EQ(objects.status, 0) << objects.out;
  EXPECT_NE(objects.out.find("Certificate Object; type = X.509 cert\n  label:      imported"), std::string::npos)
      << objects.out;
  EXPECT_NE(objects.out.find("subject:    DN: CN=import.example.com"), std::string::npos) << objects.out;
  // Sensitive and not extractable (pkcs11-tool would add "extractable").
  EXPECT_NE(objects.out.find("Private Key Object; RSA \n  label:      imported\n  ID:         " +
                             helper::testing::ToHex(written_id) + "\n  Usage:      decrypt, sign, unwrap\n  Access:     sensitive\n"),
            std::string::npos)
      << objects.out;

  // The token now lists the certificates it holds; after a release the
  // module is loaded anew and still lists them.
  auto certs = in.GetCertList(slot_);
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 3u);
  std::set<std::string> names;
  for (const auto& c : *certs) names.insert(c.Subject.CommonName);
  EXPECT_EQ(names, (std::set<std::string>{"import.example.com", "ec.example.com"}));
  ASSERT_TRUE(in.Release());
  auto again = New();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->get(), &in);
  auto tokens = (*again)->GetTokenList(true);
  ASSERT_TRUE(tokens) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 1u);
  EXPECT_TRUE(names.contains(tokens->front().Cert.Subject.CommonName));
}

}  // namespace
}  // namespace token
