/*
 * Checks the certutil readers and decoders against fixture certificates and against what outside
 * tools report for them. The suite parses peers.json once into a shared static, and each test
 * looks up the peer's answers by fixture name. Record tests parse a DER fixture and compare its
 * JSON form, or single fields, with expected literals and peer values. Signature checks, refusals
 * and damaged-input loops run both readers. Decoder results are compared as ordered lists of SHA-1
 * fingerprints. The last tests build a name by hand, check the pin and strength helpers, and run
 * every system root through the X.509 reader.
 */
#include "pkg/helper/certutil/cert.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/test_util.h"

namespace certutil {
namespace {

using nlohmann::ordered_json;

// The fixtures are made at build time by testdata/cert_fixtures.sh, which
// also records what the openssl command and Python's cryptography package
// say about each certificate (peers.json).
class CertTest : public ::testing::Test {
 protected:
  // Parsed once for the whole suite and freed in TearDownTestSuite. Peer uses at(), so a fixture
  // name missing from peers.json throws instead of comparing against null.
  static void SetUpTestSuite() {
    peers_ = new ordered_json(ordered_json::parse(Read("peers.json")));
  }
  static void TearDownTestSuite() { delete peers_; }

  // Every fixture path is joined onto the directory named by CERTUTIL_FIXTURES.
  static std::string Read(const std::string& file) {
    return testing::ReadFile(std::filesystem::path(CERTUTIL_FIXTURES) / file);
  }
  // Der("leaf") reads "leaf.der"; spki, pem, b64 and other siblings go through Read with their
  // full names.
  static std::string Der(const std::string& name) { return Read(name + ".der"); }
  static const ordered_json& Peer(const std::string& name) { return peers_->at(name); }

  // SHA-1 fingerprint of a reader object, as upper-case hexadecimal.
  static std::string Sha1Of(const X509Ref& x) {
    // SHA-1 digests are 20 bytes. The loop runs to the length written into n, not to the buffer
    // size.
    unsigned char md[20];
    unsigned int n = 0;
    X509_digest(x.get(), EVP_sha1(), md, &n);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      // High nibble first, so a byte 0xA7 becomes "A7". This matches the upper-hex form of the
      // record's SHA1 field and of the peers' sha1 values.
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out;
  }

  // Reduces a decoder's result to fingerprints so lists compare by value and by order.
  static std::vector<std::string> Sha1s(const std::vector<X509Ref>& certs) {
    std::vector<std::string> out;
    for (const auto& c : certs) out.push_back(Sha1Of(c));
    return out;
  }

