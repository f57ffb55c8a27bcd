/*
 * Tests the test-certificate builder at two levels: its pure building steps on their own, then
 * CreateTestCert against a real store through the CertsTest fixture. The store tests count
 * ca_certs, certs and keys rows to show when the built-in hierarchy is made, reused, replaced or
 * left behind. They then check the stored DER with the library's own parser and signature check
 * and with the openssl command line. Each TEST_F starts from the fixture's store, so the row
 * counts in one test do not carry over into the next.
 */
#include "internal/tlcore/test_cert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "internal/tlcore/ca_cert.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/certs_testutil_test.h"
#include "model/model.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore {
namespace {

using certutil::AlgoECDSA;
using certutil::AlgoRSA;
using certutil::AlgoSM2;
using certutil::HashSHA1;
using certutil::HashSHA256;
using certutil::HashSHA384;
using certutil::HashSM3;

// Extra openssl verify options for SM2 certificates: they pass the SM2 distinguishing ID that the
// signatures here were made with, and verification fails without them.
constexpr char kSM2Verify[] = " -vfyopt distid:1234567812345678";

// A web-usage leaf with two DNS names and a 12-month validity. sign_hash defaults to 0, which lets
// the issuer's key choose the hash; the ECDSA test relies on that.
TestCertTemp Leaf(int sign_algo, int pub_algo, int pub_len, int sign_hash = 0) {
  TestCertTemp t;
  t.CommonName = "leaf.example.com";
  t.SANs = {"leaf.example.com", "www.leaf.example.com"};
  t.Country = "CN";
  t.CertUsage = kTestCertUsageWeb;
  t.VaildDate = 12;
  t.PubAlgo = pub_algo;
  t.PubLen = pub_len;
  t.SignAlgo = sign_algo;
  t.SignHash = sign_hash;
  return t;
}

// The signature algorithm identifiers of a certificate DER: the one inside
// the to-be-signed part and the outer one.
std::pair<std::string, std::string> SignatureOIDs(const std::string& der) {
  // Enter is taken to read the next element and give a reader over its contents, so the two Enter
  // calls on outer give the to-be-signed SEQUENCE and then the outer AlgorithmIdentifier.
  certutil::der::Reader cert(der);
  auto outer = cert.Enter();
  EXPECT_TRUE(outer);
  if (!outer) return {};
  auto tbs = outer->Enter();
  auto alg = outer->Enter();
  EXPECT_TRUE(tbs && alg);
  if (!tbs || !alg) return {};
  (void)tbs->Next();  // version
  (void)tbs->Next();  // serial
  // After the version and serial are skipped, the next element is the inner signature
  // AlgorithmIdentifier. This relies on the explicit version field being present.
  auto inner_alg = tbs->Enter();
  EXPECT_TRUE(inner_alg);
  if (!inner_alg) return {};
  return {*inner_alg->ReadOid(), *alg->ReadOid()};
}

TEST(TestCertStepsTest, PresetsGiveTheirUsages) {
  struct Case {
    int usage;
    int key_usage;
    std::vector<int> ext;
  } cases[] = {
      {kTestCertUsageWeb, 5, {1, 2}},
      {kTestCertUsageEmail, 5, {4, 2}},
      {kTestCertUsageClient, 1, {2}},
      {kTestCertUsageCodeSign, 1, {3}},
  };
  for (const auto& c : cases) {
    TestCertTemp t;
    t.CertUsage = c.usage;
    // Non-empty custom lists show that every preset ignores them: 256 and code 9 never show up in
    // the results.
    t.KeyUsage = {256};  // ignored by the presets
    t.ExtKeyUsage = {9};
    auto got = genKeyUsageExtUsage(t);
    ASSERT_TRUE(got) << c.usage;
    EXPECT_EQ(got->key_usage, c.key_usage);
    EXPECT_EQ(got->ext_key_usage, c.ext);
  }
  TestCertTemp custom;
  custom.CertUsage = kTestCertUsageCustom;
  custom.KeyUsage = {1, 32, 64};
  auto got = genKeyUsageExtUsage(custom);
  ASSERT_TRUE(got);
  // The custom preset ORs its bits: 1 + 32 + 64 = 97. It gives no extended usages unless
  // ExtKeyUsage lists some.
  EXPECT_EQ(got->key_usage, 97);
  EXPECT_TRUE(got->ext_key_usage.empty());
  custom.KeyUsage.clear();
  auto none = genKeyUsageExtUsage(custom);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoKeyUsage));
  // 5 is one past the last preset, so it takes the unsupported-usage error and not ErrNoKeyUsage.
  custom.CertUsage = 5;
  auto other = genKeyUsageExtUsage(custom);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "不支持的证书用途");
}

