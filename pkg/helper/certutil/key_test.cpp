/*
 * Tests key.h's key records, encoders and DER parser against the openssl command and a Python peer
 * script, each run in a temporary directory. ParsePrivateKeyi turns a KeyObject into a PrivateKey
 * record (type code, size, info text, canonical PEM, raw DER, hash, public key SHA-1).
 * PrivateKeyToBlock and PrivateKeyToPEM write plain or encrypted blocks, and ParsePrivateKey reads
 * DER back into a KeyObject. Many tests reuse the same generated RSA, P-256 and SM2 keys, so
 * identities can be compared across cases. The last test needs the built tool and skips itself
 * without it.
 */
#include "pkg/helper/certutil/key.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/test_util.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/test_util.h"

namespace certutil {
namespace {

using helper::testing::FromHex;
using helper::testing::ToHex;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The keygen form follows the arguments: a bit count (RSA) wins, then a named parameter such as a
// curve, else the bare type. A null key is only reported through EXPECT_NE and is still wrapped,
// so the returned KeyObject may hold no key.
KeyObject Generate(const char* type, const char* param = nullptr, size_t bits = 0) {
  EVP_PKEY* k = nullptr;
  if (bits) k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, bits);
  else if (param) k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  else k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  EXPECT_NE(k, nullptr) << type;
  return KeyObject(base::EvpPkeyPtr(k));
}

// Shared keys: generating RSA keys is slow.
const KeyObject& RSA2048() {
  // A function-local static is built on the first call and reused by every later one, so RSA key
  // generation runs once per test binary.
  static const KeyObject k = Generate("RSA", nullptr, 2048);
  return k;
}
const KeyObject& P256() {
  static const KeyObject k = Generate("EC", "P-256");
  return k;
}
const KeyObject& SM2() {
  static const KeyObject k = Generate("SM2");
  return k;
}

std::string PeerScript() {
  // Without TL_SOURCE_DIR the script is looked up relative to the current directory.
  const char* root = std::getenv("TL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/pkg/helper/certutil/testdata/key_peer.py";
}

// The peer decrypts each encrypted key PEM with the password and returns the
// DER inside each, or "error".
std::vector<std::string> PeerDecrypt(const TempDir& dir, const std::vector<std::string>& pems,
                                     const std::string& password) {
  // Each PEM goes into its own file, enc0.pem, enc1.pem and so on, whose names are passed in order
  // so the output lines match the inputs.
  std::string files;
  for (size_t i = 0; i < pems.size(); ++i) {
    std::string name = "enc" + std::to_string(i) + ".pem";
    WriteFile(dir.path() / name, pems[i]);
    files += " " + name;
  }
  // The password travels as hex so that zero bytes and other non-printable bytes survive the
  // command line.
  std::string out = testing::Run(dir, "python3 '" + PeerScript() + "' decrypt " + ToHex(password) + files);
  std::vector<std::string> ders;
  // One result per newline-terminated line: the literal "error" is kept as it is, anything else is
  // decoded from hex to DER. Text after the last newline is ignored.
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = out.substr(start, end - start);
    ders.push_back(line == "error" ? line : FromHex(line));
  }
  EXPECT_EQ(ders.size(), pems.size());
  // After a count mismatch has been reported, the vector is padded or cut to the input count, so
  // callers can still index it by input position; missing results read as empty strings.
  ders.resize(pems.size());
  return ders;
}

std::string SM2Scalar(const KeyObject& key) {
  BIGNUM* bn = nullptr;
  // OpenSSL allocates the BIGNUM, which the BignumPtr then owns; the hex string is a separate
  // OpenSSL allocation, released with OPENSSL_free after copying.
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_PRIV_KEY, &bn), 1);
  base::BignumPtr owned(bn);
  char* hex = BN_bn2hex(bn);
  std::string out(hex);
  OPENSSL_free(hex);
  return out;
}

