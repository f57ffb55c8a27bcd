#include "internal/tlcore/install.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "internal/tlcore/cert.h"
#include "internal/tlcore/certs_testutil_test.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/helper/sign_util.h"

namespace tlcore {
namespace {

using testing::ShellQuote;

class InstallTokenTest : public testing::CertsTest {
 protected:
  void SetUp() override {
    CertsTest::SetUp();
    if (HasFatalFailure()) return;
    Issue("root", "Install Root", "", "ca");
    Issue("leaf", "iis.example", "root", "server", "rsa");
    Issue("bare", "bare.example", "root", "server");
    certutil::CertKeyPair pair;
    pair.Cert = Parse(issued_["leaf"].der);
    pair.Key = KeyRecord(issued_["leaf"].key_pem);
    ASSERT_TRUE(InsertCertKeyToDB(pair));
    ASSERT_TRUE(saveCert(Parse(issued_["bare"].der), 0));
    leaf_id_ = IdOf("iis.example");
    bare_id_ = IdOf("bare.example");
  }

  static int64_t IdOf(const std::string& cn) {
    model::Cert row;
    EXPECT_TRUE(model::FirstWhere(row, "common_name = ?", {cn}));
    return row.id;
  }
  static model::TokenCert TokenRow(const std::string& token) {
    auto row = model::GetTokenCert(token);
    EXPECT_TRUE(row);
    return row ? *row : model::TokenCert{};
  }

