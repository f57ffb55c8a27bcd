/*
 * Runs the token functions against a SoftHSM token made fresh for each test. openssl makes the
 * certificates and keys, and pkcs11-tool shows what ended up on the token. The tests cover new-key
 * requests, the exact error texts, how mixed upload material lands in the summary, concurrent
 * operations under the token lock, and the single certificate-and-key import.
 */
#include "internal/tlcore/token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <thread>

#include "config/config.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/test_util.h"
#include "pkg/token/softhsm_testutil.h"

namespace tlcore {
namespace {

namespace fs = std::filesystem;
using helper::testing::RunCommand;
using token::testing::kUserPIN;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test gets its own SoftHSM store with one initialised token in slot_, and the module and
// data paths point at it.
class CoreTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hsm_.Init());
    slot_ = hsm_.InitToken("Core Token");
    ASSERT_GE(slot_, 0);
    UseModule(token::testing::kSoftHSMModule);
  }
  void TearDown() override {
    // Unloads the module a test left loaded, so the next test loads it anew against its own store.
    if (auto inst = token::New()) (void)(*inst)->Release();
  }
  void UseModule(const std::string& module) {
    ::setenv("SOFTHSM2_CONF", hsm_.conf().c_str(), 1);
    ::setenv("TL_DB_PATH", (dir_.path() / "data/").c_str(), 1);
    ::setenv("TL_RESOURCE_PATH", dir_.path().c_str(), 1);
    ::setenv("TL_PKCS11_MODULE", module.c_str(), 1);
    // Called after the variables are set, so the configuration picks them up; test 840 calls
    // UseModule again to switch the module.
    config::Init();
  }
  // stem.pem (certificate), stem.key (PKCS#8 key) made by openssl.
  void MakeCert(const std::string& stem, const std::string& key_args, const std::string& cn,
                const std::string& extra = "-addext basicConstraints=CA:FALSE") {
    const std::string base = (dir_.path() / stem).string();
    // A self-signed certificate with a fresh unencrypted key (-nodes). The default extra marks it
    // as end-entity; the CA passes CA:TRUE instead.
    auto r = RunCommand("openssl req -x509 -newkey " + key_args + " -nodes -keyout " + base + ".key -out " + base +
                        ".pem -subj '/CN=" + cn + "' -days 30 " + extra + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::string File(const std::string& name) { return ReadAll(dir_.path() / name); }

  // The objects pkcs11-tool lists on the token.
  std::string Objects() {
    // Logs in with the user PIN so that private objects are listed too.
    auto r = hsm_.Tool("--slot " + std::to_string(slot_) + " --login --pin " + kUserPIN + " -O");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  helper::testing::TempDir dir_;
  // Declared after dir_, so dir_ already exists when hsm_ takes its path.
  token::testing::SoftHSM hsm_{dir_.path() / "hsm"};
  long slot_ = -1;
};

TEST_F(CoreTokenTest, RequestsAreSignedOnTheTokenWithANewKeyPairEach) {
  certutil::CsrRequest req;
  req.CommonName = "csr.example.com";
  req.SignHash = certutil::HashSHA384;
  std::string pubs[2];
  for (int i = 0; i < 2; ++i) {
    // The same request twice: SHA-384 is asked for, and the other fields take the defaults.
    auto csr = CreateTokenCSR(req, slot_, kUserPIN);
    ASSERT_TRUE(csr) << csr.error().message();
    const fs::path path = dir_.path() / ("req" + std::to_string(i) + ".der");
    std::ofstream(path, std::ios::binary) << csr->RawBytes;
    auto r = RunCommand("openssl req -inform DER -in " + path.string() + " -verify -noout -text 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // openssl checks the signature against the request's own public key, which shows the token
    // signed with the pair it made.
    EXPECT_NE(r.out.find("verify OK"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Signature Algorithm: sha384WithRSAEncryption"), std::string::npos) << r.out;
    auto pub = RunCommand("openssl req -inform DER -in " + path.string() + " -pubkey -noout 2>&1");
    pubs[i] = pub.out;
  }
  EXPECT_NE(pubs[0], pubs[1]) << "each request has its own key pair";
  const std::string objects = Objects();
  std::size_t labelled = 0;
  // Counts pkcs11-tool's lines for the label "label", which CreateTokenCSR gives every pair.
  for (std::size_t at = objects.find("label:      label\n"); at != std::string::npos;
       at = objects.find("label:      label\n", at + 1)) {
    ++labelled;
  }
  EXPECT_EQ(labelled, 4u) << objects;  // two pairs, public and private

  // An ECDSA signature algorithm does not fit the RSA key on the token.
  req.KeyAlgo = certutil::AlgoECDSA;
  auto ec = CreateTokenCSR(req, slot_, kUserPIN);
  ASSERT_FALSE(ec);
  // The failure comes at signing, after the login and the key generation.
  EXPECT_EQ(ec.error().message().rfind("csrreq create fail: ", 0), 0u) << ec.error().message();
  EXPECT_FALSE(CreateTokenCSR(std::nullopt, slot_, kUserPIN));
}

TEST_F(CoreTokenTest, FailuresCarryTheirTexts) {
  certutil::CsrRequest req;
  req.CommonName = "csr.example.com";
  // A wrong PIN: the message carries the slot and the PKCS#11 return code.
  auto wrong = CreateTokenCSR(req, slot_, "111111");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "pkcs11 login fail: Login fail " + std::to_string(slot_) + ": CKR_PIN_INCORRECT (0xa0)");
  // A slot that holds no token.
  auto unknown = CreateTokenCSR(req, slot_ + 7, kUserPIN);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message().rfind("pkcs11 login fail: OpenSession fail ", 0), 0u)
      << unknown.error().message();
  // Listing an empty slot succeeds with nothing, while a token that holds no certificates is an
  // error.
  auto certs = GetTokenCertList(slot_ + 7);
  ASSERT_TRUE(certs) << certs.error().message();
  EXPECT_TRUE(certs->empty());
  auto none = GetTokenCertList(slot_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "pkcs11 get cert list fail: get certdata fail: 安全模块中没有证书");

  // Points at a module file that does not exist, so loading fails at token::New.
  UseModule((dir_.path() / "missing.so").string());
  auto list = GetTokenList();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "pkcs11 new fail: pkcs11 new fail." + (dir_.path() / "missing.so").string());
}

TEST_F(CoreTokenTest, UploadMaterialIsSortedIntoTheSummary) {
  // a, b and lone are RSA end-entity pairs, ec is an ECDSA pair and ca is a CA. b's key is then
  // encrypted with a password and packed with its certificate into PKCS#12.
  MakeCert("a", "rsa:2048", "a.example.com");
  MakeCert("b", "rsa:2048", "b.example.com");
  MakeCert("lone", "rsa:2048", "lone.example.com");
  MakeCert("ec", "ec -pkeyopt ec_paramgen_curve:P-256", "ec.example.com");
  MakeCert("ca", "rsa:2048", "Test CA", "-addext basicConstraints=critical,CA:TRUE");
  auto enc = RunCommand("openssl pkcs8 -topk8 -in " + (dir_.path() / "b.key").string() +
                        " -passout pass:s3cret -v2 aes-256-cbc 2>&1");
  ASSERT_EQ(enc.status, 0) << enc.out;
  auto p12 = RunCommand("openssl pkcs12 -export -in " + (dir_.path() / "b.pem").string() + " -inkey " +
                        (dir_.path() / "b.key").string() + " -passout pass:s3cret -out " +
                        (dir_.path() / "b.p12").string() + " 2>&1");
  ASSERT_EQ(p12.status, 0) << p12.out;

  // a: certificate, key and CA in one text; b: certificate, and its key
  // encrypted; a lone key; an ECDSA pair.
  std::vector<CertFile> files = {
      {"", File("a.pem") + File("a.key") + File("ca.pem")},
      {"b.pem", File("b.pem")},
      {"b.key", enc.out},
      {"lone.key", File("lone.key")},
      {"ec.pem", File("ec.pem") + File("ec.key")},
  };
  // There is no password, so b.key only asks for one and b.pem is written without its key. The CA
  // inside a's text is chain material and appears in no list.
  auto first = ImportTokenCertFiles(files, "", "up", kUserPIN, slot_);
  EXPECT_EQ(first.Cert, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  EXPECT_EQ(first.Key, (std::vector<std::string>{"a.example.com"}));
  EXPECT_EQ(first.CertFail, (std::vector<std::string>{"ec.example.com"}));
  // ec fails in the pairing loop before lone.key fails in the unused-key loop, which gives this
  // order.
  EXPECT_EQ(first.KeyFail, (std::vector<std::string>{"ec.example.com", "lone.key"}));
  ASSERT_EQ(first.NeedPassword.size(), 1u);
  EXPECT_EQ(first.NeedPassword[0].id, "b.key");
  EXPECT_EQ(first.NeedPassword[0].key, "ENCRYPTED PRIVATE KEY");
  EXPECT_TRUE(first.CertExist.empty());

  // With the password: b's key is written now, the rest is there already;
  // the PKCS#12 file holds b again.
  files = {{"", File("a.pem") + File("a.key")}, {"b.pem", File("b.pem")}, {"b.key", enc.out},
           {"b.p12", File("b.p12")}};
  // The duplicate b from b.p12 enters cert_exist during pairing, before the token checks add a and
  // b, which gives b, a, b. b's key is now readable and is the only key written.
  auto second = ImportTokenCertFiles(files, "s3cret", "up", kUserPIN, slot_);
  EXPECT_TRUE(second.Cert.empty());
  EXPECT_EQ(second.Key, (std::vector<std::string>{"b.example.com"}));
  EXPECT_EQ(second.CertExist, (std::vector<std::string>{"b.example.com", "a.example.com", "b.example.com"}));
  EXPECT_EQ(second.KeyExist, (std::vector<std::string>{"a.example.com"}));
  EXPECT_TRUE(second.NeedPassword.empty());
  // b.key and the key inside b.p12 both match b, so neither is reported as unused.
  EXPECT_TRUE(second.KeyFail.empty());

  // A PKCS#12 file without its password, and a wrong PIN.
  auto locked = ImportTokenCertFiles({{"b.p12", File("b.p12")}}, "", "up", kUserPIN, slot_);
  ASSERT_EQ(locked.NeedPassword.size(), 1u);
  EXPECT_EQ(locked.NeedPassword[0].key, "PKCS#12");
  // A wrong PIN fails every paired entry, its key included.
  auto wrong = ImportTokenCertFiles({{"", File("lone.pem") + File("lone.key")}}, "", "up", "999999", slot_);
  EXPECT_TRUE(wrong.Cert.empty());
  EXPECT_EQ(wrong.CertFail, (std::vector<std::string>{"lone.example.com"}));
  EXPECT_EQ(wrong.KeyFail, (std::vector<std::string>{"lone.example.com"}));
  // Empty content is skipped, so nothing is paired and the module is not even loaded.
  EXPECT_TRUE(ImportTokenCertFiles({{"", ""}}, "", "up", kUserPIN, slot_).Empty());

  const std::string objects = Objects();
  EXPECT_NE(objects.find("subject:    DN: CN=a.example.com"), std::string::npos) << objects;
  EXPECT_NE(objects.find("subject:    DN: CN=b.example.com"), std::string::npos) << objects;
  // The CA, the ECDSA pair and the lone key's certificate never reached the token.
  EXPECT_EQ(objects.find("CN=Test CA"), std::string::npos) << objects;
  EXPECT_EQ(objects.find("CN=ec.example.com"), std::string::npos) << objects;
  EXPECT_EQ(objects.find("CN=lone.example.com"), std::string::npos) << objects;

  auto listed = GetTokenCertList(slot_);
  ASSERT_TRUE(listed) << listed.error().message();
  // Only a and b were written.
  EXPECT_EQ(listed->size(), 2u);
  // The listing released the module; the token listing loads it anew.
  auto tokens = GetTokenList();
  ASSERT_TRUE(tokens) << tokens.error().message();
  ASSERT_EQ(tokens->size(), 1u);
  // Each listed token carries a certificate, here one of those written above.
  EXPECT_FALSE(tokens->front().Cert.SHA1.empty());
}

// Listings that release the module, listings that keep it and requests that
// log in run at once: the token lock keeps each one's module, session and
// key pair to itself.
TEST_F(CoreTokenTest, ConcurrentOperationsEachSeeAWholeContext) {
  MakeCert("d", "rsa:2048", "d.example.com");
  // The token needs a certificate first, because listing a token without one is an error and would
  // count as a failure.
  ASSERT_TRUE(ImportTokenCertFiles({{"", File("d.pem") + File("d.key")}}, "", "d", kUserPIN, slot_).KeyFail.empty());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Thread 0 lists certificates and releases the module, thread 1 lists tokens, and thread 2
    // logs in and makes key pairs; each runs three times.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        bool ok = true;
        if (t == 0) {
          ok = GetTokenCertList(slot_).has_value();
        } else if (t == 1) {
          ok = GetTokenList().has_value();
        } else {
          certutil::CsrRequest req;
          req.CommonName = "concurrent.example.com";
          ok = CreateTokenCSR(req, slot_, kUserPIN).has_value();
        }
        if (!ok) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // No call fails while the operations overlap.
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(CoreTokenTest, ImportTokenCertWritesThePair) {
  MakeCert("c", "rsa:2048", "c.example.com");
  // The first PEM block of each file, as DER: the certificate and its PKCS#8 key.
  auto cert = certutil::pem::DecodeAll(File("c.pem")).at(0).bytes;
  auto key = certutil::pem::DecodeAll(File("c.key")).at(0).bytes;
  ASSERT_TRUE(ImportTokenCert("pair", kUserPIN, slot_, cert, key));
  auto wrong = ImportTokenCert("pair", "000000", slot_, cert, key);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message().rfind("pkcs11 login fail: Login fail", 0), 0u);
  // The key is listed as an RSA private key under the label given.
  EXPECT_NE(Objects().find("Private Key Object; RSA \n  label:      pair"), std::string::npos);
}

}  // namespace
}  // namespace tlcore
