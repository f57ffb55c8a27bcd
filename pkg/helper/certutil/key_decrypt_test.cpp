#include "pkg/helper/certutil/key_decrypt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/provider.h"
#include "pkg/helper/certutil/store_test_util.h"

namespace certutil {
namespace {

using testing::Chain;
using testing::MakeChain;
using testing::ReadFile;
using testing::TempDir;

std::string PubSHA1(const KeyObject& key) { return GetPrivateKeyTypeAndStrength(key).pub_sha1; }

// A master key with zero bytes in it, as the keystore's may be.
const std::string kMasterKey("\x00\x01\x02secret\x00\xff\xfe" "0123456789abcdefghijkl", 32);

// Keys encrypted by the openssl command in the legacy PEM form decrypt with
// the right password into the original key and fail with a wrong one.
TEST(DecryptPrivateKey, OpensslLegacyPEM) {
  ASSERT_TRUE(LoadProviders().has_value());
  TempDir rsa_dir, ec_dir;
  Chain rsa = MakeChain(rsa_dir, "rsa");
  Chain ec = MakeChain(ec_dir, "ec");
  struct Case {
    const Chain* chain;
    const TempDir* dir;
    const char* tool;    // openssl sub-command
    const char* cipher;  // its cipher option
    const char* type;    // PEM type written
    const char* dek;     // DEK-Info cipher name
  } cases[] = {
      {&rsa, &rsa_dir, "rsa -traditional", "-aes256", "RSA PRIVATE KEY", "AES-256-CBC"},
      {&rsa, &rsa_dir, "rsa -traditional", "-des3", "RSA PRIVATE KEY", "DES-EDE3-CBC"},
      {&rsa, &rsa_dir, "rsa -traditional -provider legacy -provider default", "-des",
       "RSA PRIVATE KEY", "DES-CBC"},
      {&ec, &ec_dir, "ec", "-aes128", "EC PRIVATE KEY", "AES-128-CBC"},
      {&ec, &ec_dir, "ec", "-aes192", "EC PRIVATE KEY", "AES-192-CBC"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.dek);
    std::string pem = testing::Run(*tc.dir, std::string("openssl ") + tc.tool + " " + tc.cipher +
                                                " -in leaf.key -passout pass:s3cret");
    // A certificate block first: skipped.
    std::string text = tc.chain->ca_pem + pem;
    auto block = DecryptPrivateKeyPEMToBlock(text, "s3cret");
    ASSERT_TRUE(block.has_value()) << block.error().message();
    EXPECT_EQ(block->type, tc.type);
    EXPECT_TRUE(block->headers.empty());
    EXPECT_NE(pem.find(tc.dek), std::string::npos);
    auto key = DecryptPrivateKey(text, "s3cret");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(PubSHA1(*key), PubSHA1(tc.chain->leaf_key));
    auto again = DecryptPrivateKeyPEM(text, "s3cret");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(DecryptPrivateKey(*again, "").has_value(), true);

    EXPECT_FALSE(DecryptPrivateKey(text, "wrong").has_value());
  }
}

// What the keystore stores (our encoders, the master key as password) reads
// back; blocks that need no decryption come back as they are.
TEST(DecryptPrivateKey, StoredKeys) {
  TempDir rsa_dir, ec_dir;
  Chain rsa = MakeChain(rsa_dir, "rsa");
  Chain ec = MakeChain(ec_dir, "ec");
  for (const KeyObject* key : {&rsa.leaf_key, &ec.leaf_key}) {
    auto stored = PrivateKeyToPEM(*key, kMasterKey, false);
    ASSERT_TRUE(stored.has_value());
    auto got = DecryptPrivateKey(*stored, kMasterKey);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(PubSHA1(*got), PubSHA1(*key));
    auto plain = DecryptPrivateKeyPEM(*stored, kMasterKey);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, *PrivateKeyToPEM(*key, {}, false));
  }