// Type codes seen here: 1 RSA, 3 ECDSA, 4 SM2, 5 ML-DSA. An EC key on the SM2 curve counts as SM2,
// and an ML-DSA parameter set outside 44/65/87 gives size 0 but still encodes.
TEST(KeyRecordTest, KindsSizesAndForms) {
  struct Case {
    std::string name;
    KeyObject key;
    int type, len;
    std::string info, pem_type;
  } cases[] = {
      {"RSA-2048", RSA2048(), 1, 2048, "RSA:2048", "RSA PRIVATE KEY"},
      {"P-224", Generate("EC", "P-224"), 3, 224, "ECDSA:224", "EC PRIVATE KEY"},
      {"P-256", P256(), 3, 256, "ECDSA:256", "EC PRIVATE KEY"},
      {"P-384", Generate("EC", "P-384"), 3, 384, "ECDSA:384", "EC PRIVATE KEY"},
      {"P-521", Generate("EC", "P-521"), 3, 521, "ECDSA:521", "EC PRIVATE KEY"},
      {"SM2", SM2(), 4, 256, "SM2:256", "PRIVATE KEY"},
      {"EC key on the SM2 curve", Generate("EC", "SM2"), 4, 256, "SM2:256", "PRIVATE KEY"},
      {"ML-DSA-65", KeyObject(PQCPrivateKey{"seed", PQCPublicKey{"pub"}, "ML-DSA-65"}), 5, 65,
       "ML-DSA:65", "ML-DSA-65 PRIVATE KEY"},
      {"unknown parameter set", KeyObject(PQCPrivateKey{"seed", {}, "ML-DSA-99"}), 5, 0,
       "ML-DSA:0", "ML-DSA-99 PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = ParsePrivateKeyi(c.key);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->Type, c.type);
    EXPECT_EQ(rec->Len, c.len);
    EXPECT_EQ(rec->Info, c.info);
    EXPECT_EQ(rec->IsSM2, c.type == 4);
    EXPECT_EQ(rec->IsPQC, c.type == 5);
    // SM2 records carry their key in SM2Key and leave Key empty; every other kind does the
    // reverse.
    EXPECT_EQ(rec->SM2Key.empty(), c.type != 4);
    EXPECT_EQ(rec->Key.empty(), c.type == 4);

    auto block = pem::Decode(rec->PEM);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->block.type, c.pem_type);
    EXPECT_TRUE(block->block.headers.empty());
    EXPECT_EQ(block->block.bytes, rec->KeyRaw);
    // Decoding then re-encoding must give the same text, so the record's PEM has no headers and
    // uses the encoder's own line layout; Hash is taken over that text.
    EXPECT_EQ(pem::EncodeToMemory(block->block), rec->PEM);  // canonical layout
    EXPECT_EQ(rec->Hash, helper::HashString(rec->PEM));

    // The same key gives the same identity again.
    auto again = ParsePrivateKeyi(c.key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Hash, rec->Hash);
    // For ML-DSA the raw bytes are the private bytes as given, and PubKeySHA1 hashes the public
    // key DER directly; the DER re-parse below is skipped for this kind.
    if (c.type == 5) {
      EXPECT_EQ(rec->KeyRaw, "seed");
      EXPECT_EQ(rec->PubKeySHA1, helper::HashString(c.key.pqc()->PublicKey.der));
      continue;
    }
    // Re-parsing the record's own DER gives the same identity.
    auto reparsed = ParsePrivateKey(rec->KeyRaw);
    ASSERT_TRUE(reparsed) << reparsed.error().message();
    auto rec2 = ParsePrivateKeyi(*reparsed);
    ASSERT_TRUE(rec2);
    EXPECT_EQ(rec2->Hash, rec->Hash);
    EXPECT_EQ(rec2->PubKeySHA1, rec->PubKeySHA1);
  }
}

