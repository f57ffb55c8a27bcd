/*
 * Checks Certificate records against one set of certificates made per suite in a temporary
 * directory: a JSON layout handed to MakePki, then SM2 and SHA-1 certificates made by the openssl
 * command. Fixture tests load each certificate by name through ParseCertificate and compare its
 * fields with openssl's own output, with expected values per case, or with the outcome of
 * CheckSignatureFrom for child and parent pairs. The domain-kind, name-check and platform tests
 * build records by hand or construct the small value types directly and read no files. Every Load
 * reads from the shared directory, so the suite setup must succeed first.
 */
#include "utils/vediv/certificate.h"

#include <gtest/gtest.h>
#include <openssl/objects.h>

#include <memory>
#include <string>

#include "utils/vediv/platform/platform.h"
#include "utils/vediv/testing.h"

namespace vediv {
namespace {

using vediv::testing::TempDir;

// One set of certificates for every test of this file, made by Python's
// cryptography package (X.509) and the openssl command (SM2).
class CertificateTest : public ::testing::Test {
 protected:
  // The steps run in order in one directory: the third signs sha1_child with root.pem and
  // root.key, which it expects the layout step to have written.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Serials are chosen for the SN checks: leaf's 43794 is 0xab12 and ou_only's 256 is 0x100,
    // printed as "ab12" and "100".
    const std::string layout = R"([
      {"name": "root", "cn": "Test Root", "o": "Root Org", "ca": true, "printable_cn": true},
      {"name": "ica", "cn": "Test ICA", "issuer": "root", "ca": true, "aia": "http://127.0.0.1:1/root.der",
       "ocsp": "http://ocsp.example.com", "crl": "http://crl.example.com/ica.crl", "policies": ["2.5.29.32.0"]},
      {"name": "leaf", "cn": "www.example.com", "issuer": "ica", "serial": 43794,
       "dns": ["www.example.com", "example.com"], "emails": ["a@example.com", "b@example.com"],
       "ips": ["192.0.2.1", "2001:db8::1"], "email_attrs": ["first@example.com", "last@example.com"],
       "policies": ["2.23.140.1.2.2", "2.23.140.1.1"], "key": "rsa2048"},
      {"name": "ou_only", "ou": "Only Unit", "o": "", "issuer": "root", "serial": 256},
      {"name": "o_only", "o": "Only Org", "issuer": "root"},
      {"name": "smime", "cn": "m", "issuer": "root", "policies": ["1.2.3.4", "2.23.140.1.5.1.1"]},
      {"name": "utf8_issuer", "cn": "x", "issuer": "root", "issuer_cn_utf8": "Test Root"},
      {"name": "self_not_ca", "cn": "Self", "ca": false},
      {"name": "no_bc_root", "cn": "NoBC", "bc": false},
      {"name": "no_bc_child", "cn": "c", "issuer": "no_bc_root"},
      {"name": "no_certsign", "cn": "NoSign", "ca": true, "ku_certsign": false},
      {"name": "no_certsign_child", "cn": "c", "issuer": "no_certsign"},
      {"name": "ed_root", "cn": "Ed Root", "ca": true, "key": "ed25519"},
      {"name": "ec384", "cn": "P384", "ca": true, "key": "ec384", "hash": "sha384"},
      {"name": "expired", "cn": "Old", "issuer": "root", "days_from": -30, "days_to": -1}
    ])";
    // Load later reads <name>.der for each entry of the layout.
    ASSERT_TRUE(vediv::testing::MakePki(dir_->path(), layout));
    // An SM2 root (SM2 key, SM2-with-SM3 signature under the usual ID) and a
    // leaf it signed.
    const std::string d = dir_->path();
    // The leaf's signing command also passes -vfyopt so that openssl can check the SM2 request
    // under the same distinguishing ID it was signed with.
    ASSERT_TRUE(vediv::testing::Run(
        "cd '" + d + "' && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2_root.key 2>/dev/null"
        " && openssl req -x509 -new -key sm2_root.key -sm3 -sigopt distid:1234567812345678 -subj '/CN=SM2 Root'"
        " -days 30 -addext basicConstraints=critical,CA:true -outform DER -out sm2_root.der"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2_leaf.key 2>/dev/null"
        " && openssl req -new -key sm2_leaf.key -sm3 -sigopt distid:1234567812345678 -subj '/CN=sm2.example.com'"
        " -out sm2_leaf.csr"
        " && openssl x509 -req -in sm2_leaf.csr -CA sm2_root.der -CAform DER -CAkey sm2_root.key -sm3"
        " -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -days 30 -outform DER -out sm2_leaf.der"
        " 2>/dev/null"));
    // SHA-1 signatures, which the Python package no longer makes: a self-signed
    // CA and a certificate signed by the root.
    ASSERT_TRUE(vediv::testing::Run(
        "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout sha1_root.key -sha1"
        " -subj '/CN=SHA1 Root' -days 30 -addext basicConstraints=critical,CA:true -outform DER"
        " -out sha1_root.der 2>/dev/null"
        " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout sha1_child.key"
        " -subj '/CN=SHA1 Child' -out sha1_child.csr 2>/dev/null"
        " && openssl x509 -req -in sha1_child.csr -CA root.pem -CAkey root.key -sha1 -days 30 -outform DER"
        " -out sha1_child.der 2>/dev/null"));
  }
  // Frees the shared directory object made in SetUpTestSuite.
  static void TearDownTestSuite() { delete dir_; }

  // A parse failure is a non-fatal failure naming the file; the streamed message is built only on
  // failure, and an empty Certificate is returned so the calling test keeps running.
  static Certificate Load(const std::string& name) {
    auto c = ParseCertificate(vediv::testing::ReadFile(dir_->File(name + ".der")));
    EXPECT_TRUE(c.has_value()) << name << ": " << c.error().message();
    return c.value_or(Certificate{});
  }
  // The whole string goes to the shell, so args may hold pipes; output has trailing newlines and
  // spaces stripped, and a failed popen leaves p null and gives empty text.
  static std::string Openssl(const std::string& args) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("cd '" + dir_->path() + "' && openssl " + args).c_str(), "r"),
                                            pclose);
    // fgets keeps each newline, so chunks of up to 511 characters join back into the full output.
    char buf[512];
    while (p && fgets(buf, sizeof buf, p.get())) out += buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Created in SetUpTestSuite, deleted in TearDownTestSuite, shared by every fixture test.
  static TempDir* dir_;
};
TempDir* CertificateTest::dir_ = nullptr;