  // ML-DSA: the block's bytes and the type's first word, no public key.
  const std::string raw("\x30\x03\x02\x01\x00", 5);
  KeyObject mldsa(PQCPrivateKey{raw, {}, "ML-DSA-87"});
  auto stored = PrivateKeyToPEM(mldsa, kMasterKey, false);
  ASSERT_TRUE(stored.has_value());
  EXPECT_NE(stored->find("BEGIN ML-DSA-87 PRIVATE KEY"), std::string::npos);
  auto got = DecryptPrivateKey(*stored, kMasterKey);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_NE(got->pqc(), nullptr);
  EXPECT_EQ(got->pqc()->Algo, "ML-DSA-87");
  EXPECT_EQ(got->pqc()->PrivateKey, raw);
  EXPECT_TRUE(got->pqc()->PublicKey.der.empty());
}

TEST(DecryptPrivateKey, Failures) {
  TempDir dir;
  Chain sm2 = MakeChain(dir, "sm2");
  auto encrypted_sm2 = PrivateKeyToPEM(sm2.leaf_key, "pw", false);
  ASSERT_TRUE(encrypted_sm2.has_value());
  ASSERT_NE(encrypted_sm2->find("ENCRYPTED PRIVATE KEY"), std::string::npos);

  // Returned still encrypted by the block reader, then refused.
  auto block = DecryptPrivateKeyPEMToBlock(*encrypted_sm2, "pw");
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "ENCRYPTED PRIVATE KEY");
  EXPECT_FALSE(DecryptPrivateKey(*encrypted_sm2, "pw").has_value());

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"certificate only", sm2.ca_pem},
      {"no PEM at all", "just text"},
      {"empty", ""},
  };
  for (const Case& tc : cases) {
    auto got = DecryptPrivateKey(tc.text, "pw");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_TRUE(base::Is(got.error(), ErrNoAvailablePrivateKey)) << tc.name;
    EXPECT_EQ(got.error().message(), "no avaible private key");
  }

  pem::Block bad{"RSA PRIVATE KEY", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", ""}}, "0123456789abcdef"};
  for (const char* dek : {"AES-256-CBC", "AES-256-CBC,zz", "AES-256-CBC,0011", "RC4,00", ""}) {
    bad.headers["DEK-Info"] = dek;
    EXPECT_FALSE(DecryptPEMBlock(bad, "pw").has_value()) << dek;
  }
  bad.headers["DEK-Info"] = "AES-128-CBC,00112233445566778899AABBCCDDEEFF";
  bad.bytes = "short";
  EXPECT_FALSE(DecryptPEMBlock(bad, "pw").has_value());
}

