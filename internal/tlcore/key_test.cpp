#include "internal/tlcore/key.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/tlcore/config.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "internal/tlcore/model.h"
#include "internal/tlcore/key_view.h"
#include "model/model.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/pqc.h"

namespace tlcore {
namespace {

using testing::KeysTest;

TEST_F(KeysTest, CreatedKeysAreStoredEncryptedWithKindInfoAndFingerprint) {
  struct Case {
    int algo, size;
    std::string kind, info, peer_kind;
    int peer_size;
  };
  const std::vector<Case> cases = {
      {0, 0, kKeyTypeRSA, "RSA:2048", "RSA", 2048},
      {1, 1024, kKeyTypeRSA, "RSA:1024", "RSA", 1024},
      {1, 3072, kKeyTypeRSA, "RSA:3072", "RSA", 3072},
      {3, 224, kKeyTypeECC, "ECDSA:224", "ECDSA", 224},
      {3, 256, kKeyTypeECC, "ECDSA:256", "ECDSA", 256},
      {3, 384, kKeyTypeECC, "ECDSA:384", "ECDSA", 384},
      {3, 521, kKeyTypeECC, "ECDSA:521", "ECDSA", 521},
      {4, 0, kKeyTypeSM2, "SM2:256", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    auto key = CreatePrivateKey(c.algo, c.size);
    ASSERT_TRUE(key) << key.error().message();
    auto id = SavePrivateKey(*key, "tag " + c.info);
    ASSERT_TRUE(id) << id.error().message();
    model::Key row = Row(*id);
    EXPECT_EQ(row.ext_type, c.kind);
    EXPECT_EQ(row.ext_info, c.info);
    EXPECT_EQ(row.info, c.info);
    EXPECT_EQ(row.key_type, "tl_cert_private_key");
    EXPECT_EQ(row.tags, "tag " + c.info);
    EXPECT_EQ(row.status, 1);
    EXPECT_EQ(row.key_hash, key->Hash);
    EXPECT_EQ(row.salt, "");
    EXPECT_EQ(row.private_key.find(key->PEM), std::string::npos) << "stored in the clear";
    if (c.peer_kind.empty()) {
      EXPECT_NE(row.private_key.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
      continue;
    }
    EXPECT_NE(row.private_key.find("DEK-Info: AES-256-CBC,"), std::string::npos);
    // The peer opens the stored text with the master key and finds the key
    // whose unencrypted PEM is the fingerprint.
    auto peer = Peer({"unseal", Hex(TLMasterKey()), WriteFile("stored.pem", row.private_key)});
    EXPECT_EQ(peer["kind"], c.peer_kind);
    EXPECT_EQ(peer["size"], c.peer_size);
    EXPECT_EQ(peer["sha1"], row.key_hash);
  }
  // The catalogue's text for the id, rendered once.
  EXPECT_EQ(LastLog(), "保存来自创建私钥(SM2:256)");
}

TEST_F(KeysTest, GenerationRefusesSizesAndAlgorithmsOutsideTheTables) {
  struct Case {
    int algo, size;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{3, 0, "wrong key length"},
                                         {1, 1000, "wrong key length"},
                                         {3, 512, "wrong key length"},
                                         {2, 1024, codes::Code(1117).String()},
                                         {5, 65, codes::Code(1117).String()}}) {
    auto key = CreatePrivateKey(c.algo, c.size);
    ASSERT_FALSE(key) << c.algo << "/" << c.size;
    EXPECT_EQ(key.error().message(), c.error);
  }
}

TEST_F(KeysTest, NothingIsStoredWithoutTheMasterKey) {
  auto key = CreatePrivateKey(1, 1024);
  ASSERT_TRUE(key);
  DropSecrets();
  EXPECT_TRUE(base::Is(SavePrivateKey(*key, "").error(), ErrNoMasterKey));
  EXPECT_TRUE(base::Is(savePrivateKey(*key, false).error(), ErrNoMasterKey));
  EXPECT_EQ(CountKeys(), 0);
}

TEST_F(KeysTest, SavingAStoredKeyAddsNoRowAndTakesItOutOfTheTrash) {
  auto key = CreatePrivateKey(3, 256);
  ASSERT_TRUE(key);
  const int64_t logs = CountLogs();
  auto first = savePrivateKey(*key, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->existed);
  auto again = savePrivateKey(*key, false);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->existed);
  EXPECT_EQ(again->id, first->id);

  ASSERT_TRUE(model::SetKeyStatus(first->id, 2));
  auto restored = savePrivateKey(*key, false);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->existed);
  EXPECT_EQ(restored->id, first->id);
  EXPECT_EQ(Row(first->id).status, 1);
  EXPECT_EQ(CountKeys(), 1);
  EXPECT_EQ(CountLogs(), logs) << "certificate keys are saved without a log line";
}

TEST_F(KeysTest, StoredKeyPEMsAreReadByOpenssl) {
  EXPECT_TRUE(GetKeyPEM(0).has_value());
  EXPECT_EQ(GetKeyPEM(0)->pkcs1 + GetKeyPEM(0)->pkcs8 + GetKeyPEM(0)->pub, "");

  struct Case {
    int algo, size;
    std::string pkcs1_type, pub_type, openssl_text;
  };
  for (const Case& c : std::vector<Case>{
           {1, 2048, "RSA PRIVATE KEY", "RSA PUBLIC KEY", "Private-Key: (2048 bit"},
           {3, 384, "EC PRIVATE KEY", "EC PUBLIC KEY", "NIST CURVE: P-384"},
           {4, 0, "PRIVATE KEY", "PUBLIC KEY", "SM2"}}) {
    SCOPED_TRACE(c.pkcs1_type);
    auto key = CreatePrivateKey(c.algo, c.size);
    ASSERT_TRUE(key);
    auto id = SavePrivateKey(*key, "");
    ASSERT_TRUE(id);
    auto pems = GetKeyPEM(*id);
    ASSERT_TRUE(pems) << pems.error().message();
    EXPECT_EQ(pems->pkcs1, key->PEM);
    EXPECT_TRUE(pems->pkcs1.starts_with("-----BEGIN " + c.pkcs1_type + "-----\n"));
    EXPECT_TRUE(pems->pkcs8.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_TRUE(pems->pub.starts_with("-----BEGIN " + c.pub_type + "-----\n"));
    for (const std::string* text : {&pems->pkcs1, &pems->pkcs8}) {
      auto r = Openssl("pkey -noout -text -in " + WriteFile("k.pem", *text));
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.out.find(c.openssl_text), std::string::npos) << r.out;
    }
  }

  // Credentials hold no key object.
  ASSERT_TRUE(InsertRow(kKeyTypeAPIKey, "APIKey:aliyun", "h1", 1));
  auto api = GetKeyPEM(LastKeyId());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().message(), "不支持的秘钥类型");
  auto missing = GetKeyPEM(999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "get key failed: record not found");
}