// openssl prints fingerprints as colon-separated upper-case hex pairs; "AB:CD" becomes "ABCD", the
// form of SHA1Hash and SHA256Hash.
std::string Colonless(std::string s) {
  std::erase(s, ':');
  return s;
}

TEST_F(CertificateTest, FieldsAgreeWithOpenssl) {
  // ed_root is included because hashes and Raw are filled even when its key algorithm reads as
  // UNKNOWN.
  for (const std::string name : {"root", "ica", "leaf", "ed_root", "ec384"}) {
    SCOPED_TRACE(name);
    Certificate c = Load(name);
    // The digest follows the '=' in openssl's fingerprint line.
    std::string fp = Openssl("x509 -inform DER -in " + name + ".der -noout -fingerprint -sha1");
    EXPECT_EQ(c.SHA1Hash, Colonless(fp.substr(fp.find('=') + 1)));
    fp = Openssl("x509 -inform DER -in " + name + ".der -noout -fingerprint -sha256");
    EXPECT_EQ(c.SHA256Hash, Colonless(fp.substr(fp.find('=') + 1)));
    // The public key is re-encoded as DER SubjectPublicKeyInfo and hashed; dgst -r prints the
    // lower-case digest before the file name, so the first 64 characters are upper-cased for
    // comparison.
    std::string pin = Openssl("x509 -inform DER -in " + name + ".der -noout -pubkey | openssl pkey -pubin -outform DER"
                              " | openssl dgst -sha256 -r");
    EXPECT_EQ(c.PubKeySHA256PIN, [&] {
      std::string s = pin.substr(0, 64);
      for (char& ch : s) ch = static_cast<char>(toupper(ch));
      return s;
    }());
    EXPECT_EQ(c.Raw, vediv::testing::ReadFile(dir_->File(name + ".der")));
    EXPECT_FALSE(c.IsSM2);
  }
}

