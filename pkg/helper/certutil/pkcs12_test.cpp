/*
 * Tests the legacy PKCS#12 encoder by writing real files and reading them back with the openssl
 * command. For each key kind, it checks the ciphers, iteration counts and MAC parameters openssl
 * reports. It also checks that the localKeyID equals the leaf's SHA-1 fingerprint, that the leaf
 * comes first and that the stored key is the leaf's key. SM2 cases go through
 * CertEncoder::EncodeSM2ToPFX, and a second test checks the refusals.
 */
#include "pkg/helper/certutil/pkcs12.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/helper/certutil/encoder.h"
#include "pkg/helper/certutil/provider.h"
#include "pkg/helper/certutil/store_test_util.h"

namespace certutil {
namespace {

using testing::Chain;
using testing::Count;
using testing::MakeChain;
using testing::TempDir;
using testing::WriteFile;

// Removes spaces, colons and line breaks, so that openssl's fingerprint and its localKeyID line
// compare as bare hex.
std::string Normalized(std::string hex) {
  std::erase_if(hex, [](char c) { return c == ' ' || c == ':' || c == '\n'; });
  return hex;
}

// openssl shows the legacy profile on our files: RC2-40 certificates, a
// 3DES key bag, 2048 iterations, a SHA-1 MAC of one iteration with an 8-byte
// salt, localKeyId (the leaf's SHA-1) on key and leaf only; the key inside
// is the leaf's.
TEST(EncodeLegacyPKCS12, OpensslShowsLegacyProfile) {
  ASSERT_TRUE(LoadProviders().has_value());
  struct Case {
    const char* kind;
    bool with_ca;
    const char* password;
  } cases[] = {
      {"rsa", true, "secret"},
      {"ec", false, "пароль-密码"},
      {"sm2", true, "secret"},
      {"sm2", false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.kind) + (tc.with_ca ? " with CA" : " leaf only"));
    TempDir dir;
    Chain c = MakeChain(dir, tc.kind);
    std::vector<X509Ref> certs = {c.leaf};
    if (tc.with_ca) certs.push_back(c.ca);
    // For kinds other than SM2, certs[0] is the leaf and the remaining entries become the separate
    // CA list.
    auto p12 = std::string(tc.kind) == "sm2"
                   ? CertEncoder{}.EncodeSM2ToPFX(certs, c.leaf_key, tc.password)
                   : EncodeLegacyPKCS12(c.leaf_key, c.leaf.get(), {certs.begin() + 1, certs.end()},
                                        tc.password);
    ASSERT_TRUE(p12.has_value()) << p12.error().message();
    WriteFile(dir.path() / "out.p12", *p12);
    // The password sits in single quotes because Run hands the command to a shell.
    const std::string pass = std::string(" -passin 'pass:") + tc.password + "'";

    std::string info = testing::Run(dir, "openssl pkcs12 -legacy -info -nodes -in out.p12" + pass + " 2>&1");
    EXPECT_NE(info.find("MAC: sha1, Iteration 1\n"), std::string::npos) << info;
    EXPECT_NE(info.find("MAC length: 20, salt length: 8"), std::string::npos) << info;
    EXPECT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"),
              std::string::npos) << info;
    EXPECT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
              std::string::npos) << info;
    EXPECT_EQ(Count(info, "-----BEGIN CERTIFICATE-----"), certs.size()) << info;
    // Exactly two localKeyID attributes are expected, one on the key bag and one on the leaf.
    // Every CA bag shows no attributes, hence certs.size() - 1.
    EXPECT_EQ(Count(info, "localKeyID:"), 2u) << info;
    EXPECT_EQ(Count(info, "Bag Attributes: <No Attributes>"), certs.size() - 1) << info;

    std::string fp = testing::Run(dir, "openssl x509 -in leaf.pem -noout -fingerprint -sha1");
    std::string want_id = Normalized(fp.substr(fp.find('=') + 1));
    size_t at = info.find("localKeyID:");
    ASSERT_NE(at, std::string::npos);
    // 11 is the length of "localKeyID:"; the rest of that line is the id in hex.
    std::string line = info.substr(at + 11, info.find('\n', at) - at - 11);
    EXPECT_EQ(Normalized(line), want_id);

    // The first certificate is the leaf; the key is the leaf's key.
    std::string leaf = testing::Run(dir, "openssl pkcs12 -legacy -nokeys -clcerts -in out.p12" +
                                             pass + " | openssl x509 -noout -subject");
    EXPECT_NE(leaf.find("leaf.example"), std::string::npos) << leaf;
    std::string got = testing::Run(dir, "openssl pkcs12 -legacy -nocerts -nodes -in out.p12" +
                                            pass + " | openssl pkey -pubout");
    std::string want = testing::Run(dir, "openssl pkey -in leaf.key -pubout");
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

TEST(EncodeLegacyPKCS12, Refusals) {
  TempDir dir;
  Chain sm2 = MakeChain(dir, "sm2");
  // A PQC key of a kind that neither encoder accepts.
  KeyObject mldsa(PQCPrivateKey{"\x30\x00", {}, "ML-DSA-65"});
  struct Case {
    const char* name;
    base::Result<std::string> got;
  } cases[] = {
      {"no certificate", CertEncoder{}.EncodeSM2ToPFX({}, sm2.leaf_key, "pw")},
      {"not an SM2 key", CertEncoder{}.EncodeSM2ToPFX({sm2.leaf}, mldsa, "pw")},
      {"ML-DSA key", EncodeLegacyPKCS12(mldsa, sm2.leaf.get(), {}, "pw")},
      {"no leaf", EncodeLegacyPKCS12(sm2.leaf_key, nullptr, {}, "pw")},
      {"zero byte in password",
       EncodeLegacyPKCS12(sm2.leaf_key, sm2.leaf.get(), {}, std::string_view("a\0b", 3))},
  };
  // Every call already ran while the array was built; the loop only checks that each one failed.
  for (const Case& tc : cases) EXPECT_FALSE(tc.got.has_value()) << tc.name;
}

}  // namespace
}  // namespace certutil
