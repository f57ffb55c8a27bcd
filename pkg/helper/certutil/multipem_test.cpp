/*
 * Feeds ParseMutiCertPEM mixed PEM texts built from generated chains and openssl commands. The
 * first test checks the size of each result list and what reaches standard output; the second
 * checks the order, the identity and the text of what is kept. Standard output is captured around
 * each call, so the messages written on failure are checked as well as the lists.
 */
#include "pkg/helper/certutil/multipem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/store_test_util.h"

namespace certutil {
namespace {

using testing::Chain;
using testing::MakeChain;
using testing::ReadFile;
using testing::TempDir;

// Turns each "\n" into "\r\n", so a case can check that CRLF input reads like LF input.
std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

TEST(ParseMutiCertPEM, SortsBlocks) {
  TempDir dir, dir2;
  Chain c = MakeChain(dir, "rsa");
  Chain other = MakeChain(dir2, "ec");
  // -traditional gives an "RSA PRIVATE KEY" block. With -aes256 that block is encrypted and
  // carries headers, while pkcs8 -topk8 gives an "ENCRYPTED PRIVATE KEY" block; these are the two
  // encrypted paths.
  const std::string rsa_key = testing::Run(dir, "openssl rsa -traditional -in leaf.key");
  const std::string rsa_legacy =
      testing::Run(dir, "openssl rsa -traditional -aes256 -passout pass:pw -in leaf.key");
  const std::string pkcs8_enc =
      testing::Run(dir, "openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pw -in leaf.key");
  // Reads as a key, but ParsePrivateKeyi does not keep its kind, so the case expects it in
  // Keys.Len only.
  const std::string ed25519 = testing::Run(dir, "openssl genpkey -algorithm ed25519");
  // A CSR and a public key are types the sorter does not handle, which gives the case "CSR and
  // public key" its two unknown blocks.
  const std::string csr = ReadFile(dir.path() / "leaf.csr");
  const std::string pubkey = testing::Run(dir, "openssl pkey -in leaf.key -pubout");
  auto leaf_der = pem::Decode(c.leaf_pem)->block.bytes;
  // The certificate is cut short by 10 bytes but written as well-formed PEM, so only
  // ParseCertificate fails. Its text equals what the failure path prints, because both come from
  // pem::EncodeToMemory.
  const std::string damaged =
      pem::EncodeToMemory({"CERTIFICATE", {}, leaf_der.substr(0, leaf_der.size() - 10)});
  // Well-formed PEM of a key type whose bytes no reader accepts, so it lands in Keys.Failed.
  const std::string junk_key = pem::EncodeToMemory({"PRIVATE KEY", {}, "not a key at all"});

  struct Case {
    const char* name;
    std::string text;
    int certs_len, certs_ok, certs_failed;
    int keys_len, keys_ok, keys_failed, keys_encrypted;
    int unknown;
    std::vector<std::string> stdout_has;
  } cases[] = {
      {"leaf, key, two chain certificates", c.leaf_pem + rsa_key + c.ca_pem + other.ca_pem,
       3, 3, 0, 1, 1, 0, 0, 0, {}},
      {"key first, text around blocks", "intro\n" + rsa_key + other.ca_pem + "between\n" +
       c.leaf_pem + c.ca_pem + "outro", 3, 3, 0, 1, 1, 0, 0, 0, {}},
      {"legacy encrypted key", rsa_legacy, 0, 0, 0, 1, 0, 0, 1, 0, {}},
      {"encrypted PKCS#8", pkcs8_enc, 0, 0, 0, 1, 0, 0, 1, 0, {}},
      {"CSR and public key", Crlf(csr) + pubkey, 0, 0, 0, 0, 0, 0, 0, 2, {}},
      {"damaged certificate", damaged + c.leaf_pem, 2, 1, 1, 0, 0, 0, 0, 0,
       {"PEM Decode Failed: ", damaged}},
      {"Ed25519 key", ed25519, 0, 0, 0, 1, 0, 0, 0, 0, {}},
      {"unreadable key", junk_key, 0, 0, 0, 1, 0, 1, 0, 0, {"Key Decode Failed: \n"}},
      {"same key twice", rsa_key + c.leaf_key_pem, 0, 0, 0, 2, 2, 0, 0, 0, {}},
      {"no blocks", "no PEM here", 0, 0, 0, 0, 0, 0, 0, 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::testing::internal::CaptureStdout();
    MutiPEMParseResult r = ParseMutiCertPEM(tc.text);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.Certs.Len, tc.certs_len);
    EXPECT_EQ(r.Certs.Success.size(), static_cast<size_t>(tc.certs_ok));
    EXPECT_EQ(r.Certs.Failed.size(), static_cast<size_t>(tc.certs_failed));
    EXPECT_EQ(r.Keys.Len, tc.keys_len);
    EXPECT_EQ(r.Keys.Success.size(), static_cast<size_t>(tc.keys_ok));
    EXPECT_EQ(r.Keys.Failed.size(), static_cast<size_t>(tc.keys_failed));
    EXPECT_EQ(r.Keys.Encrypted.size(), static_cast<size_t>(tc.keys_encrypted));
    EXPECT_EQ(r.Unknown.size(), static_cast<size_t>(tc.unknown));
    for (const std::string& want : tc.stdout_has) {
      EXPECT_NE(out.find(want), std::string::npos) << out;
    }
    // A case that lists no expected output requires that nothing at all is written.
    if (tc.stdout_has.empty()) {
      EXPECT_EQ(out, "");
    }
    // Key material never reaches standard output.
    EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos) << out;
  }
}

// Order, identity and layout of what is kept.
TEST(ParseMutiCertPEM, KeepsOrderAndCanonicalText) {
  // In the text, the CA comes before the leaf, the key appears twice and the CSR has CRLF line
  // ends. This checks text order, a repeated key and re-encoding in one input.
  TempDir dir;
  Chain c = MakeChain(dir, "sm2");
  const std::string csr = ReadFile(dir.path() / "leaf.csr");
  MutiPEMParseResult r =
      ParseMutiCertPEM(Crlf(c.ca_pem) + c.leaf_key_pem + c.leaf_pem + Crlf(csr) + c.leaf_key_pem);
  ASSERT_EQ(r.Certs.Success.size(), 2u);
  EXPECT_EQ(r.Certs.Success[0].Subject.CommonName, "Test CA");
  EXPECT_EQ(r.Certs.Success[1].Subject.CommonName, "leaf.example");
  ASSERT_EQ(r.Keys.Success.size(), 2u);
  EXPECT_TRUE(r.Keys.Success[0].IsSM2);
  // The same key read twice gives equal Hash values, and nothing removes the duplicate.
  EXPECT_EQ(r.Keys.Success[0].Hash, r.Keys.Success[1].Hash);
  EXPECT_EQ(r.Keys.Success[0].PubKeySHA1, r.Certs.Success[1].PubKeySHA1);
  ASSERT_EQ(r.Unknown.size(), 1u);
  // The expected value is the file text itself, so this relies on openssl writing the CSR in the
  // layout Encode writes.
  EXPECT_EQ(r.Unknown[0], csr);  // CRLF input, canonical "\n" output
}

}  // namespace
}  // namespace certutil