// Encrypted SM2 PKCS#8 from the openssl command and from our encoder, as PEM
// text or DER.
// Iteration counts are read from PBES1, PKCS#12 PBE and PBES2/PBKDF2
// parameters, the cost from PBES2/scrypt ones; up to the limit they pass,
// beyond it they are refused.
TEST(KDFIterations, LimitOfEachScheme) {
  ASSERT_TRUE(LoadProviders().has_value());
  unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  using Algor = base::OsslPtr<X509_ALGOR, X509_ALGOR_free>;
  auto pbes2 = [&](int iterations) {
    return Algor(PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, salt, sizeof salt, nullptr, NID_hmacWithSHA256));
  };
  auto pbes1 = [&](int nid, int iterations) { return Algor(PKCS5_pbe_set(nid, iterations, salt, sizeof salt)); };
  auto scrypt = [&](uint64_t n, uint64_t r, uint64_t p) {
    return Algor(PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), salt, sizeof salt, nullptr, n, r, p));
  };
  const int limit = static_cast<int>(kMaxKDFIterations);
  struct Case {
    const char* name;
    Algor alg;
    bool ok;
  } cases[] = {
      {"PBES2 2048", pbes2(2048), true},
      {"PBES2 at the limit", pbes2(limit), true},
      {"PBES2 above", pbes2(limit + 1), false},
      {"PBES1 at the limit", pbes1(NID_pbeWithSHA1AndDES_CBC, limit), true},
      {"PBES1 above", pbes1(NID_pbeWithSHA1AndDES_CBC, limit + 1), false},
      {"PKCS#12 PBE above", pbes1(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2147483647), false},
      {"scrypt as OpenSSL writes it", scrypt(16384, 8, 1), true},
      {"scrypt at the limit", scrypt(1 << 15, 1, 128), true},
      {"scrypt with a large p", scrypt(1 << 15, 1, 1 << 17), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.alg);
    auto st = CheckPBEIterations(c.alg.get());
    EXPECT_EQ(st.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(st.error(), ErrKDFIterations)) << st.error().message();
    }
  }
  // Counts beyond 32 bits, and no count at all (the MAC default of 1).
  base::OsslPtr<ASN1_INTEGER, ASN1_INTEGER_free> huge(ASN1_INTEGER_new());
  ASSERT_EQ(ASN1_INTEGER_set_int64(huge.get(), 300000000000000), 1);
  EXPECT_FALSE(CheckIterationCount(huge.get()).has_value());
  EXPECT_TRUE(CheckIterationCount(nullptr).has_value());

  // A key the openssl command encrypts with scrypt (its defaults) still opens.
  TempDir dir;
  Chain ec = MakeChain(dir, "ec");
  testing::Run(dir, "openssl pkcs8 -topk8 -scrypt -in leaf.key -outform DER -out scrypt.der -passout pass:s3cret");
  auto key = DecryptPKCS8PrivateKey(ReadFile(dir.path() / "scrypt.der"), "s3cret");
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(PubSHA1(*key), PubSHA1(ec.leaf_key));
}

TEST(DecryptGMPrivateKeyPEM, PemAndDer) {
  TempDir dir;
  Chain sm2 = MakeChain(dir, "sm2");
  const std::string cmd = "openssl pkcs8 -topk8 -in leaf.key -v2 aes-256-cbc -v2prf hmacWithSHA1 "
                          "-passout pass:s3cret";
  std::string peer_pem = testing::Run(dir, cmd);
  testing::Run(dir, cmd + " -outform DER -out enc.der");
  std::string peer_der = ReadFile(dir.path() / "enc.der");
  auto ours = PrivateKeyToPEM(sm2.leaf_key, kMasterKey, false);
  ASSERT_TRUE(ours.has_value());
  struct Case {
    const char* name;
    std::string input;
    std::string password;
  } cases[] = {
      {"openssl PEM", peer_pem, "s3cret"},
      {"openssl DER", peer_der, "s3cret"},
      {"stored key", *ours, kMasterKey},
  };
  for (const Case& tc : cases) {
    auto got = DecryptGMPrivateKeyPEM(tc.input, tc.password);
    ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message();
    EXPECT_EQ(got->Kind(), KeyKind::kSM2);
    EXPECT_EQ(PubSHA1(*got), PubSHA1(sm2.leaf_key)) << tc.name;

    auto wrong = DecryptGMPrivateKeyPEM(tc.input, "wrong");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(base::Is(wrong.error(), ErrDecryptionPassword)) << tc.name;
  }

  // A key of another kind, text that looks like PEM without a block, a
  // 9-byte input taken as DER.
  Chain ec = MakeChain(dir, "ec");
  std::string ec_enc = testing::Run(dir, cmd);
  auto other = DecryptGMPrivateKeyPEM(ec_enc, "s3cret");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "not an SM2 private key");
  auto no_block = DecryptGMPrivateKeyPEM("-----BEGIN nothing here", "pw");
  ASSERT_FALSE(no_block.has_value());
  EXPECT_TRUE(base::Is(no_block.error(), ErrNoAvailablePrivateKey));
  auto short_input = DecryptGMPrivateKeyPEM("-----BEGI", "pw");
  ASSERT_FALSE(short_input.has_value());
  EXPECT_FALSE(base::Is(short_input.error(), ErrNoAvailablePrivateKey));
}

}  // namespace
}  // namespace certutil