  static ordered_json* peers_;
};

ordered_json* CertTest::peers_ = nullptr;

// Every fixture through ParseCertificate: the algorithm fields as expected,
// the hashes, serial and dates as the peers compute them.
TEST_F(CertTest, RecordsMatchPeers) {
  struct Case {
    std::string name;
    ordered_json want;  // a subset of the record's JSON
  };
  // Builds the expected subset of the record's JSON. A pub_len of -1 means take the length from
  // the peer's dsa_y_bits, because a DSA length is the bit count of y.
  auto fields = [](std::string cn, std::string pub_algo, int pub_len, std::string sign_algo, std::string sign_hash,
                   bool is_ca, bool is_root, bool is_sm2) {
    return ordered_json{{"cn", cn},           {"pub_algo", pub_algo}, {"pub_len", pub_len},
                        {"sign_algo", sign_algo}, {"sign_hash", sign_hash}, {"is_ca", is_ca},
                        {"is_root", is_root}, {"is_sm2", is_sm2}};
  };
  // The is_root column is CheckSignatureFrom with the certificate as its own parent. So sha1_ca,
  // sm2_other_id, pss_salt20 and ee_v3 are self-signed yet not roots.
  const Case cases[] = {
      {"rsa_ca", fields("Test RSA CA", "RSA", 2048, "RSA", "SHA256", true, true, false)},
      {"leaf", fields("leaf.example", "RSA", 2048, "RSA", "SHA256", false, false, false)},
      {"p256", fields("P-256 CA", "ECDSA", 256, "ECDSA", "SHA256", true, true, false)},
      {"p384", fields("P-384 CA", "ECDSA", 384, "ECDSA", "SHA384", true, true, false)},
      {"p521", fields("P-521 CA", "ECDSA", 521, "ECDSA", "SHA512", true, true, false)},
      {"sm2", fields("SM2 CA", "SM2", 256, "SM2", "SM3", true, true, true)},
      // Signed with another SM2 ID: the signature does not verify with ours.
      {"sm2_other_id", fields("SM2 other ID", "SM2", 256, "SM2", "SM3", true, false, true)},
      {"dsa", fields("DSA CA", "DSA", -1, "DSA", "SHA256", true, true, false)},
      {"ed25519", fields("Ed25519 CA", "Ed25519", 0, "Unknown", "Unknown", true, true, false)},
      // SHA-1 self-signatures are refused by the X.509 reader.
      {"sha1_ca", fields("SHA-1 CA", "RSA", 2048, "RSA", "SHA1", true, false, false)},
      {"pss", fields("PSS CA", "RSA", 2048, "RSA", "SHA256", true, true, false)},
      // PSS with a salt shorter than the hash is not recognised.
      {"pss_salt20", fields("PSS 20", "RSA", 2048, "Unknown", "Unknown", true, false, false)},
      // An RSA-PSS key is unknown to the X.509 reader: the SM2 reader takes it.
      {"pss_key", fields("RSA-PSS key", "Unknown", 0, "Unknown", "Unknown", true, false, true)},
      // Version 1 has no extensions: no CA flag needed to count as a root.
      {"v1", fields("v1", "RSA", 2048, "RSA", "SHA256", false, true, false)},
      {"negative_serial", fields("v1", "RSA", 2048, "RSA", "SHA256", false, true, false)},
      // Version 3 without basic constraints cannot issue, not even itself.
      {"ee_v3", fields("v1", "RSA", 2048, "RSA", "SHA256", false, false, false)},
      {"x25519", fields("v1", "0", 0, "RSA", "SHA256", false, false, false)},
      {"punycode", fields("bücher.example", "ECDSA", 256, "ECDSA", "SHA256", true, true, false)},
      {"bad_punycode", fields("xn--a-9.example", "ECDSA", 256, "ECDSA", "SHA256", true, true, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = ParseCertificate(Der(c.name));
    ASSERT_TRUE(cert) << cert.error().message();
    // Goes through to_json, so only the written fields can be checked this way.
    ordered_json j = *cert;
    const ordered_json& peer = Peer(c.name);

    EXPECT_EQ(j["subject"]["common_name"], c.want["cn"]);
    for (const char* key : {"pub_algo", "sign_algo", "sign_hash", "is_ca", "is_root", "is_sm2"}) {
      EXPECT_EQ(j[key], c.want[key]) << key;
    }
    int pub_len = c.want["pub_len"];
    // For "dsa" the peer's count of y bits is the expected value; every other case uses the
    // literal.
    EXPECT_EQ(j["pub_len"], pub_len < 0 ? peer["dsa_y_bits"].get<int>() : pub_len);

    // These derived values must agree with what the openssl command and Python's cryptography
    // package computed for the same bytes.
    for (const char* key : {"sha1", "sha256", "serial_number", "not_before", "not_after", "pub_key_sha1",
                            "pub_sha256_pin", "issuer_hash"}) {
      EXPECT_EQ(j[key], peer[key]) << key;
    }
    // The key identifiers are not written to JSON, so they are read from the record directly.
    EXPECT_EQ(cert->SubjectKeyID, peer["subject_key_id"]);
    EXPECT_EQ(cert->AuthorityKeyID, peer["authority_key_id"]);

    // Raw parts and the reader's objects.
    EXPECT_EQ(cert->Raw.Raw, Der(c.name));
    // The raw SubjectPublicKeyInfo must be byte-for-byte the .spki fixture, which is what the pin
    // and key hashes are taken over.
    EXPECT_EQ(cert->Raw.RawSubjectPublicKeyInfo, Read(c.name + ".spki"));
    // Exactly one reader object is set, and which one follows IsSM2.
    EXPECT_EQ(cert->Raw.X509 != nullptr, !cert->IsSM2);
    EXPECT_EQ(cert->Raw.SM2 != nullptr, cert->IsSM2);
    // Caller-set fields start empty and false.
    EXPECT_TRUE(j["brand_name"] == "" && j["is_test"] == false && j["is_limit"] == false);
  }
}

// The leaf with every extension the record reads, as one JSON document.
TEST_F(CertTest, LeafJSON) {
  auto cert = ParseCertificate(Der("leaf"));
  ASSERT_TRUE(cert) << cert.error().message();
  const ordered_json& peer = Peer("leaf");
  // The subject's email and ip hold the alternative names joined with ",", because the X.509
  // reader folds them into the subject. The SM2Reader test shows the subject's own email when that
  // reader is used.
  ordered_json want = {
      {"subject",
       {{"common_name", "leaf.example"}, {"country", ""}, {"organization", ""}, {"organizational_unit", ""},
        {"locality", ""}, {"province", ""}, {"street_address", "1 Main St"}, {"postal_code", "518000"},
        {"serial_number", "SN42"}, {"email", "x@example.com,y@example.com"}, {"ip", "127.0.0.1,::1"}}},
      {"sans", "a.example,b.example"},
      {"issuer",
       {{"common_name", "Test RSA CA"}, {"country", "CN"}, {"organization", "Test CA Org"},
        {"organizational_unit", "PKI"}, {"locality", "Shenzhen"}, {"province", "Guangdong"},
        {"street_address", ""}, {"postal_code", ""}, {"serial_number", ""}, {"email", "ca@example.com"},
        {"ip", ""}}},
      {"issuer_hash", peer["issuer_hash"]},
      {"issuer_cert_url", "http://ca.example/ca.crt"},
      {"crl", "http://crl.example/ca.crl"},
      {"ocsp_url", "http://ocsp.example/"},
      {"brand_name", ""},
      {"serial_number", "256"},
      {"sha1", peer["sha1"]},
      {"sha256", peer["sha256"]},
      {"pub_sha256_pin", peer["pub_sha256_pin"]},
      {"pub_key_sha1", peer["pub_key_sha1"]},
      {"not_after", peer["not_after"]},
      {"not_before", peer["not_before"]},
      {"pub_algo", "RSA"},
      {"pub_len", 2048},
      {"sign_algo", "RSA"},
      {"sign_hash", "SHA256"},
      {"key_usages", {1, 4}},
      {"ext_key_usages", {1, 2, 5}},
      {"usage", 39},
      {"is_ca", false},
      {"is_sm2", false},
      {"is_root", false},
      {"is_test", false},
      {"is_limit", false},
  };
  // Comparing the dumps of ordered JSON also checks that keys come in field order, and a mismatch
  // prints a readable diff.
  EXPECT_EQ(ordered_json(*cert).dump(1), want.dump(1));

  // The issuer's key identifier is the leaf's authority key identifier.
  auto ca = ParseCertificate(Der("rsa_ca"));
  ASSERT_TRUE(ca);
  // The CA's subject key identifier and subject DER must be exactly what the leaf names as its
  // issuer.
  EXPECT_EQ(ca->SubjectKeyID, cert->AuthorityKeyID);
  EXPECT_EQ(ca->Raw.RawSubject, cert->Raw.RawIssuer);
}

// The SM2 reader's view of certificates the X.509 reader also accepts.
TEST_F(CertTest, SM2Reader) {
  auto sha1_ca = ParseSM2Certificate(Der("sha1_ca"));
  ASSERT_TRUE(sha1_ca);
  // The same fixture has is_root false in RecordsMatchPeers, because the X.509 reader refuses
  // SHA-1.
  EXPECT_TRUE(sha1_ca->IsRoot);  // SHA-1 is accepted here
  EXPECT_TRUE(sha1_ca->IsSM2);
  EXPECT_EQ(sha1_ca->PubAlgo, "RSA");

  auto p256 = ParseSM2Certificate(Der("p256"));
  ASSERT_TRUE(p256);
  // The SM2 reader names every elliptic-curve key SM2 while the signature algorithm stays ECDSA.
  EXPECT_EQ(p256->PubAlgo, "SM2");  // every elliptic-curve key
  EXPECT_EQ(p256->PubLen, 256);
  EXPECT_EQ(p256->SignAlgo, "ECDSA");
  EXPECT_TRUE(p256->IsRoot);

  auto ed = ParseSM2Certificate(Der("ed25519"));
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->PubAlgo, "Unknown");
  EXPECT_EQ(ed->SignAlgo, "Unknown");
  // With no key object the self-signature cannot be checked, so it does not count as a root.
  EXPECT_FALSE(ed->IsRoot);
  EXPECT_EQ(ed->Raw.PublicKey, nullptr);

  // No folding of alternative names into the subject.
  auto leaf = ParseSM2Certificate(Der("leaf"));
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->Subject.Email, "subject@example.com");
  EXPECT_EQ(leaf->Subject.IP, "");
  EXPECT_EQ(leaf->SANs, "a.example,b.example");
  EXPECT_EQ(leaf->ExtKeyUsages, (std::vector<ExtKeyUsage>{ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth,
                                                          ExtKeyUsage::DocumentSigning}));
  EXPECT_EQ(leaf->Raw.X509, nullptr);
  EXPECT_NE(leaf->Raw.SM2, nullptr);
}

TEST_F(CertTest, KeyUsageAndConstraints) {
  auto cert = ParseCertificate(Der("pathlen"));
  ASSERT_TRUE(cert) << cert.error().message();
  // The usages come out in this order, and KeyUsages2String joins their names with ", " in the
  // same order.
  EXPECT_EQ(cert->KeyUsages, (std::vector<KeyUsage>{KeyUsage::DigitalSignature, KeyUsage::KeyAgreement,
                                                     KeyUsage::DecipherOnly}));
  EXPECT_FALSE(cert->IsCA);
  EXPECT_EQ(cert->Usage.Int(), 1);
  EXPECT_EQ(KeyUsages2String(cert->KeyUsages), "Digital Signature, Key Agreement, Decipher Only");
}

// Each case picks one reader for both certificates, so that reader's issuer rules and refused
// hashes apply. The sha1_ca rows show the two outcomes.
TEST_F(CertTest, CheckSignatureFrom) {
  struct Case {
    std::string child, parent;
    bool sm2_reader;
    const base::Error* want;  // nullptr: verifies
  };
  const Case cases[] = {
      {"leaf", "rsa_ca", false, nullptr},
      {"x25519", "rsa_ca", false, nullptr},
      {"rsa_ca", "rsa_ca", false, nullptr},
      {"sm2", "sm2", true, nullptr},
      {"sha1_ca", "sha1_ca", true, nullptr},
      {"sha1_ca", "sha1_ca", false, &ErrInsecureAlgorithm},
      {"rsa_ca", "leaf", false, &ErrConstraintViolation},       // CA:FALSE
      {"ee_v3", "ee_v3", false, &ErrConstraintViolation},       // version 3, no basic constraints
      {"leaf", "p256", false, &ErrUnsupportedAlgorithm},        // RSA signature, EC key
      {"pss_key", "pss_key", true, &ErrUnsupportedAlgorithm},   // key unknown to the reader
      {"sha1_ca", "rsa_ca", false, &ErrInsecureAlgorithm},
      {"pss", "rsa_ca", false, nullptr},                        // same key
      {"sm2_other_id", "sm2", true, &ErrInvalidSignature},     // signed with another SM2 ID
      {"p384", "p256", false, &ErrInvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.child + " by " + c.parent);
    // Both readers share one signature, so the conditional yields a plain function pointer.
    auto parse = c.sm2_reader ? ParseSM2Certificate : ParseCertificate;
    auto child = parse(Der(c.child));
    auto parent = parse(Der(c.parent));
    ASSERT_TRUE(child && parent);
    auto status = CheckSignatureFrom(*child, *parent);
    if (c.want == nullptr) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      // base::Is matches the sentinel even when the message carries more detail.
      EXPECT_TRUE(base::Is(status.error(), *c.want)) << status.error().message();
    }
  }
}

// Each input must be refused by both readers. PEM text fails because the readers take DER only.
TEST_F(CertTest, Refusals) {
  struct Case {
    std::string name;
    std::string der;
  };
  std::string leaf = Der("leaf");
  const Case cases[] = {
      {"empty", ""},
      {"garbage", "not a certificate"},
      {"trailing byte", leaf + std::string(1, '\0')},
      {"trailing certificate", leaf + Der("rsa_ca")},
      {"SM2 with trailing byte", Der("sm2") + "x"},
      {"truncated", leaf.substr(0, leaf.size() - 1)},
      {"brainpool curve", Der("brainpool")},
      {"PEM text", Read("leaf.pem")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseCertificate(c.der)) << c.name;
    EXPECT_FALSE(ParseSM2Certificate(c.der)) << c.name;
  }
  // The SM2 curve is not for the X.509 reader's decoders.
  EXPECT_TRUE(ParseCertBytes(Der("sm2")).empty());
}

// Damaged input never crashes a reader: every truncation is refused, and
// every single-byte change either parses or is refused.
TEST_F(CertTest, DamagedInput) {
  for (const char* name : {"leaf", "sm2", "dsa"}) {
    SCOPED_TRACE(name);
    const std::string der = Der(name);
    // Every proper prefix, from empty to one byte short, must be refused.
    for (size_t n = 0; n < der.size(); ++n) {
      EXPECT_FALSE(ParseCertificate(der.substr(0, n))) << n;
      EXPECT_TRUE(ParseCertBytes(der.substr(0, n)).empty()) << n;
    }
    for (size_t i = 0; i < der.size(); ++i) {
      // Each byte gets its low bit, its high bit and all its bits flipped. Results are ignored;
      // only the absence of a crash is tested.
      for (uint8_t mask : {0x01, 0x80, 0xff}) {
        std::string damaged = der;
        damaged[i] = static_cast<char>(damaged[i] ^ mask);
        (void)ParseCertificate(damaged);
        (void)ParseCertBytes(damaged);
        (void)DecodeSM2CertPEM(damaged);
      }
    }
  }
  const std::string bundle = Read("bundle.p7b");
  // Prefixes of lengths 0, 7, 14 and so on, again only for the absence of a crash.
  for (size_t n = 0; n < bundle.size(); n += 7) (void)ParseCertBytes(bundle.substr(0, n));
}

TEST_F(CertTest, ParseCertBytes) {
  const std::string leaf = Peer("leaf")["sha1"].get<std::string>();
  const std::string ca = Peer("rsa_ca")["sha1"].get<std::string>();
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // Base64 is tried only as the encoding of one DER certificate. So base64 of PEM text yields
  // nothing, as does raw PEM.
  const Case cases[] = {
      {"DER", Der("leaf"), {leaf}},
      {"PKCS#7 bundle in bundle order", Read("bundle.p7b"), {leaf, ca}},
      {"base64 of DER with line breaks", Read("leaf.b64"), {leaf}},
      {"base64 of PEM", Read("leaf_pem.b64"), {}},
      {"PEM", Read("leaf.pem"), {}},
      {"garbage", "\x01\x02\x03", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha1s(ParseCertBytes(c.bytes)), c.want) << c.name;
}

TEST_F(CertTest, DecodeCertPEM) {
  const std::string leaf = Peer("leaf")["sha1"].get<std::string>();
  const std::string ca = Peer("rsa_ca")["sha1"].get<std::string>();
  // Only the two CERTIFICATE blocks count; the key and the request blocks are skipped.
  const std::string text = Read("leaf.key") + Read("leaf.pem") + Read("leaf.csr") + Read("rsa_ca.pem");
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> want;
  };
  // A leading newline or byte-order mark means the text does not start with "-----BEGIN". The
  // whole input then goes to ParseCertBytes, which finds no certificate.
  const Case cases[] = {
      {"key, certificate, request, certificate", text, {leaf, ca}},
      {"leading blank line", "\n" + text, {}},
      {"byte-order mark", "\xEF\xBB\xBF" + text, {}},
      {"DER", Der("rsa_ca"), {ca}},
      {"PKCS#7", Read("bundle.p7b"), {leaf, ca}},
      {"SM2 certificate block", Read("sm2.pem"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Sha1s(DecodeCertPEM(c.bytes)), c.want) << c.name;
}

TEST_F(CertTest, DecodeSM2CertPEM) {
  const std::string sm2 = Peer("sm2")["sha1"].get<std::string>();
  const std::string p256 = Peer("p256")["sha1"].get<std::string>();

  // The key block between the certificates is skipped.
  auto pem = DecodeSM2CertPEM(Read("sm2.pem") + Read("leaf.key") + Read("p256.pem"));
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_EQ(Sha1s(*pem), (std::vector<std::string>{sm2, p256}));

  // A block may hold several DER certificates one after another.
  auto joined = DecodeSM2CertPEM(pem::EncodeToMemory({"CERTIFICATE", {}, Der("sm2") + Der("p256")}));
  ASSERT_TRUE(joined);
  EXPECT_EQ(Sha1s(*joined), (std::vector<std::string>{sm2, p256}));

  auto der = DecodeSM2CertPEM(Der("sm2") + Der("p256"));
  ASSERT_TRUE(der);
  EXPECT_EQ(Sha1s(*der), (std::vector<std::string>{sm2, p256}));

  // A damaged second block fails the whole call.
  std::string damaged = Der("p256");
  // A flipped middle byte and three dropped bytes make the second block unreadable. The first
  // block is fine, yet the whole call must fail.
  damaged[damaged.size() / 2] ^= 0x01;
  damaged.resize(damaged.size() - 3);
  EXPECT_FALSE(DecodeSM2CertPEM(Read("sm2.pem") + pem::EncodeToMemory({"CERTIFICATE", {}, damaged})));
  // Non-PEM input is read as concatenated DER, and this is not.
  EXPECT_FALSE(DecodeSM2CertPEM("garbage"));
}

TEST(PKIXNameTest, FirstAndLastValues) {
  base::X509NamePtr name(X509_NAME_new());
  // A location of -1 appends, and a set of 0 puts each entry in its own RDN, so repeated
  // attributes stay in the given order.
  auto add = [&](const char* field, const std::string& value, int type = MBSTRING_UTF8) {
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name.get(), field, type,
                                         reinterpret_cast<const unsigned char*>(value.data()),
                                         static_cast<int>(value.size()), -1, 0),
              1);
  };
  add("CN", "first.example");
  add("OU", "Unit A");
  add("OU", "Unit B");
  add("C", "CN");
  add("C", "US");
  add("emailAddress", "a@example.com");
  add("emailAddress", "b@example.com");
  add("serialNumber", "S1");
  // A second common name added later: the last one wins and its "xn--" labels are decoded. Country
  // and OU keep their first values, Email its last. Organization is never added and stays empty.
  add("CN", "xn--bcher-kva.xn--tst-qla.example");
  add("ST", "Zhejiang");
  add("L", "Hangzhou");
  PKIXName got = GetPKIXName(name.get());
  PKIXName want;
  want.CommonName = "bücher.täst.example";
  want.Country = "CN";
  want.OrganizationalUnit = "Unit A";
  want.Province = "Zhejiang";
  want.Locality = "Hangzhou";
  want.SerialNumber = "S1";
  want.Email = "b@example.com";
  EXPECT_EQ(got, want);
  // A null name gives the empty name.
  EXPECT_EQ(GetPKIXName(nullptr), PKIXName());
}

TEST(PublicKeyTest, PinAndStrength) {
  // SHA-256 of the empty string, base64.
  EXPECT_EQ(GetPIN(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  // A null key has strength 0.
  EXPECT_EQ(GetPublicKeyStrength(nullptr), 0);
}

// Every root of the system's CA bundle parses with the X.509 reader, and its
// SHA-1 is the fingerprint Python's cryptography package computes.
TEST(RootStoreTest, EveryRootParses) {
  const std::filesystem::path dir = "/usr/share/ca-certificates/mozilla";
  // Skips instead of failing on machines without the bundle.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << dir << " is missing: install ca-certificates";
  testing::TempDir tmp;
  // The script prints one "FINGERPRINT path" line per root, sorted by path.
  std::string listing = testing::Run(
      tmp, "python3 -c 'import glob\n"
           "from cryptography import x509\n"
           "from cryptography.hazmat.primitives import hashes\n"
           "for f in sorted(glob.glob(\"" + dir.string() + "/*.crt\")):\n"
           "  c = x509.load_pem_x509_certificate(open(f, \"rb\").read())\n"
           "  print(c.fingerprint(hashes.SHA1()).hex().upper(), f)'");
  std::istringstream lines(listing);
  std::string sha1, path;
  int count = 0;
  // The fingerprint is read as one word, and the rest of the line is the path, so paths with
  // spaces survive.
  while (lines >> sha1 && std::getline(lines >> std::ws, path)) {
    SCOPED_TRACE(path);
    auto blocks = pem::DecodeAll(testing::ReadFile(path));
    ASSERT_EQ(blocks.size(), 1u);
    auto cert = ParseCertificate(blocks[0].bytes);
    ASSERT_TRUE(cert) << cert.error().message();
    EXPECT_FALSE(cert->IsSM2);
    EXPECT_EQ(cert->SHA1, sha1);
    EXPECT_TRUE(cert->IsCA);
    // Roots signed with SHA-1 are not roots to the X.509 reader.
    EXPECT_EQ(cert->IsRoot, cert->SignHash != "SHA1");
    EXPECT_EQ(DecodeCertPEM(testing::ReadFile(path)).size(), 1u);
    ++count;
  }
  // Keeps an empty or failed listing from passing with no roots checked.
  EXPECT_GT(count, 100);
}

}  // namespace
}  // namespace certutil