// The openssl command reads our unencrypted forms and writes the same bytes
// in its own traditional and PKCS#8 forms; its public key DER hashes to our
// PubKeySHA1.
TEST(KeyRecordTest, FormsAgreeWithOpenssl) {
  TempDir dir;
  struct Case {
    std::string name;
    KeyObject key;
    std::string traditional;  // openssl command writing the kind's own form, "" if none
  } cases[] = {
      {"RSA", RSA2048(), "openssl rsa -in key.pem -traditional"},
      {"P-256", P256(), "openssl ec -in key.pem"},
      {"P-521", Generate("EC", "P-521"), "openssl ec -in key.pem"},
      {"SM2", SM2(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = ParsePrivateKeyi(c.key);
    ASSERT_TRUE(rec) << rec.error().message();
    WriteFile(dir.path() / "key.pem", rec->PEM);
    if (!c.traditional.empty()) {
      // openssl rewriting our PEM in its traditional form must produce our exact bytes; SM2 has no
      // such form here.
      EXPECT_EQ(testing::Run(dir, c.traditional), rec->PEM);
    }
    if (c.name != "SM2") {
      // An empty password gives unencrypted PKCS#8, which must equal what openssl pkey writes; SM2
      // is left out of this check.
      auto pkcs8 = rec->EncodeToPKCS8PEM("");
      ASSERT_TRUE(pkcs8);
      EXPECT_EQ(testing::Run(dir, "openssl pkey -in key.pem"), *pkcs8);
    }
    std::string pub_der = testing::Run(dir, "openssl pkey -in key.pem -pubout -outform DER");
    // PubKeySHA1 is the SHA-1 of the SubjectPublicKeyInfo DER that openssl derives.
    EXPECT_EQ(rec->PubKeySHA1, helper::HashString(pub_der));

    auto pub_pem = rec->EncodePublicKey();
    ASSERT_TRUE(pub_pem) << pub_pem.error().message();
    auto pub = pem::Decode(*pub_pem);
    ASSERT_TRUE(pub);
    // RSA public keys are written as PKCS#1 RSAPublicKey; the other kinds carry
    // SubjectPublicKeyInfo bytes even under the "EC PUBLIC KEY" type.
    if (c.name == "RSA") {
      EXPECT_EQ(pub->block.type, "RSA PUBLIC KEY");
      EXPECT_EQ(pub->block.bytes, testing::Run(dir, "openssl rsa -in key.pem -RSAPublicKey_out -outform DER"));
    } else {
      EXPECT_EQ(pub->block.type, c.name == "SM2" ? "PUBLIC KEY" : "EC PUBLIC KEY");
      EXPECT_EQ(pub->block.bytes, pub_der);  // SubjectPublicKeyInfo, not SEC 1
    }
  }
}

// SM2 PKCS#8 is byte-equal to the form an independent writer builds from the
// private value, including values with leading zero octets.
TEST(KeyRecordTest, SM2FormMatchesIndependentWriter) {
  TempDir dir;
  // Hex private values: the generated key's own, one with a leading zero octet (so the fixed-width
  // encoding must pad it), and the value 1.
  std::vector<std::string> scalars = {
      SM2Scalar(SM2()),
      "00ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF012345",  // below 2^248
      "1",
  };
  std::string cmd = "python3 '" + PeerScript() + "' sm2pkcs8";
  for (const auto& scalar : scalars) cmd += " " + scalar;
  // The peer prints one PEM block per value, in the order given.
  std::vector<pem::Block> want = pem::DecodeAll(testing::Run(dir, cmd));
  ASSERT_EQ(want.size(), scalars.size());
  for (size_t i = 0; i < scalars.size(); ++i) {
    SCOPED_TRACE(scalars[i]);
    // The peer's DER is parsed into a key, which must re-encode to the peer's exact PEM and hash.
    auto key = ParsePrivateKey(want[i].bytes);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Kind(), KeyKind::kSM2);
    auto rec = ParsePrivateKeyi(*key);
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->PEM, pem::EncodeToMemory(want[i]));
    EXPECT_EQ(rec->Hash, helper::HashString(pem::EncodeToMemory(want[i])));
  }
  // The generated key itself, not only its re-parsed form.
  auto rec = ParsePrivateKeyi(SM2());
  ASSERT_TRUE(rec);
  // want[0] was built from this same key's private value, so the generated key must match it
  // directly.
  EXPECT_EQ(rec->PEM, pem::EncodeToMemory(want[0]));
}