TEST(TestCertStepsTest, ValidityAddsCalendarMonths) {
  // genCertBeforeAfter works on the local calendar, so TZ is forced to UTC to pin the expected
  // seconds. The old value, or its absence, is restored afterwards.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const int64_t jan31 = 1706702400;  // 2024-01-31 12:00:00 UTC
  // Adding one month to the 31st gives a nonexistent 31st of a 29-day February. The two extra days
  // carry over to the 2nd of March, which is 31 days plus 12 hours after the start.
  EXPECT_EQ(genCertBeforeAfter(1, jan31), std::make_pair(jan31, int64_t{1709380800}));  // 2024-03-02: days carried
  // A negative value moves the start back 12 months and ends the validity at now.
  EXPECT_EQ(genCertBeforeAfter(-12, jan31), std::make_pair(int64_t{1675166400}, jan31));  // 2023-01-31
  EXPECT_EQ(genCertBeforeAfter(0, jan31), std::make_pair(jan31, jan31));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TestCertStepsTest, SerialNumbersArePositiveSigned64BitAndUnpredictable) {
  std::set<uint64_t> seen;
  bool high_half = false;
  for (int i = 0; i < 200; ++i) {
    uint64_t s = GenSerialNum();
    EXPECT_GE(s, 1u);
    EXPECT_LE(s, 0x7fffffffffffffffULL);
    // Across 200 draws, at least one value above 2^62 shows that the top usable bit is set. All
    // 200 falling in the lower half would happen with odds of 2^-200.
    high_half = high_half || s > 0x4000000000000000ULL;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_TRUE(high_half);
}

TEST(TestCertStepsTest, DomainsAndPolicies) {
  // "a*b" becomes "ab", so every star is removed and not only a leading one.
  EXPECT_EQ(genPermittedDomains({"*.example.com", "example.org", "a*b"}),
            (std::vector<std::string>{".example.com", "example.org", "ab"}));
  auto ok = genCertPolicyIDs({"2.5.29.32", "1.3.6.1.4.1.44947.1.1.1"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], certutil::der::Oid("2.5.29.32"));
  // The bad cases are a letter, an empty id, an empty part, a trailing dot and a minus sign. Each
  // must fail with the same error.
  for (const char* bad : {"2.5.x.32", "", "2..5", "2.5.", "-1.2"}) {
    auto r = genCertPolicyIDs({bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrNotStandardCertPolicy)) << bad;
  }
}

// The rows mirror the header table: roots last 240 months and intermediates 120. The ECC
// intermediate keeps an ECDSA key but an RSA signature.
TEST(TestCertStepsTest, BuiltInCATemplates) {
  struct Case {
    bool root;
    int algo;
    std::string cn, ou;
    int pub_algo, months, sign_algo, sign_hash;
  } cases[] = {
      {true, AlgoRSA, "Tessellock Test Root CA", "Tessellock Test Root - For Test Use Only", AlgoRSA, 240, AlgoRSA, HashSHA256},
      {true, AlgoECDSA, "Tessellock Test Root CA", "Tessellock Test Root - For Test Use Only", AlgoECDSA, 240, AlgoECDSA, HashSHA256},
      {true, AlgoSM2, "Tessellock Test SM2 Root CA", "Tessellock Test SM2 Root - For Test Use Only", AlgoSM2, 240, AlgoSM2, HashSM3},
      {false, AlgoRSA, "Tessellock Test RSA CA", "Tessellock Test Root - For Test Use Only", AlgoRSA, 120, AlgoRSA, HashSHA256},
      {false, AlgoECDSA, "Tessellock Test ECC CA", "Tessellock Test Root - For Test Use Only", AlgoECDSA, 120, AlgoRSA, HashSHA256},
      {false, AlgoSM2, "Tessellock Test SM2 CA", "Tessellock Test SM2 Mid CA - For Test Use Only", AlgoSM2, 120, AlgoSM2, HashSM3},
      {false, 7, "Tessellock Test Root CA", "Tessellock Test Root - For Test Use Only", AlgoRSA, 120, AlgoRSA, HashSHA256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn + (c.root ? " root" : ""));
    TestCertTemp t = getTLCATemp(c.root, c.algo);
    EXPECT_TRUE(t.IsCA);
    EXPECT_EQ(t.CommonName, c.cn);
    EXPECT_EQ(t.OrganizationalUnit, c.ou);
    EXPECT_EQ(t.Organization, TestBrand);
    EXPECT_EQ(t.Country, "CN");
    EXPECT_EQ(t.Locality, "ShangHai");
    EXPECT_EQ(t.Province, "ShangHai");
    EXPECT_EQ(t.PubAlgo, c.pub_algo);
    EXPECT_EQ(t.VaildDate, c.months);
    EXPECT_EQ(t.SignAlgo, c.sign_algo);
    EXPECT_EQ(t.SignHash, c.sign_hash);
    EXPECT_EQ(t.KeyUsage, (std::vector<int>{1, 32, 64}));
    EXPECT_TRUE(t.ExtKeyUsage.empty());
  }
}

class TestCertTest : public testing::CertsTest {
 protected:
  // Writes the DER as a PEM CERTIFICATE block and returns the file path. Reusing a name overwrites
  // the earlier file.
  std::string WritePEM(const std::string& name, const std::string& der) {
    return WriteFile(name, certutil::pem::EncodeToMemory({"CERTIFICATE", {}, der}));
  }
  static std::string CADer(std::string_view cn) {
    // Rows are ordered by id and the first is taken. When an RSA and an ECC root share a common
    // name, this gives the earlier one. public_key holds the certificate DER.
    auto rows = model::FindWhere<model::CACert>("\"common_name\" = ?", {std::string(cn)}, "\"id\"", 10);
    EXPECT_TRUE(rows && !rows->empty()) << cn;
    return rows && !rows->empty() ? rows->front().public_key : "";
  }
  // openssl verify of the leaf against root, with the intermediate.
  std::string Verify(const std::string& root, const std::string& mid, const std::string& leaf,
                     const std::string& opts = "") {
    // The fixed file names mean that each call replaces the previous call's files. Success shows
    // up as ": OK" in the output.
    return Openssl("verify" + opts + " -CAfile " + WritePEM("root.pem", root) + " -untrusted " +
                   WritePEM("mid.pem", mid) + " " + WritePEM("leaf.pem", leaf))
        .out;
  }
};

TEST_F(TestCertTest, RSALeafMakesTheHierarchyOnceAndChainsToIt) {
  auto id = CreateTestCert(Leaf(AlgoRSA, AlgoRSA, 2048), 0);
  ASSERT_TRUE(id) << id.error().message();
  // One leaf makes the RSA root and RSA CA, so there are 2 CA rows. Each of the three certificates
  // stores its own key, so there are 3 keys.
  EXPECT_EQ(Count("ca_certs"), 2);
  EXPECT_EQ(Count("certs"), 1);
  EXPECT_EQ(Count("keys"), 3);
  model::Cert leaf = CertRow(*id);
  EXPECT_TRUE(leaf.is_test);
  EXPECT_EQ(leaf.brand_name, TestBrand);
  EXPECT_GT(leaf.key_id, 0);
  EXPECT_EQ(leaf.csr_id, 0);

  auto list = GetCACertList(1, 10, 0, "", "", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->count, 2);
  std::set<std::string> names;
  for (const auto& c : list->certs) {
    names.insert(c.common_name);
    EXPECT_TRUE(c.is_test);
    EXPECT_TRUE(c.private_key_exist);
    // Only the self-signed root is flagged as root. The intermediate must not be.
    EXPECT_EQ(c.is_root, c.common_name == "Tessellock Test Root CA");
  }
  EXPECT_EQ(names, (std::set<std::string>{"Tessellock Test Root CA", "Tessellock Test RSA CA"}));
  auto all_rows = model::FindAll<model::CACert>();
  ASSERT_TRUE(all_rows);
  for (const auto& row : *all_rows) {
    EXPECT_EQ(row.brand_name, TestBrand);
    EXPECT_TRUE(row.is_common_use);
    EXPECT_EQ(row.pub_algo, "RSA");
  }

  const std::string root = CADer("Tessellock Test Root CA"), mid = CADer("Tessellock Test RSA CA");
  std::string out = Verify(root, mid, leaf.public_key);
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  auto parsed_root = Parse(root);
  EXPECT_TRUE(parsed_root.IsRoot);
  EXPECT_EQ(parsed_root.Subject.Organization, TestBrand);
  // 240 and 120 months.
  EXPECT_NEAR((parsed_root.NotAfter.Unix() - parsed_root.NotBefore.Unix()) / 86400.0, 7305, 2);
  auto parsed_mid = Parse(mid);
  EXPECT_NEAR((parsed_mid.NotAfter.Unix() - parsed_mid.NotBefore.Unix()) / 86400.0, 3652, 2);
  EXPECT_EQ(parsed_mid.SignAlgo, "RSA");
  EXPECT_EQ(parsed_mid.SignHash, "SHA256");

  const auto logs = Logs();
  ASSERT_GE(logs.size(), 3u);
  // The last three log lines come in the order of storing: the root, then the CA it signs, then
  // the leaf.
  EXPECT_EQ(std::vector<std::string>(logs.end() - 3, logs.end()),
            (std::vector<std::string>{"创建测试证书(Tessellock Test Root CA)", "创建测试证书(Tessellock Test RSA CA)",
                                      "创建测试证书(leaf.example.com)"}));

  // The second request finds the stored CAs and adds only its leaf.
  auto again = CreateTestCert(Leaf(AlgoRSA, AlgoRSA, 2048, HashSHA384), 0);
  // Only the leaf's SignHash differs. Finding the stored CAs keeps the counts at 2 CA rows. The
  // new leaf still verifies against the same root and mid, and its signature uses SHA-384.
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Count("ca_certs"), 2);
  EXPECT_EQ(Count("certs"), 2);
  out = Verify(root, mid, CertRow(*again).public_key);
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  EXPECT_EQ(Parse(CertRow(*again).public_key).SignHash, "SHA384");
}