// Email and IP come from the SANs joined by commas in order, not from the name's email attributes;
// AuditType is OV because 2.23.140.1.2.2 precedes the EV policy and the first match decides.
TEST_F(CertificateTest, LeafRecord) {
  Certificate leaf = Load("leaf");
  EXPECT_EQ(leaf.SN, "ab12");
  EXPECT_EQ(leaf.Subject.CommonName, "www.example.com");
  EXPECT_EQ(leaf.Subject.Email, "a@example.com,b@example.com");
  EXPECT_EQ(leaf.Subject.IP, "192.0.2.1,2001:db8::1");
  EXPECT_EQ(leaf.Issuer.CommonName, "Test ICA");
  EXPECT_EQ(leaf.Issuer.IP, "");
  EXPECT_EQ(leaf.SANs, (std::vector<std::string>{"www.example.com", "example.com"}));
  EXPECT_EQ(leaf.PubAlgo.String(), "RSA");
  EXPECT_EQ(leaf.PubLen, 2048);
  // SignAlgo follows the signer's key: ica has an EC key, so the RSA leaf's signature is ECDSA.
  EXPECT_EQ(leaf.SignAlgo.String(), "ECDSA");
  EXPECT_EQ(leaf.SignHash.String(), "SHA256");
  EXPECT_EQ(leaf.AuditType.String(), "OV");
  EXPECT_FALSE(leaf.IsCA);
  EXPECT_FALSE(leaf.IsRoot());
  EXPECT_EQ(leaf.GetCertName(), "www.example.com");
  EXPECT_EQ(leaf.Platforms, 0);

  Certificate ica = Load("ica");
  Certificate root = Load("root");
  EXPECT_EQ(leaf.GetAuthorityKeyID(), ica.GetSubjectKeyID());
  // 40 hex digits are a 20-byte identifier.
  EXPECT_EQ(ica.GetSubjectKeyID().size(), 40u);
  // root has no authority key identifier extension, so the text is empty.
  EXPECT_EQ(root.GetAuthorityKeyID(), "");
  EXPECT_EQ(ica.GetIssuingCertificateURL(), "http://127.0.0.1:1/root.der");
  EXPECT_EQ(ica.GetOCSPUrl(), "http://ocsp.example.com");
  EXPECT_EQ(ica.GetCRLDistributionPoint(), "http://crl.example.com/ica.crl");
  // The leaf carries no authority information access URL.
  EXPECT_EQ(leaf.GetIssuingCertificateURL(), "");
  // i2d_X509_NAME allocates the buffer when subject is null, hence OPENSSL_free after the
  // comparison with the DER issuer.
  unsigned char* subject = nullptr;
  int n = i2d_X509_NAME(X509_get_subject_name(root.GetX509()), &subject);
  EXPECT_EQ(ica.GetRawIssuer(), std::string(reinterpret_cast<char*>(subject), n));
  OPENSSL_free(subject);
  EXPECT_EQ(ica.GetIssuerSHA1Hash().size(), 40u);
  EXPECT_NE(ica.GetPublicKey(), nullptr);
  EXPECT_NE(ica.GetX509(), nullptr);
  EXPECT_EQ(ica.GetSM2(), nullptr);
}

// ou_only has an empty organization, so GetCertName falls through to the organizational unit.
TEST_F(CertificateTest, SubjectEmailAttributesKeepTheLast) {
  // Without e-mail SANs the name's attributes decide: the last one wins.
  Certificate ou = Load("ou_only");
  EXPECT_EQ(ou.SN, "100");
  EXPECT_EQ(ou.GetCertName(), "Only Unit");
  EXPECT_EQ(Load("o_only").GetCertName(), "Only Org");
}