// A password with pkcs8 false gives legacy PEM encryption (two headers) for RSA, ECDSA and ML-DSA.
// For SM2 it gives an "ENCRYPTED PRIVATE KEY" block without headers whatever the pkcs8 flag; the
// same flag with a password on RSA keeps the "PRIVATE KEY" type with legacy headers.
TEST(KeyEncodeTest, BlockShapes) {
  struct Case {
    std::string name;
    KeyObject key;
    std::string password;
    bool pkcs8;
    std::string type;
    bool legacy_headers;
  } cases[] = {
      {"RSA", RSA2048(), "", false, "RSA PRIVATE KEY", false},
      {"RSA PKCS#8", RSA2048(), "", true, "PRIVATE KEY", false},
      {"RSA encrypted", RSA2048(), "pw", false, "RSA PRIVATE KEY", true},
      {"RSA PKCS#8 encrypted", RSA2048(), "pw", true, "PRIVATE KEY", true},
      {"ECDSA", P256(), "", false, "EC PRIVATE KEY", false},
      {"ECDSA PKCS#8 encrypted", P256(), "pw", true, "PRIVATE KEY", true},
      {"SM2", SM2(), "", false, "PRIVATE KEY", false},
      {"SM2 PKCS#8", SM2(), "", true, "PRIVATE KEY", false},
      {"SM2 encrypted", SM2(), "pw", false, "ENCRYPTED PRIVATE KEY", false},
      {"SM2 PKCS#8 encrypted", SM2(), "pw", true, "ENCRYPTED PRIVATE KEY", false},
      {"ML-DSA", KeyObject(PQCPrivateKey{"k", {}, "ML-DSA-87"}), "", true, "ML-DSA-87 PRIVATE KEY",
       false},
      {"ML-DSA encrypted", KeyObject(PQCPrivateKey{"k", {}, "ML-DSA-87"}), "pw", false,
       "ML-DSA-87 PRIVATE KEY", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = PrivateKeyToBlock(c.key, c.password, c.pkcs8);
    ASSERT_TRUE(block) << block.error().message();
    EXPECT_EQ(block->type, c.type);
    if (c.legacy_headers) {
      ASSERT_EQ(block->headers.size(), 2u);
      EXPECT_EQ(block->headers["Proc-Type"], "4,ENCRYPTED");
      const std::string& dek = block->headers["DEK-Info"];
      // "AES-256-CBC," is 12 characters, followed by a 16-byte IV as 32 lowercase hex digits: 44
      // in all.
      ASSERT_EQ(dek.size(), std::string("AES-256-CBC,").size() + 32) << dek;
      EXPECT_EQ(dek.substr(0, 12), "AES-256-CBC,");
      EXPECT_EQ(dek.find_first_not_of("0123456789abcdef", 12), std::string::npos) << dek;
      // CBC output with padding always fills whole 16-byte AES blocks.
      EXPECT_EQ(block->bytes.size() % 16, 0u);
    } else {
      EXPECT_TRUE(block->headers.empty());
    }
    auto text = PrivateKeyToPEM(c.key, c.password, c.pkcs8);
    ASSERT_TRUE(text);
    // The headers must follow the BEGIN line directly, in the order Proc-Type then DEK-Info.
    EXPECT_TRUE(text->starts_with("-----BEGIN " + c.type + "-----\n"));
    if (c.legacy_headers) {
      EXPECT_NE(text->find("\nProc-Type: 4,ENCRYPTED\nDEK-Info: "), std::string::npos);
    }
  }
}

// The openssl command reads every encrypted form with its password, and
// refuses a wrong one.
TEST(KeyEncodeTest, OpensslReadsEncryptedForms) {
  TempDir dir;
  // A non-ASCII password, and a wrong one that differs from it only in that character, both passed
  // to openssl through files.
  const std::string password = "s3cret pässwort";
  WriteFile(dir.path() / "pw", password);
  WriteFile(dir.path() / "wrong", "s3cret passwort");
  struct Case {
    std::string name;
    KeyObject key;
    bool pkcs8;
  } cases[] = {
      {"RSA", RSA2048(), false},        {"RSA PKCS#8", RSA2048(), true},
      {"P-384", Generate("EC", "P-384"), false}, {"P-256 PKCS#8", P256(), true},
      {"SM2", SM2(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = ParsePrivateKeyi(c.key);
    ASSERT_TRUE(rec);
    auto text = PrivateKeyToPEM(c.key, password, c.pkcs8);
    ASSERT_TRUE(text) << text.error().message();
    WriteFile(dir.path() / "enc.pem", *text);
    std::string pub = testing::Run(dir, "openssl pkey -in enc.pem -passin file:pw -pubout -outform DER");
    EXPECT_EQ(helper::HashString(pub), rec->PubKeySHA1);
    // The decrypted key is the unencrypted form.
    if (!c.pkcs8 && c.name != "SM2") {
      std::string tool = c.name == "RSA" ? "openssl rsa -traditional" : "openssl ec";
      EXPECT_EQ(testing::Run(dir, tool + " -in enc.pem -passin file:pw"), rec->PEM);
    }
    // RunCommand is used here because a failing status is the expected result; stderr is
    // discarded.
    auto wrong = helper::testing::RunCommand("cd '" + dir.path().string() +
                                             "' && openssl pkey -in enc.pem -passin file:wrong "
                                             "-noout 2>/dev/null");
    EXPECT_NE(wrong.status, 0);
  }
}

// A stored key: the 32-byte master key, zero bytes included, encrypts every
// kind; an independent reader decrypts it with all 32 bytes (and not with the
// bytes before the first zero), and the identity survives re-encryption and
// re-parsing.
TEST(KeyEncodeTest, MasterKeyWithZeroBytes) {
  TempDir dir;
  std::string master = helper::GenerateRandomKey(32);
  // Zero bytes at positions 3, 7 and 31; the truncated password is the three bytes before the
  // first zero.
  master[3] = '\0';
  master[7] = '\0';
  master[31] = '\0';
  const std::string truncated = master.substr(0, 3);  // what a C-string reading would see
  std::vector<PrivateKey> recs;
  for (const auto& key : {RSA2048(), P256(), SM2(),
                          KeyObject(PQCPrivateKey{std::string("\x30\x34\x02\x01\x00", 5), {},
                                                  "ML-DSA-44"})}) {
    auto rec = ParsePrivateKeyi(key);
    ASSERT_TRUE(rec);
    recs.push_back(*rec);
  }
  std::vector<std::string> stored;  // two encryptions of each key
  for (const auto& rec : recs) {
    // Each key is encrypted twice so the two texts can be compared: each encryption draws a new
    // salt or IV.
    for (int i = 0; i < 2; ++i) {
      auto pem_text = rec.EncodeToPEM(master);
      ASSERT_TRUE(pem_text) << pem_text.error().message();
      stored.push_back(*pem_text);
    }
    EXPECT_NE(stored[stored.size() - 2], stored.back());  // new salt or IV each time
  }
  std::vector<std::string> ders = PeerDecrypt(dir, stored, master);
  std::vector<std::string> wrong = PeerDecrypt(dir, stored, truncated);
  for (size_t i = 0; i < stored.size(); ++i) {
    // stored holds two entries per record, so entry i belongs to record i / 2.
    const PrivateKey& rec = recs[i / 2];
    SCOPED_TRACE(rec.Info);
    ASSERT_TRUE(ders[i] == rec.KeyRaw) << "the decrypted key differs";
    // A password cut at the first zero byte must not open any of the keys.
    EXPECT_FALSE(wrong[i] == rec.KeyRaw) << "opened with the truncated password";
    if (rec.IsPQC) continue;
    auto key = ParsePrivateKey(ders[i]);
    ASSERT_TRUE(key) << key.error().message();
    auto back = ParsePrivateKeyi(*key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Hash, rec.Hash);
  }
}

TEST(KeyParseTest, Forms) {
  TempDir dir;
  testing::Run(dir, "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa8.pem"
           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out ec8.pem"
           " && openssl genpkey -algorithm ED25519 -out ed.pem"
           " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out k1.pem"
           " && openssl ecparam -name SM2 -genkey -noout -out sm2sec1.pem");
  // Every command below is rerun with -outform DER appended.
  auto der = [&](const std::string& cmd) { return testing::Run(dir, cmd + " -outform DER"); };
  std::string rsa1 = der("openssl rsa -in rsa8.pem -traditional");
  std::string ec1 = der("openssl ec -in ec8.pem");
  struct Case {
    std::string name;
    std::string der;
    KeyKind want;  // kNone: "unsupported private key format"
  } cases[] = {
      {"PKCS#1", rsa1, KeyKind::kRSA},
      {"SEC 1 P-384", ec1, KeyKind::kECDSA},
      {"PKCS#8 RSA", der("openssl pkey -in rsa8.pem"), KeyKind::kRSA},
      {"PKCS#8 P-384", der("openssl pkey -in ec8.pem"), KeyKind::kECDSA},
      {"PKCS#8 Ed25519", der("openssl pkey -in ed.pem"), KeyKind::kOther},
      {"PKCS#1 public key", der("openssl rsa -in rsa8.pem -RSAPublicKey_out"), KeyKind::kNone},
      {"SEC 1 on the SM2 curve", der("openssl ec -in sm2sec1.pem"), KeyKind::kNone},
      {"PKCS#8 secp256k1", der("openssl pkey -in k1.pem"), KeyKind::kNone},
      {"encrypted PKCS#8", der("openssl pkcs8 -topk8 -in ec8.pem -v2 aes256 -passout pass:x"), KeyKind::kNone},
      {"trailing byte", rsa1 + '\0', KeyKind::kNone},
      {"truncated", ec1.substr(0, ec1.size() - 1), KeyKind::kNone},
      {"empty", "", KeyKind::kNone},
  };
  // Cases marked kNone must all fail with the one message "unsupported private key format": public
  // keys, SEC 1 on the SM2 curve, secp256k1, encrypted PKCS#8, a trailing byte, truncation and
  // empty input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = ParsePrivateKey(c.der);
    if (c.want == KeyKind::kNone) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), "unsupported private key format");
    } else {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->Kind(), c.want);
    }
  }
}