TEST_F(KeysTest, StoredPasswordsDecryptToTheirBytes) {
  const std::string nonce(12, '\x07');
  auto sealed = helper::AESGCMEncrypt(TLMasterKey(), nonce, std::string("pa\0ss", 5));
  ASSERT_TRUE(sealed);
  model::Key row;
  row.ext_type = kKeyTypePassword;
  row.salt = nonce;
  row.private_key = *sealed;
  row.status = 1;
  ASSERT_TRUE(model::Create(row));
  auto plain = GetDecryptKey(row.id);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::get<std::string>(*plain), std::string("pa\0ss", 5));
}

TEST_F(KeysTest, ACertificateFindsItsStoredKeyPastRowsThatDoNotDecrypt) {
  auto other = CreatePrivateKey(1, 1024);
  auto mine = CreatePrivateKey(1, 1024);
  ASSERT_TRUE(other && mine);
  ASSERT_TRUE(InsertRow(kKeyTypeRSA, "RSA:1024", "broken", 1, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"));
  ASSERT_TRUE(SavePrivateKey(*other, "other"));
  auto mine_id = SavePrivateKey(*mine, "mine");
  ASSERT_TRUE(mine_id);

  auto cert = SelfSigned(mine->PEM);
  ASSERT_TRUE(cert);
  auto found = matchCertKey(cert.get());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, *mine_id);

  auto stranger = CreatePrivateKey(1, 1024);
  ASSERT_TRUE(stranger);
  auto none = matchCertKey(SelfSigned(stranger->PEM).get());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(KeysTest, ANewKeyIsGivenToEveryStoredCertificateWithoutKey) {
  auto key = CreatePrivateKey(3, 256);
  auto stranger = CreatePrivateKey(3, 256);
  ASSERT_TRUE(key && stranger);
  std::string der_a = CertDER(key->PEM, "a"), der_b = CertDER(key->PEM, "b"), der_c = CertDER(stranger->PEM, "c");
  int64_t a = InsertCert(der_a, "A"), b = InsertCert(der_b, "B"), c = InsertCert(der_c, "C");
  int64_t bad = InsertCert("not a certificate", "D");
  model::CACert ca;
  ca.hash = "CA";
  ca.public_key = der_a;
  ca.status = 1;
  ASSERT_TRUE(model::Create(ca));

  auto saved = savePrivateKey(*key, /*attach=*/true);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(CertKeyId(a), saved->id);
  EXPECT_EQ(CertKeyId(b), saved->id);
  EXPECT_EQ(CertKeyId(c), 0);
  EXPECT_EQ(CertKeyId(bad), 0);
  model::CACert back;
  back.id = ca.id;
  ASSERT_TRUE(model::Find(back));
  EXPECT_EQ(back.key_id, saved->id);
}


TEST_F(KeysTest, UploadedKeyAndCertificateAreMatched) {
  auto key = CreatePrivateKey(1, 1024);
  auto other = CreatePrivateKey(3, 256);
  auto sm2 = CreatePrivateKey(4, 0);
  ASSERT_TRUE(key && other && sm2);
  const std::string cert = CertPEM(key->PEM, "upload");
  struct Case {
    std::string cert, key;
    bool match;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {cert, key->PEM, true, ""},
           {cert, *key->EncodeToPKCS8PEM(""), true, ""},
           {cert, other->PEM, false, ""},
           {cert, sm2->PEM, false, ""},
           {cert + cert, "junk\n" + key->PEM, true, ""},
           {cert, key->PEM + other->PEM, false, "上传私钥文件格式错误！"},
           {cert, "no key", false, "上传私钥文件格式错误！"},
           {"no certificate", key->PEM, false, "上传证书文件格式错误！"},
           {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", key->PEM, false, "上传证书格式不支持！"},
       }) {
    auto r = MatchPrivateKeyAndCert(c.cert, c.key);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.match);
  }
}


TEST_F(KeysTest, MLDSAKeysAreStoredWithTheirLevelAndShowNoPublicKeyText) {
  const std::string bin = ::getenv("TL_BIN_DIR") ? ::getenv("TL_BIN_DIR") : "";
  if (!std::filesystem::exists(bin + "/lattisign")) GTEST_SKIP() << "the lattisign tool is not built in " << bin;
  ::setenv("TL_RESOURCE_PATH", bin.c_str(), 1);
  auto pqc = certutil::GeneratePQCKey("ML-DSA", 65);
  ASSERT_TRUE(pqc) << pqc.error().message();
  auto key = certutil::ParsePrivateKeyi(certutil::KeyObject(*pqc));
  ASSERT_TRUE(key) << key.error().message();
  auto saved = savePrivateKey(*key, /*attach=*/true);
  ASSERT_TRUE(saved) << saved.error().message();
  model::Key row = Row(saved->id);
  EXPECT_EQ(row.ext_type, kKeyTypePQC);
  EXPECT_EQ(row.ext_info, "ML-DSA:65");
  EXPECT_NE(row.private_key.find("DEK-Info: AES-256-CBC,"), std::string::npos);
  auto pems = GetKeyPEM(saved->id);
  ASSERT_TRUE(pems) << pems.error().message();
  EXPECT_EQ(pems->pkcs1, key->PEM);
  EXPECT_EQ(pems->pkcs8, key->PEM);
  EXPECT_EQ(pems->pub, "");
  auto detail = DBKeyToFrontEndTemp(row);
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)[1].key, "strength");
  EXPECT_EQ((*detail)[1].value, "65");
}


TEST_F(KeysTest, StoredKeysStillDecryptAfterThePasswordChanges) {
  auto key = CreatePrivateKey(4, 0);
  ASSERT_TRUE(key);
  auto id = SavePrivateKey(*key, "");
  ASSERT_TRUE(id);
  auto api = SaveAPIKey("godaddy", "", {{"Key", "k"}, {"Secret", "s"}});
  ASSERT_TRUE(api);
  ASSERT_TRUE(ChangePassword("password", "another", "tip"));
  DropSecrets();
  ASSERT_TRUE(VerifyPwd("another"));
  auto pems = GetKeyPEM(*id);
  ASSERT_TRUE(pems) << pems.error().message();
  EXPECT_EQ(pems->pkcs1, key->PEM);
  auto creds = GetApiKey(api->id);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->fields.at("Secret"), "s");
}

}  // namespace
}  // namespace tlcore