TEST_F(TestCertTest, ECDSALeafUsesTheECCCASignedByTheRSARoot) {
  auto id = CreateTestCert(Leaf(AlgoECDSA, AlgoECDSA, 384), 0);
  ASSERT_TRUE(id) << id.error().message();
  // An ECDSA leaf needs only the RSA root and the ECC CA. The ECC root is made only when an ECDSA
  // certificate asks for a root directly.
  EXPECT_EQ(Count("ca_certs"), 2);  // no ECC root
  const std::string root = CADer("Tessellock Test Root CA"), mid = CADer("Tessellock Test ECC CA");
  auto parsed_root = Parse(root), parsed_mid = Parse(mid);
  EXPECT_EQ(parsed_root.PubAlgo, "RSA");
  EXPECT_EQ(parsed_mid.PubAlgo, "ECDSA");
  EXPECT_EQ(parsed_mid.SignAlgo, "RSA");
  auto leaf = Parse(CertRow(*id).public_key);
  EXPECT_EQ(leaf.PubLen, 384);
  EXPECT_EQ(leaf.SignAlgo, "ECDSA");
  // The leaf asked for no hash, so its signature hash comes from the P-256 issuer key (SHA-256),
  // not from the leaf's own 384-bit key.
  EXPECT_EQ(leaf.SignHash, "SHA256");  // the ECC CA's P-256 default
  std::string out = Verify(root, mid, CertRow(*id).public_key);
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
}