TEST(KeyParseTest, UnsupportedKinds) {
  // An empty KeyObject and an Ed25519 key are refused by every writer. PrivateKeyToBlock runs
  // under English messages; the language is set back to "zh" before the assertions, the language
  // the Chinese message above is checked in.
  for (const auto& key : {KeyObject(), Generate("ED25519")}) {
    auto rec = ParsePrivateKeyi(key);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().message(), "不支持的秘钥类型");
    codes::SetLanguage("en");
    auto block = PrivateKeyToBlock(key, "pw", false);
    codes::SetLanguage("zh");
    ASSERT_FALSE(block);
    EXPECT_EQ(block.error().message(), "Unsupported key type");
    auto pub = PublickKeyToPEMBlock(key.evp());
    ASSERT_FALSE(pub);
    EXPECT_EQ(pub.error().message(), "unsupport public key format");
    EXPECT_EQ(GetPrivateKeyTypeAndStrength(key).type, 0);
    EXPECT_EQ(GetPrivateKeyTypeAndStrength(key).pub_sha1, "");
  }
  // An ML-DSA key with no public key still makes a record, but it has no public key to encode.
  auto rec = ParsePrivateKeyi(KeyObject(PQCPrivateKey{"k", {}, "ML-DSA-44"}));
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->EncodePublicKey());
}

