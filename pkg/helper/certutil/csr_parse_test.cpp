/*
 * Tests the two request readers on requests made by the openssl command and by
 * CsrRequest::CreateX509. For each request, openssl recomputes the digests and the key pin in a
 * scratch directory, and the test compares them with the reader's fields. The JSON test fixes the
 * key order that to_json writes. The refusal test feeds the same broken inputs to both readers and
 * requires both to fail with one and the same message.
 */
#include "pkg/helper/certutil/csr_parse.h"

#include <gtest/gtest.h>

#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/test_util.h"

namespace certutil {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Runs a shell command in dir (testing::Run; gtest's Test::Run hides the name).
std::string Sh(const TempDir& dir, const std::string& command) { return testing::Run(dir, command); }

// Requests made by the openssl command, read by both readers; hashes and the
// key pin are checked against openssl's own digests.
TEST(ParseCertificateRequestTest, OpensslRequests) {
  // One directory and these four keys serve every case below; each case overwrites req.der in that
  // directory.
  TempDir dir;
  Sh(dir,
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem && "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.pem && "
      "openssl genpkey -algorithm ED25519 -out ed.pem && "
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:SM2 -out sm2.pem");
  // sans is what ParseCertificateRequest returns, filled from the common name when no DNS name is
  // listed. sm2_reader_sans holds the SM2 reader's DNS names alone, so it is empty wherever only a
  // common name exists. In the SM2 row the X.509 reader refuses the curve and the fallback result
  // has is_sm2 true and empty sans.
  struct Case {
    std::string name, args;
    std::string pub_algo;
    int pub_len;
    std::string sign_algo, sign_hash, sans, sm2_reader_sans;
    bool is_sm2, must_staple;
  } cases[] = {
      {"RSA, common name only", "-key rsa.pem -sha256 -subj /CN=example.com", "RSA", 2048, "RSA", "SHA256",
       "example.com", "", false, false},
      {"RSA, two DNS names", "-key rsa.pem -sha1 -subj /CN=example.com -addext subjectAltName=DNS:a.example,DNS:b.example",
       "RSA", 2048, "RSA", "SHA1", "a.example,b.example", "a.example,b.example", false, false},
      {"RSA-PSS", "-key rsa.pem -sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest -subj /CN=x.example",
       "RSA", 2048, "RSA", "SHA384", "x.example", "", false, false},
      {"ECDSA P-384, must-staple", "-key p384.pem -sha512 -subj /CN=e.example -addext tlsfeature=status_request",
       "ECDSA", 384, "ECDSA", "SHA512", "e.example", "", false, true},
      {"Ed25519", "-key ed.pem -subj /CN=ed.example", "Ed25519", 0, "Unknown", "Unknown", "ed.example", "", false,
       false},
      {"SM2 with SM3", "-key sm2.pem -sm3 -sigopt distid:1234567812345678 -subj /CN=sm2.example", "SM2", 256, "SM2",
       "SM3", "", "", true, false},
      {"empty common name", "-key rsa.pem -subj /O=Org", "RSA", 2048, "RSA", "SHA256", "", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sh(dir, "openssl req -new " + c.args + " -outform DER -out req.der");
    std::string der = ReadFile(dir.path() / "req.der");
    // dgst -r prints the hex digest, a space and the file name. cut keeps the 40 hex digits and tr
    // upper-cases them. The captured output keeps its trailing newline, which is why the
    // expectations below append "\n".
    std::string sha1 = Sh(dir, "openssl dgst -sha1 -r req.der | cut -c1-40 | tr a-f A-F");
    std::string sha256 = Sh(dir, "openssl dgst -sha256 -r req.der | cut -c1-64 | tr a-f A-F");
    // Extracts the public key, re-encodes it as a DER SubjectPublicKeyInfo and hashes that. base64
    // ends its output with a newline, matched at the pin check.
    std::string pin = Sh(dir,
                          "openssl req -inform DER -in req.der -noout -pubkey | openssl pkey -pubin -outform DER | "
                          "openssl dgst -sha256 -binary | base64");
    auto req = ParseCertificateRequest(der);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->PubAlgo, c.pub_algo);
    EXPECT_EQ(req->PubLen, c.pub_len);
    EXPECT_EQ(req->SignAlgo, c.sign_algo);
    EXPECT_EQ(req->SignHash, c.sign_hash);
    EXPECT_EQ(req->SANs, c.sans);
    EXPECT_EQ(req->IsSM2, c.is_sm2);
    EXPECT_EQ(req->OCSPMustStaple, c.must_staple);
    EXPECT_EQ(req->SHA1 + "\n", sha1);
    EXPECT_EQ(req->SHA256 + "\n", sha256);
    EXPECT_EQ(req->PubSHA256PIN + "\n", pin);
    EXPECT_EQ(req->RawBytes, der);
    // Exactly one of Raw and SM2Raw is set: the one belonging to the reader that produced the
    // result.
    EXPECT_EQ(req->Raw == nullptr, c.is_sm2);
    EXPECT_EQ(req->SM2Raw == nullptr, !c.is_sm2);

    if (c.pub_algo == "Ed25519") continue;  // a key the SM2 reader does not know
    auto sm2 = ParseSM2CertificateRequest(der);
    ASSERT_TRUE(sm2) << sm2.error().message();
    EXPECT_TRUE(sm2->IsSM2);
    EXPECT_EQ(sm2->SANs, c.sm2_reader_sans);
    // The SM2 reader names every elliptic-curve key "SM2", so the P-384 row reads as SM2 here
    // while RSA keeps its own name.
    EXPECT_EQ(sm2->PubAlgo, c.pub_algo == "ECDSA" ? "SM2" : c.pub_algo);
    EXPECT_EQ(sm2->Subject, req->Subject);
  }
}

// The common name is punycode. Subject carries it decoded to Unicode, while SANs, filled from that
// common name, keeps the ASCII form. The expected key list has no entry for RawBytes, Raw or
// SM2Raw.
TEST(ParseCertificateRequestTest, SubjectAndJSON) {
  TempDir dir;
  Sh(dir,
      "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
      "-subj '/C=CN/ST=ZJ/L=HZ/O=Org/OU=Unit/CN=xn--fsqu00a.example/emailAddress=a@b.example' "
      "-outform DER -out req.der");
  auto req = ParseCertificateRequest(ReadFile(dir.path() / "req.der"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->Subject.CommonName, "例子.example");
  EXPECT_EQ(req->Subject.Email, "a@b.example");
  EXPECT_EQ(req->SANs, "xn--fsqu00a.example");  // the common name as it stands
  nlohmann::ordered_json j = *req;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"subject", "sans", "sha1", "sha256", "pub_sha256_pin", "pub_algo", "pub_len",
                                            "sign_algo", "sign_hash", "ocsp_must_staple", "is_sm2"}));
  EXPECT_EQ(j["subject"]["organizational_unit"], "Unit");
}

// Two ECDSA signatures from one key differ, so the DER and both of its hashes differ. The pin
// hashes only the public key, so it stays equal.
TEST(ParseCertificateRequestTest, SignedTwiceDiffers) {
  CsrRequest r;
  r.CommonName = "a.example";
  auto key = CreatePrivateKey(AlgoECDSA, 256);
  ASSERT_TRUE(key);
  auto one = r.CreateX509(*key);
  auto two = r.CreateX509(*key);
  ASSERT_TRUE(one && two);
  auto p1 = ParseCertificateRequest(one->DER);
  auto p2 = ParseCertificateRequest(two->DER);
  ASSERT_TRUE(p1 && p2);
  EXPECT_NE(p1->SHA1, p2->SHA1);
  EXPECT_NE(p1->SHA256, p2->SHA256);
  EXPECT_EQ(p1->PubSHA256PIN, p2->PubSHA256PIN);
}

// Each input must be refused by both readers with the same error text. The trailing-byte and
// cut-short inputs start from a valid request, so they exercise only the length rules.
TEST(ParseCertificateRequestTest, Refusals) {
  CsrRequest r;
  r.CommonName = "a.example";
  auto made = r.CreateX509(*CreatePrivateKey(AlgoECDSA, 256));
  ASSERT_TRUE(made);
  std::string good = made->DER;
  struct Case {
    std::string name, der;
  } cases[] = {
      {"random bytes", std::string("\x8f\x13\xa7\x00\x42\x99\x10", 7)},
      {"empty", ""},
      {"trailing byte", good + std::string(1, '\0')},
      {"cut short", good.substr(0, good.size() - 3)},
      {"a certificate-like sequence", std::string("\x30\x03\x02\x01\x00", 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = ParseCertificateRequest(c.der);
    ASSERT_FALSE(req);
    auto sm2 = ParseSM2CertificateRequest(c.der);
    ASSERT_FALSE(sm2);
    EXPECT_EQ(req.error().message(), sm2.error().message());
  }
}

}  // namespace
}  // namespace certutil