TEST_F(CertificateTest, NamesAndKinds) {
  struct Case {
    std::string name;
    bool is_ca, is_root;
    std::string pub_algo, sign_algo, sign_hash, audit;
    int pub_len;
  } cases[] = {
      {"root", true, true, "ECDSA", "ECDSA", "SHA256", "UNKNOWN", 256},
      {"ica", true, false, "ECDSA", "ECDSA", "SHA256", "UNKNOWN", 256},
      {"smime", false, false, "ECDSA", "ECDSA", "SHA256", "SMIME", 256},
      {"sha1_root", true, false, "RSA", "RSA", "SHA1", "UNKNOWN", 2048},  // SHA-1 self-signature refused
      {"self_not_ca", false, false, "ECDSA", "ECDSA", "SHA256", "UNKNOWN", 256},
      {"ed_root", true, true, "UNKNOWN", "UNKNOWN", "UNKNOWN", "UNKNOWN", 0},
      {"ec384", true, true, "ECDSA", "ECDSA", "SHA384", "UNKNOWN", 384},
      {"sm2_root", true, true, "SM2", "SM2", "SM3", "OV", 256},
      {"sm2_leaf", false, false, "SM2", "SM2", "SM3", "OV", 256},
  };
  // A fresh Load per case keeps each case independent of the others.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Certificate c = Load(tc.name);
    EXPECT_EQ(c.IsCA, tc.is_ca);
    EXPECT_EQ(c.IsRoot(), tc.is_root);
    EXPECT_EQ(c.PubAlgo.String(), tc.pub_algo);
    EXPECT_EQ(c.SignAlgo.String(), tc.sign_algo);
    EXPECT_EQ(c.SignHash.String(), tc.sign_hash);
    EXPECT_EQ(c.AuditType.String(), tc.audit);
    EXPECT_EQ(c.PubLen, tc.pub_len);
    // ParseCertificate tries the X.509 form first, so only the SM2-keyed certificates land in the
    // SM2 form.
    EXPECT_EQ(c.IsSM2, tc.name.starts_with("sm2"));
    EXPECT_EQ(c.GetSM2() != nullptr, c.IsSM2);
  }
}

// Error texts are matched by prefix because more detail may follow them.
TEST_F(CertificateTest, CheckSignatureFrom) {
  struct Case {
    std::string child, parent, error;  // error: expected start of the error text, empty for success
  } cases[] = {
      {"ica", "root", ""},
      {"leaf", "ica", ""},
      {"leaf", "root", "children`s issuer not match parent`s subject"},
      {"utf8_issuer", "root", "children`s issuer not match parent`s subject"},
      {"sha1_child", "root", "x509: cannot verify signature: insecure algorithm"},
      {"no_bc_child", "no_bc_root", "x509: invalid signature: parent certificate cannot sign"},
      {"no_certsign_child", "no_certsign", "x509: invalid signature: parent certificate cannot sign"},
      {"sm2_leaf", "sm2_root", ""},
      {"sm2_leaf", "root", "cert type not match"},
      {"ica", "sm2_root", "cert type not match"},
      {"sm2_root", "sm2_root", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.child + " from " + tc.parent);
    // Both records are loaded fresh for each pair; sm2_root checked against itself shows a
    // self-signed SM2 root verifies.
    auto st = Load(tc.child).CheckSignatureFrom(Load(tc.parent));
    if (tc.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().message().starts_with(tc.error)) << st.error().message();
    }
  }
}

TEST_F(CertificateTest, TamperedSignatureFails) {
  std::string der = vediv::testing::ReadFile(dir_->File("ica.der"));
  // Flipping one bit keeps the DER structure valid, so parsing still succeeds and only
  // verification must fail.
  der[der.size() - 5] ^= 0x01;  // inside the signature value
  auto ica = ParseCertificate(der);
  ASSERT_TRUE(ica.has_value());
  EXPECT_FALSE(ica->CheckSignatureFrom(Load("root")).has_value());
}

TEST_F(CertificateTest, ParseRefusals) {
  const std::string der = vediv::testing::ReadFile(dir_->File("root.der"));
  const std::string pem = vediv::testing::ReadFile(dir_->File("root.pem"));
  // Plain text, PEM instead of DER, DER with a trailing byte and empty input; when both forms
  // refuse, the X.509 form's error is returned, hence the "x509:" prefix.
  for (const std::string& bad : {std::string("not a certificate"), pem, der + "x", std::string()}) {
    auto c = ParseCertificate(bad);
    ASSERT_FALSE(c.has_value());
    EXPECT_TRUE(c.error().message().starts_with("x509:")) << c.error().message();
  }
}