TEST(KeyInfoTest, Texts) {
  struct Case {
    int code, size;
    std::string want;
  } cases[] = {
      {1, 2048, "RSA:2048"}, {2, 1024, "DSA:1024"}, {3, 521, "ECDSA:521"},
      {4, 256, "SM2:256"},   {5, 0, "ML-DSA:0"},    {0, 0, ":0"},
      {9, 7, ":7"},
  };
  // The text is the algorithm name for the code, ":" and the size; codes 0 and 9 have no name,
  // leaving ":0" and ":7".
  for (const auto& c : cases) EXPECT_EQ(GenPrivateKeyInfo(c.code, c.size), c.want);
}

// With the real tool: a key pair is made, data signed, and the signature
// verified by an independent ML-DSA implementation.
TEST(KeyToolEndToEndTest, RealTool) {
  // Skipped unless TL_BIN_DIR is set and the CLI binary exists there.
  const char* bin = std::getenv("TL_BIN_DIR");
  std::string tool = std::string(bin ? bin : "") + "/" + std::string(CliFileName());
  if (bin == nullptr || !std::filesystem::exists(tool))
    GTEST_SKIP() << "the lattisign tool is not built yet (looked for " << tool << ")";
  TempDir dir;
  auto old_cwd = std::filesystem::current_path();
  // The working directory is an empty temporary one, so the tool can only be found through
  // TL_RESOURCE_PATH; it is restored after the loop.
  std::filesystem::current_path(dir.path());  // no tool here: found through TL_RESOURCE_PATH
  ::setenv("TL_RESOURCE_PATH", bin, 1);

  for (int level : {44, 65, 87}) {
    SCOPED_TRACE(level);
    auto key = GeneratePQCKey("ML-DSA", level);
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Algo, "ML-DSA-" + std::to_string(level));
    // The message contains a zero byte and 0xff, so its length is given explicitly.
    const std::string message = std::string("\x00\x01tbs\xff", 6);
    auto sig = key->Sign(message);
    ASSERT_TRUE(sig) << sig.error().message();
    // The peer script verifies the signature against the public key DER and prints "ok" on
    // success.
    EXPECT_EQ(testing::Run(dir, "python3 '" + PeerScript() + "' mldsa-verify " + ToHex(key->PublicKey.der) +
                           " " + ToHex(message) + " " + ToHex(*sig)),
              "ok");

    auto rec = ParsePrivateKeyi(KeyObject(*key));
    ASSERT_TRUE(rec) << rec.error().message();
    EXPECT_EQ(rec->Info, "ML-DSA:" + std::to_string(level));
    EXPECT_TRUE(rec->PEM.starts_with("-----BEGIN " + key->Algo + " PRIVATE KEY-----\n"));
    EXPECT_EQ(rec->PubKeySHA1, helper::HashString(key->PublicKey.der));

    // A key read back from storage (no public key) still signs.
    PQCPrivateKey stored{key->PrivateKey, {}, key->Algo};
    // A key rebuilt from its private bytes alone, as storage keeps it, must give the same
    // signature, since signing is deterministic.
    auto sig2 = stored.Sign(message);
    ASSERT_TRUE(sig2) << sig2.error().message();
    EXPECT_EQ(*sig2, *sig);  // deterministic signing
  }
  std::filesystem::current_path(old_cwd);
}

}  // namespace
}  // namespace certutil