  int64_t leaf_id_ = 0;
  int64_t bare_id_ = 0;
};

TEST_F(InstallTokenTest, BindsAUUIDForSevenDaysAndRedeemsThePKCS12) {
  const base::Time now = base::Time::Now();
  auto token = BindingCertTokenAt(now, leaf_id_, "Default Web Site", "*", "443", "IIS.Example");
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  model::TokenCert row = TokenRow(*token);
  EXPECT_EQ(row.cert_id, leaf_id_);
  EXPECT_EQ(row.cert_hash, CertRow(leaf_id_).hash);
  EXPECT_EQ(row.host_name, "IIS.Example");
  EXPECT_EQ(row.ip_addr, "*");
  EXPECT_EQ(row.expired_at.Unix(), InstallTokenExpiry(now).Unix());
  EXPECT_NEAR(static_cast<double>(row.expired_at.Unix() - now.Unix()), 7 * 86400.0, 3600.0);

  auto info = GetTokenCertKeyAt(now, "10.0.0.5:50000", *token, leaf_id_);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->cert_hash, row.cert_hash);
  EXPECT_EQ(info->site_name, "Default Web Site");
  EXPECT_EQ(info->port, "443");
  // The PKCS#12 opens with openssl and the install password; key and leaf
  // only, and the key is the leaf's.
  {
    auto r = helper::testing::RunCommand("printf %s " + ShellQuote(info->cert_pfx) + " | base64 -d > " +
                                         Path("out.p12") + " && openssl pkcs12 -legacy -in " + Path("out.p12") +
                                         " -passin pass:" + model::CommonPFXKey() + " -nodes 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("subject=CN = iis.example"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    size_t certs = 0;
    for (size_t at = 0; (at = r.out.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++certs;
    EXPECT_EQ(certs, 1u) << "the leaf only, no chain";
  }
  auto again = GetTokenCertKeyAt(now, "10.0.0.6:50001", *token, leaf_id_);
  ASSERT_TRUE(again);
  row = TokenRow(*token);
  EXPECT_EQ(row.access_count, 2);
  EXPECT_EQ(row.access_info, "10.0.0.5:50000,10.0.0.6:50001");
}

TEST_F(InstallTokenTest, RefusesExpiredUnknownAndOtherCertificates) {
  const base::Time now = base::Time::Now();
  auto token = BindingCertTokenAt(now, leaf_id_, "s", "1.2.3.4", "443", "h.example");
  ASSERT_TRUE(token);
  const base::Time expiry = TokenRow(*token).expired_at;
  struct Case {
    const char* name;
    base::Time at;
    std::string token;
    int64_t id;
    const base::Error* want;
  } cases[] = {
      {"one second after expiry", expiry.AddSeconds(1), *token, leaf_id_, &ErrTokenInvaild},
      {"at expiry", expiry, *token, leaf_id_, &ErrTokenInvaild},
      {"unknown token", now, "00000000-0000-4000-8000-000000000000", leaf_id_, &ErrTokenInvaild},
      {"empty token", now, "", leaf_id_, &ErrTokenInvaild},
      {"another certificate", now, *token, bare_id_, &ErrTokenCertNotMatch},
      {"negative id", now, *token, -leaf_id_, &ErrTokenCertNotMatch},
  };
  for (const auto& c : cases) {
    auto got = GetTokenCertKeyAt(c.at, "10.0.0.5:1", c.token, c.id);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().message();
  }
  EXPECT_EQ(TokenRow(*token).access_count, 0);
  EXPECT_TRUE(GetTokenCertKeyAt(expiry.AddSeconds(-1), "10.0.0.5:1", *token, leaf_id_));
}

TEST_F(InstallTokenTest, ARowThatNoLongerHoldsTheBoundCertificateIsRefused) {
  auto token = BindingCertToken(leaf_id_, "s", "*", "443", "h.example");
  ASSERT_TRUE(token);
  ASSERT_TRUE(model::Exec("UPDATE token_certs SET cert_hash = 'AA' WHERE token = ?", {*token}));
  auto got = GetTokenCertKey("10.0.0.5:1", *token, leaf_id_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTokenCertNotMatch));
}

// A token hands out nothing while its certificate or that certificate's key
// is in the trash, and works again once both are back.
TEST_F(InstallTokenTest, ATrashedCertificateOrKeyIsRefused) {
  auto token = BindingCertToken(leaf_id_, "s", "*", "443", "h.example");
  ASSERT_TRUE(token);
  const int64_t key_id = CertRow(leaf_id_).key_id;
  struct Case {
    const char* name;
    std::function<base::Status(uint64_t)> set;
    const base::Error* want;
  } cases[] = {
      {"certificate", [&](uint64_t s) { return model::SetCertStatus(leaf_id_, s); }, &ErrCertNotFound},
      {"key", [&](uint64_t s) { return model::SetKeyStatus(key_id, s); }, &ErrKeyNotFound},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.set(2)) << c.name;
    auto got = GetTokenCertKey("10.0.0.5:1", *token, leaf_id_);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.name << ": " << got.error().message();
    ASSERT_TRUE(c.set(1)) << c.name;
    EXPECT_TRUE(GetTokenCertKey("10.0.0.5:1", *token, leaf_id_)) << c.name;
  }
  EXPECT_EQ(TokenRow(*token).access_count, 2) << "only the redemptions that handed something out count";
}

TEST_F(InstallTokenTest, BindingNeedsACertificateWithKey) {
  struct Case {
    int64_t id;
    const base::Error* want;
  } cases[] = {{0, &ErrCertNotFound}, {-1, &ErrCertNotFound}, {9999, &ErrCertNotFound}, {0, &ErrCertNotFound}};
  cases[3].id = bare_id_;
  cases[3].want = &ErrKeyNotFound;
  for (const auto& c : cases) {
    auto got = BindingCertToken(c.id, "s", "*", "443", "h");
    ASSERT_FALSE(got) << c.id;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.id << ": " << got.error().message();
  }
  EXPECT_EQ(Count("token_certs"), 0);
}

TEST_F(InstallTokenTest, ALockedKeystoreCannotRedeem) {
  auto token = BindingCertToken(leaf_id_, "s", "*", "443", "h");
  ASSERT_TRUE(token);
  DropSecrets();
  EXPECT_FALSE(GetTokenCertKey("10.0.0.5:1", *token, leaf_id_));
}

}  // namespace
}  // namespace tlcore
