// The TLS challenge certificates, read back by the openssl command: names,
// the acmeIdentifier extension, the key that signed them, the template rules.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <regex>

#include "pkg/base/ossl.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/third/acme/acmev1/acme.h"

namespace acmev1 {
namespace {

using namespace std::chrono_literals;
// Runs command through the test helper and returns its output; when status is given, it receives
// the command's exit status.
std::string Sh(const std::string& command, int* status = nullptr) {
  return httpclient::testing::Run(command, status);
}
using httpclient::testing::TempDir;
using httpclient::testing::WriteFile;

// Takes ownership of a raw key with EVP_PKEY_free, the same shared form that Client::Key and
// WithKey hold.
std::shared_ptr<EVP_PKEY> Shared(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// d2i_X509 moves p past what it reads; malformed DER gives a null pointer, which callers assert
// against.
base::X509Ptr Parse(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return base::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The PEM SubjectPublicKeyInfo, the same form `openssl x509 -pubkey` prints, so the two strings
// compare byte for byte; the data is copied before bio frees it.
std::string PublicPEM(EVP_PKEY* key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

class TLSChallengeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh account key per test, so key authorizations change with each run and are recomputed
    // with KeyAuth instead of being written into the test.
    client_.Key = Shared(EVP_EC_gen("P-256"));
    ASSERT_NE(client_.Key, nullptr);
  }

  // Writes der as cert.der, checks that openssl reads it and that its
  // self-signature verifies, and returns `openssl x509 -text`.
  std::string Openssl(const std::string& der) {
    WriteFile(dir_.File("cert.der"), der);
    int status = -1;
    // A nonzero exit here means openssl could not parse the DER.
    Sh("openssl x509 -inform DER -in '" + dir_.File("cert.der") + "' -out '" + dir_.File("cert.pem") + "'", &status);
    EXPECT_EQ(status, 0) << "openssl cannot read the certificate";
    // -ignore_critical is needed because the acmeIdentifier extension is critical and unknown to
    // openssl; trusting the certificate as its own CA checks its self-signature, and 2>&1 puts the
    // reason into the failure message.
    const std::string verify = Sh("openssl verify -check_ss_sig -ignore_critical -CAfile '" + dir_.File("cert.pem") + "' '" +
                                       dir_.File("cert.pem") + "' 2>&1",
                                   &status);
    EXPECT_EQ(status, 0) << verify;
    return Sh("openssl x509 -in '" + dir_.File("cert.pem") + "' -noout -text");
  }
  std::string CertPublicKey() { return Sh("openssl x509 -in '" + dir_.File("cert.pem") + "' -noout -pubkey"); }

  // The SHA-256 of text by the openssl command, as lower-case hex.
  std::string Sha256Hex(const std::string& text) {
    WriteFile(dir_.File("in.txt"), text);
    std::string out = Sh("openssl dgst -sha256 -r '" + dir_.File("in.txt") + "'");
    // With -r the digest comes first on the line, so its first 64 characters are the hex digest.
    return out.substr(0, 64);
  }
  std::string KeyAuth(const std::string& token) {
    // Recomputed here from the thumbprint, apart from the key authorization the client builds.
    return token + "." + acmejws::JWKThumbprint(client_.Key.get()).value();
  }

  TempDir dir_;
  Client client_;
};

// An RSA key given as an option: the certificate must carry that key, one 78-character name built
// from the key authorization's digest, and the default template's fields.
TEST_F(TLSChallengeTest, SNI01) {
  auto key = Shared(EVP_RSA_gen(2048));
  auto got = client_.TLSSNI01ChallengeCert("token-1", {WithKey(key)});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& [cert, name] = *got;
  const std::string digest = Sha256Hex(KeyAuth("token-1"));
  EXPECT_EQ(name, digest.substr(0, 32) + "." + digest.substr(32) + ".acme.invalid");
  EXPECT_EQ(name.size(), 78u);
  ASSERT_EQ(cert.Certificate.size(), 1u);
  EXPECT_EQ(cert.PrivateKey, key);
  const std::string text = Openssl(cert.Certificate[0]);
  EXPECT_NE(text.find("Subject: CN = " + name), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:" + name + "\n"), std::string::npos) << text;
  // A second "DNS:" after the first would mean more than one subject name.
  EXPECT_EQ(text.find("DNS:", text.find("DNS:") + 1), std::string::npos) << "one DNS name only";
  EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication"), std::string::npos) << text;
  EXPECT_EQ(CertPublicKey(), PublicPEM(key.get()));
}

TEST_F(TLSChallengeTest, SNI02) {
  // Both names must appear in order, the token one first; it is also the common name and the name
  // returned.
  auto got = client_.TLSSNI02ChallengeCert("token-2", {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const auto& [cert, name] = *got;
  const std::string t = Sha256Hex("token-2");
  const std::string k = Sha256Hex(KeyAuth("token-2"));
  const std::string a = t.substr(0, 32) + "." + t.substr(32) + ".token.acme.invalid";
  const std::string b = k.substr(0, 32) + "." + k.substr(32) + ".ka.acme.invalid";
  EXPECT_EQ(name, a);
  const std::string text = Openssl(cert.Certificate[0]);
  EXPECT_NE(text.find("Subject: CN = " + a), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:" + a + ", DNS:" + b + "\n"), std::string::npos) << text;
}

TEST_F(TLSChallengeTest, ALPN01CarriesTheKeyAuthorizationDigest) {
  auto key = Shared(EVP_EC_gen("P-384"));
  CertTemplate first = defaultTLSChallengeCertTemplate(std::chrono::system_clock::now());
  first.SerialNumber = 7;
  CertTemplate last = defaultTLSChallengeCertTemplate(std::chrono::system_clock::now());
  last.SerialNumber = 42;
  // Template, key, template: the last template wins, while the key option still passes through to
  // the certificate.
  auto got = client_.TLSALPN01ChallengeCert("token-3", "shop.a.test",
                                            {WithTemplate(first), WithKey(key), WithTemplate(last)});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->PrivateKey, key);
  const std::string text = Openssl(got->Certificate[0]);
  EXPECT_NE(text.find("Serial Number: 42 (0x2a)"), std::string::npos) << "the last template is used: " << text;
  EXPECT_NE(text.find("Subject: CN = shop.a.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:shop.a.test\n"), std::string::npos) << text;
  // openssl prints the unknown OID in dotted form, followed by its critical flag.
  EXPECT_NE(text.find("1.3.6.1.5.5.7.1.30.1: critical"), std::string::npos) << text;
  EXPECT_EQ(CertPublicKey(), PublicPEM(key.get()));

  // The extension's value is an OCTET STRING of the key authorization's SHA-256.
  std::string hex = Sha256Hex(KeyAuth("token-3"));
  // asn1parse prints hex dumps in upper case.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string parsed = Sh("openssl asn1parse -inform DER -in '" + dir_.File("cert.der") + "'");
  const size_t oid = parsed.find(":1.3.6.1.5.5.7.1.30.1");
  ASSERT_NE(oid, std::string::npos) << parsed;
  // 400 characters after the OID cover both the critical BOOLEAN and the value.
  const std::string after = parsed.substr(oid, 400);
  EXPECT_NE(after.find("BOOLEAN           :255"), std::string::npos) << after;
  // 0420 is the OCTET STRING tag and the length 32 that come before the digest inside the
  // extension.
  EXPECT_NE(after.find("[HEX DUMP]:0420" + hex), std::string::npos) << after;
  // The template given is not changed.
  EXPECT_TRUE(last.ExtraExtensions.empty());
}

TEST_F(TLSChallengeTest, OptionsAndDefaults) {
  auto k1 = Shared(EVP_EC_gen("P-256"));
  auto k2 = Shared(EVP_EC_gen("P-256"));
  // Both lists hold two keys, the second with a template between them; both methods must refuse
  // them, the ALPN one because it passes key options through to tlsChallengeCert.
  for (const auto& opts : {std::vector<CertOption>{WithKey(k1), WithKey(k2)},
                           std::vector<CertOption>{WithKey(k1), WithTemplate({}), WithKey(k2)}}) {
    auto sni = client_.TLSSNI01ChallengeCert("t", opts);
    ASSERT_FALSE(sni.has_value());
    EXPECT_EQ(sni.error().message(), "acme: duplicate key option");
    auto alpn = client_.TLSALPN01ChallengeCert("t", "a.test", opts);
    ASSERT_FALSE(alpn.has_value());
    EXPECT_EQ(alpn.error().message(), "acme: duplicate key option");
  }

  // Without a key option: a new P-256 key each time, valid for 24 hours.
  auto c1 = client_.TLSSNI01ChallengeCert("t", {});
  auto c2 = client_.TLSSNI01ChallengeCert("t", {});
  ASSERT_TRUE(c1.has_value() && c2.has_value());
  // The name depends only on the account key and the token, so it repeats while the generated
  // certificate keys differ.
  EXPECT_EQ(c1->second, c2->second);
  EXPECT_STREQ(EVP_PKEY_get0_type_name(c1->first.PrivateKey.get()), "EC");
  EXPECT_EQ(EVP_PKEY_get_bits(c1->first.PrivateKey.get()), 256);
  EXPECT_NE(PublicPEM(c1->first.PrivateKey.get()), PublicPEM(c2->first.PrivateKey.get()));
  auto x = Parse(c1->first.Certificate[0]);
  ASSERT_NE(x, nullptr);
  int days = -1, secs = -1;
  // 24 hours of validity is exactly 1 day and 0 seconds.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days, 1);
  EXPECT_EQ(secs, 0);
  // Verifying with the generated key itself shows that the certificate is self-signed.
  EXPECT_EQ(X509_verify(x.get(), c1->first.PrivateKey.get()), 1);

  // An account key without JWK cannot make a key authorization.
  Client ed;
  ed.Key = Shared(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto bad = ed.TLSALPN01ChallengeCert("t", "a.test", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrUnsupportedKey));
}

}  // namespace
}  // namespace acmev1
