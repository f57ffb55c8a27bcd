#include "pkg/helper/certutil/convert.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>

#include <map>
#include <memory>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/convert_test_util.h"
#include "pkg/helper/certutil/hex.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/test_util.h"

namespace certutil {
namespace {

using testing::Fixture;
using testing::Material;
using testing::ReadFile;
using testing::TempDir;
using testing::Keytool;

// What a reader should give: an error text (with identity when set), or a
// leaf, a chain length and whether a key came with it.
struct Want {
  std::string error;                  // empty: success
  const base::Error* sentinel = nullptr;
  std::string leaf_cn;
  size_t chain = 0;
  bool key = false;
  bool sm2 = false;
};

void Check(const base::Result<CertKeyPair>& got, const Want& want) {
  if (!want.error.empty()) {
    ASSERT_FALSE(got.has_value()) << "expected " << want.error;
    EXPECT_EQ(got.error().message().substr(0, want.error.size()), want.error) << got.error().message();
    if (want.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), *want.sentinel));
    }
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  if (want.leaf_cn.empty()) {
    EXPECT_FALSE(got->Cert.has_value());
  } else {
    ASSERT_TRUE(got->Cert.has_value());
    EXPECT_EQ(got->Cert->Subject.CommonName, want.leaf_cn);
  }
  EXPECT_EQ(got->Chain.size(), want.chain);
  EXPECT_EQ(got->Key.has_value(), want.key);
  EXPECT_EQ(got->IsSM2, want.sm2);
  if (got->Cert && got->Key) {
    EXPECT_EQ(got->Cert->PubKeySHA1, got->Key->PubKeySHA1);
  }
}

CertConverter Job(std::string src, std::vector<std::string> files, std::string password = "") {
  CertConverter c;
  c.SrcFormat = std::move(src);
  for (size_t i = 0; i < files.size(); ++i) c.Files.push_back({"f" + std::to_string(i), std::move(files[i])});
  c.DecodePassword = std::move(password);
  return c;
}

Want Err(std::string text, const base::Error* sentinel = nullptr) {
  Want w;
  w.error = std::move(text);
  w.sentinel = sentinel;
  return w;
}

Want Pair(std::string leaf_cn, size_t chain, bool key, bool sm2 = false) {
  Want w;
  w.leaf_cn = std::move(leaf_cn);
  w.chain = chain;
  w.key = key;
  w.sm2 = sm2;
  return w;
}

const Want kLeafWithCA = Pair("leaf.example", 1, true);