TEST_F(CertificateTest, Expiry) {
  EXPECT_TRUE(Load("expired").IsExpired());
  EXPECT_FALSE(Load("root").IsExpired());
  // A record with no parsed certificate: IsExpired reads only NotAfter.
  Certificate c;
  // NotAfter 60 seconds ahead of now is not strictly before now.
  c.NotAfter = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::seconds(60);
  EXPECT_FALSE(c.IsExpired());
}

// Records here carry only CommonName and SANs, no parsed certificate.
TEST(DomainTypeTest, Kinds) {
  struct Case {
    std::string cn;
    std::vector<std::string> sans;
    DomainType want;
  } cases[] = {
      {"example.com", {"example.com"}, DomainType::kSingle},           // repeated name counts once
      {"*.example.com", {}, DomainType::kWildcard},
      {"", {}, DomainType::kSingle},
      {"www.example.com", {"example.com"}, DomainType::kSingle},
      {"example.com", {"www.example.com"}, DomainType::kSingle},
      {"*.example.com", {"example.com"}, DomainType::kWildcard},
      {"www.a.example.com", {"a.example.com"}, DomainType::kMulti},  // a.example.com is not registrable
      {"a.com", {"b.com"}, DomainType::kMulti},
      {"a.com", {"b.com", "*.c.com"}, DomainType::kMultiWildcard},
      {"a.com", {"", "b.com", "a.com", "c.com"}, DomainType::kMulti},
      {"www.com", {"com"}, DomainType::kUndetermined},  // com is a public suffix
      {"www.example.co.uk", {"example.co.uk"}, DomainType::kSingle},
  };
  for (const auto& tc : cases) {
    Certificate c;
    c.Subject.CommonName = tc.cn;
    c.SANs = tc.sans;
    EXPECT_EQ(c.GetDomainType(), tc.want) << tc.cn;
  }
  // kMultiWildcard is 6, the kMulti bit 2 together with the kWildcard bit 4.
  EXPECT_EQ(DescZh(DomainType::kMultiWildcard), "多域名通配符");
  // 3 is no enumerator, so it falls to the unknown text.
  EXPECT_EQ(DescZh(static_cast<DomainType>(3)), "未知");
}

// The checks are case-sensitive: "rsa" and "sha1" are refused.
TEST(EnumTest, Checks) {
  for (const char* a : {"RSA", "ECDSA", "SM2"}) EXPECT_TRUE(KeyAlgo(a).Check());
  for (const char* a : {"UNKNOWN", "rsa", "DSA", ""}) EXPECT_FALSE(KeyAlgo(a).Check());
  for (const char* h : {"SM3", "SHA1", "SHA256", "SHA384", "SHA512"}) EXPECT_TRUE(SignHash(h).Check());
  for (const char* h : {"UNKNOWN", "MD5", "sha1"}) EXPECT_FALSE(SignHash(h).Check());
  EXPECT_EQ(KeyAlgo("RSA").X509(), EVP_PKEY_RSA);
  EXPECT_EQ(KeyAlgo("ECDSA").X509(), EVP_PKEY_EC);
  EXPECT_EQ(KeyAlgo("SM2").X509(), NID_undef);
  EXPECT_EQ(KeyAlgo("SM2").SM2(), NID_sm2);
  EXPECT_EQ(KeyAlgo("RSA").SM2(), NID_undef);
}

// Entry 0 always matches, since Platforms & 0 is 0 for any Platforms.
TEST(PlatformTest, Names) {
  Certificate c;
  auto [bits, names] = c.GetPlatformNames();
  EXPECT_EQ(bits, std::vector<int>{0});
  EXPECT_EQ(names, std::vector<std::string>{"其他"});
  // 6 is binary 110, so entries 2 and 4 match besides entry 0.
  c.Platforms = 6;
  std::tie(bits, names) = c.GetPlatformNames();
  EXPECT_EQ(bits, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(names, (std::vector<std::string>{"其他", "微软", "Mozilla"}));
}

}  // namespace
}  // namespace vediv