TEST_F(TestCertTest, SM2LeavesUnderTheSM2Hierarchy) {
  auto sm3 = CreateTestCert(Leaf(AlgoSM2, AlgoSM2, 256, HashSM3), 0);
  ASSERT_TRUE(sm3) << sm3.error().message();
  EXPECT_EQ(Count("ca_certs"), 2);
  const std::string root = CADer("Tessellock Test SM2 Root CA"), mid = CADer("Tessellock Test SM2 CA");
  auto all_rows = model::FindAll<model::CACert>();
  ASSERT_TRUE(all_rows);
  for (const auto& row : *all_rows) {
    // Both SM2 CA rows are marked as GM certificates, and only the SM2 root is marked as root.
    EXPECT_TRUE(row.is_gm_cert);
    EXPECT_EQ(row.is_root, row.common_name == "Tessellock Test SM2 Root CA");
  }
  // openssl verify applies the SM2 ID to the certificate it checks only: each
  // link is checked on its own.
  std::string out = Openssl(std::string("verify") + kSM2Verify + " -CAfile " + WritePEM("root.pem", root) + " " +
                            WritePEM("mid.pem", mid)).out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  // -partial_chain lets the intermediate alone act as the trust anchor, so the leaf link is
  // checked with the ID applied. Path("mid.pem") reuses the file written by the previous verify.
  out = Openssl(std::string("verify") + kSM2Verify + " -partial_chain -CAfile " + Path("mid.pem") + " " +
                WritePEM("leaf.pem", CertRow(*sm3).public_key)).out;
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  // The library's own check covers the same link between mid and root without the openssl ID
  // option.
  EXPECT_TRUE(certutil::CheckSignatureFrom(Parse(mid), Parse(root)));
  // With HashSM3 the inner and outer algorithm identifiers must be equal. This value is the one
  // the test expects for SM2 with SM3.
  EXPECT_EQ(SignatureOIDs(CertRow(*sm3).public_key), std::make_pair(std::string("1.2.156.10197.1.501"),
                                                                    std::string("1.2.156.10197.1.501")));

  const auto ca = Parse(mid);
  struct Case {
    int hash;
    std::string oid, name, dgst;
  } cases[] = {{HashSHA1, "1.2.156.10197.1.502", "SHA1", "-sha1"},
               {HashSHA256, "1.2.156.10197.1.503", "SHA256", "-sha256"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = CreateTestCert(Leaf(AlgoSM2, AlgoSM2, 256, c.hash), 0);
    ASSERT_TRUE(id) << id.error().message();
    const std::string der = CertRow(*id).public_key;
    EXPECT_EQ(SignatureOIDs(der), std::make_pair(c.oid, c.oid));
    auto leaf = Parse(der);
    EXPECT_TRUE(leaf.IsSM2);
    EXPECT_EQ(leaf.SignHash, c.name);
    auto checked = certutil::CheckSignatureFrom(leaf, ca);
    EXPECT_TRUE(checked) << checked.error().message();
    // openssl's SM2 check of the signature over the SHA digest of the
    // to-be-signed bytes.
    WriteFile("tbs.der", leaf.Raw.RawTBSCertificate);
    WriteFile("sig.der", leaf.Raw.Signature);
    WritePEM("ca.pem", mid);
    // Hashes the to-be-signed bytes with the case's SHA digest, then verifies the signature as SM2
    // with SM3 and the ID over that digest file. This shows that the SHA digest is what gets
    // signed as the message.
    auto r = Openssl("x509 -in " + Path("ca.pem") + " -noout -pubkey -out " + Path("pub.pem") + " && openssl dgst " +
                     c.dgst + " -binary -out " + Path("digest.bin") + " " + Path("tbs.der") +
                     " && openssl dgst -sm3 -verify " + Path("pub.pem") +
                     " -sigopt distid:1234567812345678 -signature " + Path("sig.der") + " " + Path("digest.bin"));
    EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.out;
  }
  // Three more SM2 leaves reused the two stored SM2 CAs, so no CA rows were added.
  EXPECT_EQ(Count("ca_certs"), 2);
}

TEST_F(TestCertTest, ECDSACAUnderMissingParentUsesTheECCRootAndTrashedCAsAreReplaced) {
  TestCertTemp t = Leaf(AlgoECDSA, AlgoECDSA, 256);
  t.IsCA = true;
  t.CommonName = "Sub CA";
  t.CertUsage = kTestCertUsageCustom;
  t.KeyUsage = {32};
  // Parent 999 does not exist, so an ECDSA CA request falls back to the built-in ECC root. The
  // result is 2 rows: that root and the new Sub CA.
  auto id = CreateTestCert(t, 999);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(Count("ca_certs"), 2);
  auto roots = model::FindWhere<model::CACert>("\"is_root\" = 1", {}, "\"id\"", 10);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ(roots->front().common_name, "Tessellock Test Root CA");
  EXPECT_EQ(roots->front().pub_algo, "ECDSA");
  auto root = Parse(roots->front().public_key);
  EXPECT_EQ(root.SignAlgo, "ECDSA");
  auto sub = Parse(CARow(*id).public_key);
  EXPECT_EQ(sub.Issuer.CommonName, "Tessellock Test Root CA");
  EXPECT_TRUE(certutil::CheckSignatureFrom(sub, root));

  // A leaf makes the ECC CA under a new RSA root; trashing that CA makes the
  // next leaf create another one under the same root.
  ASSERT_TRUE(CreateTestCert(Leaf(AlgoECDSA, AlgoECDSA, 256), 0));
  // The ECC root from the previous step cannot serve here, because an ECDSA leaf needs the ECC CA
  // under an RSA root. Both are made, giving 4 rows.
  EXPECT_EQ(Count("ca_certs"), 4);
  auto ecc = model::FindWhere<model::CACert>("\"common_name\" = ?", {std::string("Tessellock Test ECC CA")}, "\"id\"", 10);
  ASSERT_TRUE(ecc && ecc->size() == 1u);
  ASSERT_TRUE(DeleteCACert(ecc->front().id));
  // With the ECC CA deleted, the lookup misses it and makes a new one under the stored RSA root.
  // That adds one row, giving 5.
  ASSERT_TRUE(CreateTestCert(Leaf(AlgoECDSA, AlgoECDSA, 256), 0));
  EXPECT_EQ(Count("ca_certs"), 5);
}

TEST_F(TestCertTest, CAWithoutParentIsSelfSignedAndMakesNoTestCA) {
  TestCertTemp t = Leaf(AlgoECDSA, AlgoECDSA, 256);
  t.IsCA = true;
  t.CommonName = "My Own CA";
  t.CertUsage = kTestCertUsageCustom;
  t.KeyUsage = {32, 64};
  auto id = CreateTestCert(t, 0);
  ASSERT_TRUE(id) << id.error().message();
  // Parent 0 means self-signed, so only the new CA's own row is stored.
  EXPECT_EQ(Count("ca_certs"), 1);
  model::CACert row = CARow(*id);
  EXPECT_EQ(row.common_name, "My Own CA");
  EXPECT_TRUE(row.is_root);
  EXPECT_TRUE(row.is_test);
  auto text = Openssl("x509 -noout -text -in " + WritePEM("ca.pem", row.public_key)).out;
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  // The custom bits 32 and 64 appear in openssl's text as certificate and CRL signing.
  EXPECT_NE(text.find("Certificate Sign, CRL Sign"), std::string::npos) << text;
}

TEST_F(TestCertTest, ParentWithStoredKeySignsWithoutKeyFallsBack) {
  auto keyless = Issue("keyless", "Keyless Parent", "", "ca", "rsa");
  auto keyless_id = InsertCACertToDB(Parse(keyless.der));
  ASSERT_TRUE(keyless_id);
  // The parent row has no stored key, so the issuer falls back to the built-in RSA CA.
  auto id = CreateTestCert(Leaf(AlgoRSA, AlgoRSA, 2048), keyless_id->id);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(Parse(CertRow(*id).public_key).Issuer.CommonName, "Tessellock Test RSA CA");

  auto keyed = Issue("keyed", "Keyed Parent", "", "ca", "rsa");
  StoreKey(keyed.key_pem);
  auto keyed_id = InsertCACertToDB(Parse(keyed.der));
  ASSERT_TRUE(keyed_id);
  // StoreKey before the insert lets the CA row be linked to its key, which getTestCA needs before
  // it will sign with that parent.
  ASSERT_GT(CARow(keyed_id->id).key_id, 0);
  auto under = CreateTestCert(Leaf(AlgoRSA, AlgoRSA, 2048), keyed_id->id);
  ASSERT_TRUE(under) << under.error().message();
  const auto leaf = Parse(CertRow(*under).public_key);
  EXPECT_EQ(leaf.Issuer.CommonName, "Keyed Parent");
  EXPECT_TRUE(certutil::CheckSignatureFrom(leaf, Parse(keyed.der)));
}

TEST_F(TestCertTest, ConstrainedCAGetsAFreshLimitedRoot) {
  TestCertTemp t = Leaf(AlgoRSA, AlgoRSA, 2048);
  t.IsCA = true;
  t.CommonName = "Constrained CA";
  t.PermittedDNSDomainsCritical = true;
  t.PermittedDNSDomains = {"*.example.com"};
  t.ExcludedDNSDomains = {"bad.example.com"};
  t.PermittedIPRanges = {"10.1.2.3/8"};
  t.PermittedEmailAddresses = {"example.com"};
  t.PolicyID = {"2.5.29.32.0", "1.2.3.4"};
  auto id = CreateTestCert(t, 999);  // no such parent
  ASSERT_TRUE(id) << id.error().message();
  // The missing parent and the constraints give a new root made just for this CA, so the count is
  // root plus CA. It is stored as a test CA but is not for common use.
  EXPECT_EQ(Count("ca_certs"), 2);
  auto rows = model::FindWhere<model::CACert>("\"common_name\" = ?", {std::string("Tessellock Test Root CA")}, "\"id\"", 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_FALSE(rows->front().is_common_use);
  EXPECT_TRUE(rows->front().is_test);

  auto text = Openssl("x509 -noout -text -in " + WritePEM("c.pem", CARow(*id).public_key)).out;
  for (const char* want : {"X509v3 Name Constraints: critical", "DNS:.example.com", "IP:10.0.0.0/255.0.0.0",
                           "email:example.com", "Excluded:", "DNS:bad.example.com", "Policy: X509v3 Any Policy",
                           "Policy: 1.2.3.4"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  std::string root_text = Openssl("x509 -noout -text -in " + WritePEM("r.pem", rows->front().public_key)).out;
  // The fresh root carries the same constraints as the CA it signs.
  EXPECT_NE(root_text.find("DNS:.example.com"), std::string::npos) << root_text;

  // A limited root is never found again.
  ASSERT_TRUE(CreateTestCert(t, 0));   // parent 0: self-signed
  ASSERT_TRUE(CreateTestCert(t, 999));
  // 2 + 1 self-signed CA + (new limited root + CA) = 5. The second request with parent 999 did not
  // reuse the first limited root.
  EXPECT_EQ(Count("ca_certs"), 5);
}

TEST_F(TestCertTest, TemplateErrorsStoreNothing) {
  struct Case {
    std::string name;
    std::function<void(TestCertTemp&)> change;
    std::string error;
  } cases[] = {
      {"mail without address", [](TestCertTemp& t) { t.CertUsage = kTestCertUsageEmail; }, "邮件证书邮箱不可为空"},
      {"no common name", [](TestCertTemp& t) { t.CommonName.clear(); }, "通用名称不可为空"},
      {"custom without key usage", [](TestCertTemp& t) { t.CertUsage = kTestCertUsageCustom; }, "密钥用途不可为空"},
      {"bad usage", [](TestCertTemp& t) { t.CertUsage = 9; }, "不支持的证书用途"},
      {"bad policy", [](TestCertTemp& t) { t.PolicyID = {"1.2.a"}; }, "证书政策ID不规范"},
      {"bad RSA size", [](TestCertTemp& t) { t.PubLen = 1000; }, "wrong key length"},
      {"bad ECDSA size", [](TestCertTemp& t) { t.PubAlgo = AlgoECDSA; }, "wrong key length"},
      {"validity past year 9999", [](TestCertTemp& t) { t.VaildDate = 2147483647; }, "x509: validity out of range"},
      {"validity before year 1", [](TestCertTemp& t) { t.VaildDate = -2147483647 - 1; }, "x509: validity out of range"},
  };
  // Each case changes one field of a valid RSA leaf and must fail with its fixed message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCertTemp t = Leaf(AlgoRSA, AlgoRSA, 2048);
    c.change(t);
    auto r = CreateTestCert(t, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // All template errors, including key length and validity range, are raised before any test CA or
  // key is stored.
  EXPECT_EQ(Count("ca_certs"), 0);
  EXPECT_EQ(Count("keys"), 0);
}

TEST_F(TestCertTest, SignatureOfAnotherFamilyFailsAndKeepsTheCAs) {
  // An RSA certificate asking for SM2 gets the SM2 CAs made, then cannot be
  // signed: the library refuses an SM2 algorithm for an RSA key.
  auto r = CreateTestCert(Leaf(AlgoSM2, AlgoRSA, 2048, HashSM3), 0);
  // The family mismatch fails only at signing. By then the SM2 root and CA are already stored.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "x509: requested SignatureAlgorithm does not match private key type");
  // The two SM2 CAs made on the way stay stored, and no certificate row is written.
  EXPECT_EQ(Count("ca_certs"), 2);
  EXPECT_EQ(Count("certs"), 0);
}

TEST_F(TestCertTest, ACAThatCannotBeStoredFailsTheRequest) {
  DropSecrets();  // keys cannot be stored without the master key
  auto r = CreateTestCert(Leaf(AlgoRSA, AlgoRSA, 2048), 0);
  ASSERT_FALSE(r);
  // Without storage for the CA keys, the request fails at the first test CA. Nothing is kept from
  // it: no CA row and no certificate row.
  EXPECT_NE(r.error().message().find("store test ca failed"), std::string::npos) << r.error().message();
  EXPECT_EQ(Count("ca_certs"), 0);
  EXPECT_EQ(Count("certs"), 0);
}

}  // namespace
}  // namespace tlcore