// A legacy AES-256-CBC PEM key, encrypted under right, whose IV is picked so
// that decrypting it under wrong also ends in valid padding (about one IV in
// 256 does): the wrong password passes the padding check and only the bytes
// show it is wrong.
std::string LegacyPEMWithValidPaddingUnder(const std::string& type, const std::string& der, std::string_view right,
                                           std::string_view wrong) {
  auto derive = [](const std::string& iv, std::string_view password, unsigned char* key) {
    return EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), reinterpret_cast<const unsigned char*>(iv.data()),
                          reinterpret_cast<const unsigned char*>(password.data()), static_cast<int>(password.size()),
                          1, key, nullptr) == 32;
  };
  // Runs the cipher over in; false when the final block (the padding) fails.
  auto crypt = [](bool encrypt, const unsigned char* key, const std::string& iv, const std::string& in,
                  std::string& out) {
    base::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    out.assign(in.size() + 32, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    bool ok = EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key,
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) == 1;
    ERR_clear_error();
    out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
    return ok;
  };
  for (uint32_t i = 0; i < (1u << 16); ++i) {
    std::string iv(16, '\x5a');
    for (int b = 0; b < 4; ++b) iv[b] = static_cast<char>(i >> (8 * b));
    unsigned char right_key[32], wrong_key[32];
    std::string encrypted, plain;
    if (!derive(iv, right, right_key) || !derive(iv, wrong, wrong_key) || !crypt(true, right_key, iv, der, encrypted)) {
      break;
    }
    if (!crypt(false, wrong_key, iv, encrypted, plain)) continue;
    return pem::EncodeToMemory(
        pem::Block{type, {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-256-CBC," + HexEncode(iv)}}, encrypted});
  }
  ADD_FAILURE() << "no IV found";
  return "";
}

TEST(ParsePem, Cases) {
  const Material& rsa = Fixture("rsa");
  const Material& ec = Fixture("ec");
  const Material& sm2 = Fixture("sm2");
  auto rsa_block = pem::Decode(rsa.leaf_key_pem);
  ASSERT_TRUE(rsa_block);
  const std::string rsa_valid_padding =
      LegacyPEMWithValidPaddingUnder(rsa_block->block.type, rsa_block->block.bytes, "secret", "wrong");
  // The file is sound: openssl opens it with the right password.
  TempDir dir;
  testing::WriteFile(dir.path() / "padded.key", rsa_valid_padding);
  testing::Run(dir, "openssl pkey -in padded.key -passin pass:secret -noout");
  const struct {
    std::string name;
    std::vector<std::string> files;
    std::string password;
    Want want;
  } cases[] = {
      {"leaf, CA and key in one file", {rsa.leaf_pem + rsa.ca_pem + rsa.leaf_key_pem}, "", kLeafWithCA},
      {"key, CA, leaf in three files", {rsa.leaf_key_pem, rsa.leaf_pem, rsa.ca_pem}, "", kLeafWithCA},
      {"CA first: the leaf is dropped and the key does not match",
       {rsa.ca_pem + rsa.leaf_pem + rsa.leaf_key_pem}, "", Err("cert key not match", &ErrCertKeyNotMatch)},
      {"certificate only", {ec.leaf_pem}, "", Pair("leaf.example", 0, false)},
      {"key only", {ec.leaf_key_pem}, "", Pair("", 0, true)},
      {"public key and empty file skipped", {ec.pub_pem + ec.leaf_pem, "", ec.leaf_key_pem}, "",
       Pair("leaf.example", 0, true)},
      {"legacy-encrypted key", {rsa.leaf_pem, rsa.legacy_key_pem}, "secret", Pair("leaf.example", 0, true)},
      {"legacy-encrypted key, wrong password", {rsa.leaf_pem, rsa.legacy_key_pem}, "wrong",
       Err("invalid password", &ErrInvalidPassword)},
      {"legacy-encrypted key, wrong password with valid padding", {rsa.leaf_pem, rsa_valid_padding}, "wrong",
       Err("invalid password", &ErrInvalidPassword)},
      {"legacy-encrypted key, same file, right password", {rsa.leaf_pem, rsa_valid_padding}, "secret",
       Pair("leaf.example", 0, true)},
      {"encrypted PKCS#8 RSA key", {rsa.leaf_pem, rsa.pkcs8_key_pem}, "secret", Pair("leaf.example", 0, true)},
      {"encrypted PKCS#8 EC key, wrong password", {ec.pkcs8_key_pem}, "wrong", Err("invalid password", &ErrInvalidPassword)},
      {"encrypted PKCS#8 SM2 key", {sm2.leaf_pem, sm2.ca_pem, sm2.pkcs8_key_pem}, "secret",
       Pair("leaf.example", 1, true, true)},
      {"blank line after the last block", {ec.leaf_pem + "\n"}, "", Err("invalid pem")},
      {"text without a block", {"hello"}, "", Err("invalid pem")},
      {"certificate request", {ec.csr_pem}, "", Err("parse certificate: ")},
      {"damaged key", {"-----BEGIN PRIVATE KEY-----\nMAMCAQA=\n-----END PRIVATE KEY-----\n"}, "",
       Err("parse private key: ")},
      {"no files", {}, "", Err("no cert key found", &ErrNoCertKeyFound)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Check(Job("pem", tc.files, tc.password).ParsePem(), tc.want);
  }
}

TEST(ParseRaw, Cases) {
  const Material& rsa = Fixture("rsa");
  const Material& sm2 = Fixture("sm2");
  const struct {
    std::string name;
    std::vector<std::string> files;
    Want want;
  } cases[] = {
      {"leaf, CA, key", {rsa.leaf_der, rsa.ca_der, rsa.leaf_key_der}, kLeafWithCA},
      {"SM2 leaf and key", {sm2.leaf_key_der, sm2.leaf_der}, Pair("leaf.example", 0, true, true)},
      {"neither certificate nor key", {"garbage"}, Err("parse private key: ")},
      {"no files", {}, Err("no cert key found", &ErrNoCertKeyFound)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Check(Job("der", tc.files).ParseRaw(), tc.want);
  }
}

// A PKCS#12 file made by OpenSSL's library with the CA certificate's bag
// before the leaf's: the leaf is still the certificate of the key.
std::string CAFirstPfx(const Material& m, const char* password) {
  base::OsslPtr<STACK_OF(X509), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }> certs(sk_X509_new_null());
  X509_up_ref(m.ca.get());
  sk_X509_push(certs.get(), m.ca.get());
  X509_up_ref(m.leaf.get());
  sk_X509_push(certs.get(), m.leaf.get());
  base::Pkcs12Ptr p12(PKCS12_create(password, nullptr, m.leaf_key.evp(), nullptr, certs.get(), 0, 0, 0, 0, 0));
  EXPECT_TRUE(p12);
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

TEST(ParsePfx, Cases) {
  const Material& rsa = Fixture("rsa");
  const Material& ec = Fixture("ec");
  const Material& sm2 = Fixture("sm2");
  const struct {
    std::string name;
    std::string file;
    std::string password;
    Want want;
  } cases[] = {
      {"openssl -legacy", rsa.pfx_legacy, "secret", kLeafWithCA},
      {"openssl default profile", ec.pfx_modern, "secret", kLeafWithCA},
      {"empty password", ec.pfx_empty, "", kLeafWithCA},
      {"CA bag first", CAFirstPfx(rsa, "secret"), "secret", kLeafWithCA},
      {"SM2", sm2.pfx_modern, "secret", Pair("leaf.example", 1, true, true)},
      {"wrong password", rsa.pfx_legacy, "wrong", Err("invalid password", &ErrInvalidPassword)},
      {"wrong password, default profile", ec.pfx_modern, "", Err("invalid password", &ErrInvalidPassword)},
      {"not PKCS#12", "garbage", "secret", Err("pkcs12: ")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Check(Job("pfx", {tc.file}, tc.password).ParsePfx(), tc.want);
  }
  Check(Job("pfx", {}).ParsePfx(), Err("no files found", &ErrNoFilesFound));
}

TEST(ParseJks, Cases) {
  if (!helper::testing::HaveCommand("keytool")) GTEST_SKIP() << "keytool (Java 17) is not installed: run scripts/install-deps.sh";
  const Material& rsa = Fixture("rsa");
  TempDir dir;
  testing::WriteFile(dir.path() / "leaf.pem", rsa.leaf_pem);
  testing::WriteFile(dir.path() / "leaf.key", rsa.leaf_key_pem);
  testing::WriteFile(dir.path() / "ca.pem", rsa.ca_pem);
  testing::Run(dir, "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -name zz-server -passout pass:secret -out only.pfx");
  const std::string import =
      "-importkeystore -srckeystore only.pfx -srcstoretype PKCS12 -srcstorepass secret -srcalias zz-server "
      "-deststoretype JKS -deststorepass storepass -noprompt ";
  // The trusted entry's alias sorts before the key entry's.
  Keytool(dir, import + "-destkeystore main.jks -destkeypass storepass");
  Keytool(dir, "-importcert -noprompt -alias aa-ca -file ca.pem -keystore main.jks -storetype JKS -storepass storepass");
  Keytool(dir, import + "-destkeystore keypass.jks -destkeypass keypass");
  for (const char* alias : {"k1", "k2"}) {
    Keytool(dir, std::string("-genkeypair -alias ") + alias + " -keyalg EC -groupname secp256r1 -dname CN=" + alias +
                     " -validity 30 -storetype JKS -keystore two.jks -storepass storepass -keypass storepass");
  }
  const struct {
    std::string name;
    std::string file;
    std::string password;
    Want want;
  } cases[] = {
      {"keytool store with a trusted CA", "main.jks", "storepass", kLeafWithCA},
      {"wrong store password", "main.jks", "wrong", Err("invalid password", &ErrInvalidPassword)},
      {"key password differs from the store's", "keypass.jks", "storepass", Err("invalid password", &ErrInvalidPassword)},
      {"two key entries", "two.jks", "storepass", Err("found more than one private key")},
      {"not a keystore", "leaf.pem", "storepass", Err("")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = Job("jks", {ReadFile(dir.path() / tc.file)}, tc.password).ParseJks();
    if (tc.want.error.empty() && tc.want.leaf_cn.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_FALSE(base::Is(got.error(), ErrInvalidPassword)) << got.error().message();
      continue;
    }
    Check(got, tc.want);
  }
  Check(Job("jks", {}).ParseJks(), Err("no files found", &ErrNoFilesFound));
}

// Convert checks in a fixed order: formats, files, the source, the key, the
// leaf, then per target the alias before the password.
TEST(Convert, ErrorOrder) {
  const Material& ec = Fixture("ec");
  const std::string both = ec.leaf_pem + ec.leaf_key_pem;
  const struct {
    std::string name;
    std::string src, dst;
    std::vector<std::string> files;
    std::string alias, password;
    Want want;
  } cases[] = {
      {"raw DER is no source", "der", "pem", {both}, "", "", Err("invalid src format: der")},
      {"source before target", "PEM", "xx", {both}, "", "", Err("invalid src format: PEM")},
      {"target in capitals", "pem", "PFX", {both}, "", "", Err("invalid dst format: PFX")},
      {"formats before files", "pem", "pf", {}, "", "", Err("invalid dst format: pf")},
      {"no files", "pem", "pem", {}, "", "", Err("no files found", &ErrNoFilesFound)},
      {"reader error", "pem", "pem", {both + "\n"}, "", "", Err("invalid pem")},
      {"no key for pfx", "pem", "pfx", {ec.leaf_pem}, "", "pw", Err("no key found", &ErrNoKeyFound)},
      {"no leaf", "pem", "pem", {ec.leaf_key_pem}, "", "", Err("no cert found", &ErrNoCertFound)},
      {"alias before password", "pem", "jks", {both}, "", "", Err("no jks alias found", &ErrNoJksAliasFound)},
      {"jks password", "pem", "jks", {both}, "a", "", Err("no password for export", &ErrNoPasswordForExport)},
      {"pfx password", "pem", "pfx", {both}, "a", "", Err("no password for export", &ErrNoPasswordForExport)},
      {"all: alias first", "pem", "all", {both}, "", "pw", Err("no jks alias found", &ErrNoJksAliasFound)},
      {"all: password", "pem", "all", {both}, "a", "", Err("no password for export", &ErrNoPasswordForExport)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CertConverter c = Job(tc.src, tc.files);
    c.DstFormat = tc.dst;
    c.JksAlias = tc.alias;
    c.EncodePassword = tc.password;
    auto got = c.Convert();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), tc.want.error);
    if (tc.want.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), *tc.want.sentinel));
    }
  }
}

TEST(Unmarshal, RecognisesPkcs12) {
  const Material& rsa = Fixture("rsa");
  PfxPdu pdu;
  ASSERT_TRUE(unmarshal(rsa.pfx_legacy + "trailing bytes", &pdu));
  EXPECT_EQ(pdu.Version, 3);
  EXPECT_EQ(pdu.ContentType, "1.2.840.113549.1.7.1");
  ASSERT_TRUE(pdu.Content.has_value());
  ASSERT_TRUE(pdu.Mac.has_value());
  EXPECT_EQ(pdu.Mac->DigestAlgorithm, "1.3.14.3.2.26");
  EXPECT_EQ(pdu.Mac->MacSalt.size(), 8u);
  for (const std::string& other : {rsa.leaf_der, rsa.leaf_pem, std::string("\x30\x03\x02\x01", 4), std::string()}) {
    EXPECT_FALSE(unmarshal(other, &pdu).has_value());
  }
}

}  // namespace
}  // namespace certutil
