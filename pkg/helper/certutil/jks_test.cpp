/*
 * Tests the JKS reader and writer against Java's keytool and against each other. keytool must list
 * and convert stores written through CertEncoder::EncodeToJKS, and KeyStore::Load must read stores
 * that keytool writes. Malformed or tampered input must fail with the matching kind of error.
 * Tests that need keytool are skipped when the command is missing, and each case builds its chain
 * and key in its own TempDir through MakeChain. Non-ASCII passwords exercise the UTF-16 password
 * bytes on both sides.
 */
#include "pkg/helper/certutil/jks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/helper/certutil/encoder.h"
#include "pkg/helper/certutil/match.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/store_test_util.h"
#include "pkg/helper/test_util.h"

namespace certutil {
namespace {

using testing::Chain;
using testing::Count;
using testing::KeytoolEnv;
using testing::MakeChain;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Marks the test skipped when helper::testing::HaveCommand does not find keytool.
void RequireKeytool() {
  if (!helper::testing::HaveCommand("keytool"))
    GTEST_SKIP() << "keytool (Java 17) is not installed: run scripts/install-deps.sh";
}

// DER of a certificate, for comparison with Certificate::Content. i2d_X509 allocates the buffer
// because p starts null, and the buffer is freed after copying.
std::string Der(const X509Ref& cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert.get(), &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

std::string Keytool(const TempDir& dir, const std::string& args) {
  return testing::Run(dir, KeytoolEnv() + "keytool " + args);
}

// keytool lists our key entry under the lower-case alias with its chain,
// and converts the store to PKCS#12 with the same key inside.
TEST(EncodeToJKS, KeytoolReadsKeyEntry) {
  RequireKeytool();
  struct Case {
    const char* kind;
    const char* password;
  } cases[] = {{"rsa", "changeit"}, {"ec", "пароль-密码-ü"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.kind) + " " + tc.password);
    TempDir dir;
    Chain c = MakeChain(dir, tc.kind);
    // The alias is passed in mixed case; keytool must show it lower-cased.
    auto jks = CertEncoder{}.EncodeToJKS({c.leaf, c.ca}, "My.Server", c.leaf_key, tc.password);
    ASSERT_TRUE(jks.has_value()) << jks.error().message();
    WriteFile(dir.path() / "out.jks", *jks);
    // Single quotes keep the shell from splitting or expanding the password.
    std::string pw = std::string("'") + tc.password + "'";
    std::string list = Keytool(dir, "-list -v -storetype JKS -keystore out.jks -storepass " + pw);
    EXPECT_NE(list.find("Your keystore contains 1 entry"), std::string::npos) << list;
    EXPECT_NE(list.find("Alias name: my.server\n"), std::string::npos) << list;
    EXPECT_NE(list.find("Entry type: PrivateKeyEntry"), std::string::npos) << list;
    EXPECT_NE(list.find("Certificate chain length: 2"), std::string::npos) << list;

    // No key password is given, so keytool must recover the key entry with the store password
    // alone.
    Keytool(dir, "-importkeystore -noprompt -srckeystore out.jks -srcstoretype JKS -srcstorepass " +
                     pw + " -destkeystore out.p12 -deststoretype PKCS12 -deststorepass p12pass");
    // Compares public keys derived from the converted key and from the original file, so the
    // result does not depend on how each tool encodes the private key.
    std::string got = testing::Run(
        dir, "openssl pkcs12 -in out.p12 -nocerts -nodes -passin pass:p12pass | openssl pkey -pubout");
    std::string want = testing::Run(dir, "openssl pkey -in leaf.key -pubout");
    // Guards against both commands failing and the comparison passing on two empty strings.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// Without a key every certificate becomes a trusted entry: the alias, "2", "3".
TEST(EncodeToJKS, TrustedOnlyStore) {
  RequireKeytool();
  TempDir dir;
  Chain c = MakeChain(dir, "ec");
  // KeyObject() holds no key, so every certificate becomes a trusted entry. The CA appears twice
  // and still gets its own alias.
  auto jks = CertEncoder{}.EncodeToJKS({c.leaf, c.ca, c.ca}, "Trust", KeyObject(), "changeit");
  ASSERT_TRUE(jks.has_value()) << jks.error().message();
  WriteFile(dir.path() / "t.jks", *jks);
  std::string list = Keytool(dir, "-list -v -storetype JKS -keystore t.jks -storepass changeit");
  EXPECT_NE(list.find("Your keystore contains 3 entries"), std::string::npos) << list;
  for (const char* alias : {"trust", "2", "3"})
    EXPECT_NE(list.find(std::string("Alias name: ") + alias + "\n"), std::string::npos) << alias;
  EXPECT_EQ(Count(list, "Entry type: trustedCertEntry"), 3u) << list;

  auto store = jks::KeyStore::Load(*jks, "changeit");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // Sorted order places digits before letters.
  EXPECT_EQ(store->Aliases(), (std::vector<std::string>{"2", "3", "trust"}));
  // Looked up in upper case to show that lookup ignores case.
  auto first = store->GetTrustedCertificateEntry("TRUST");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Cert.Content, Der(c.leaf));
  // The type text reads back exactly as written, while keytool's own stores hold "X.509", which is
  // checked in ReadsKeytoolStores.
  EXPECT_EQ(first->Cert.Type, "X509");
}

// Our reader reads what keytool writes: store and key passwords apart, a key
// entry and a trusted entry; wrong passwords and wrong entry kinds fail with
// their own errors.
TEST(KeyStoreLoad, ReadsKeytoolStores) {
  RequireKeytool();
  struct Case {
    const char* store_pw;
    const char* key_pw;
  } cases[] = {{"storepass", "keypass1"}, {"Ключ-库", "ключ-密钥"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.store_pw);
    TempDir dir;
    Chain c = MakeChain(dir, "ec");
    std::string sp = std::string("'") + tc.store_pw + "'";
    std::string kp = std::string("'") + tc.key_pw + "'";
    // keytool generates its own EC key here, while ca.pem from MakeChain is imported below as a
    // trusted entry.
    Keytool(dir, "-genkeypair -storetype JKS -keystore k.jks -alias Server -keyalg EC -groupname "
                 "secp256r1 -dname CN=keytool -validity 30 -storepass " + sp + " -keypass " + kp);
    Keytool(dir, "-importcert -noprompt -storetype JKS -keystore k.jks -alias RootCA -file ca.pem "
                 "-storepass " + sp);
    Keytool(dir, "-exportcert -rfc -storetype JKS -keystore k.jks -alias server -file server.pem "
                 "-storepass " + sp);
    std::string data = ReadFile(dir.path() / "k.jks");

    auto store = jks::KeyStore::Load(data, tc.store_pw);
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // keytool's mixed-case aliases come back lower-cased and sorted.
    EXPECT_EQ(store->Aliases(), (std::vector<std::string>{"rootca", "server"}));
    EXPECT_TRUE(store->IsPrivateKeyEntry("SERVER"));
    EXPECT_TRUE(store->IsTrustedCertificateEntry("rootca"));

    auto entry = store->GetPrivateKeyEntry("Server", tc.key_pw);
    ASSERT_TRUE(entry.has_value()) << entry.error().message();
    ASSERT_EQ(entry->CertificateChain.size(), 1u);
    EXPECT_EQ(entry->CertificateChain[0].Type, "X.509");
    X509Ref server = testing::PemCert(ReadFile(dir.path() / "server.pem"));
    EXPECT_EQ(entry->CertificateChain[0].Content, Der(server));
    // The recovered PKCS#8 must parse and match the certificate that keytool exported.
    auto key = ParsePrivateKey(entry->PrivateKey);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_TRUE(MatchCertAndPrivateKey(server.get(), *key));

    auto trusted = store->GetTrustedCertificateEntry("rootca");
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(trusted->Cert.Content, Der(c.ca));

    // A wrong store password fails only at the digest check.
    auto bad_store = jks::KeyStore::Load(data, "wrong");
    ASSERT_FALSE(bad_store.has_value());
    EXPECT_TRUE(base::Is(bad_store.error(), jks::ErrInvalidDigest));
    EXPECT_NE(bad_store.error().message().find("got invalid digest"), std::string::npos);

    // The store password is not the key password here, so the check value fails and the error
    // carries the decrypt prefix.
    auto bad_key = store->GetPrivateKeyEntry("server", tc.store_pw);
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_TRUE(base::Is(bad_key.error(), jks::ErrKeyPassword));
    EXPECT_TRUE(bad_key.error().message().starts_with("decrypt private key: "));

    // rootca is a trusted entry, so asking for its key reports the wrong type rather than a
    // password error.
    auto wrong_kind = store->GetPrivateKeyEntry("rootca", tc.key_pw);
    ASSERT_FALSE(wrong_kind.has_value());
    EXPECT_TRUE(base::Is(wrong_kind.error(), jks::ErrWrongEntryType));
    auto missing = store->GetTrustedCertificateEntry("nobody");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::Is(missing.error(), jks::ErrEntryNotFound));
  }
}

// Our own key entry reads back with the PKCS#8 bytes that went in.
TEST(KeyStore, KeyEntryRoundTrip) {
  TempDir dir;
  Chain c = MakeChain(dir, "sm2");
  auto jks = CertEncoder{}.EncodeToJKS({c.leaf}, "SM2", c.leaf_key, "pw");
  ASSERT_TRUE(jks.has_value()) << jks.error().message();
  auto store = jks::KeyStore::Load(*jks, "pw");
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto entry = store->GetPrivateKeyEntry("sm2", "pw");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  // An empty password with pkcs8 true gives the unencrypted PKCS#8 DER, which must match what was
  // protected, byte for byte.
  auto pkcs8 = PrivateKeyToBlock(c.leaf_key, {}, true);
  ASSERT_TRUE(pkcs8.has_value());
  EXPECT_EQ(entry->PrivateKey, pkcs8->bytes);
  ASSERT_EQ(entry->CertificateChain.size(), 1u);
  EXPECT_EQ(entry->CertificateChain[0].Content, Der(c.leaf));
}

// Every cut of a valid store, and stores with lying counts and lengths, fail
// with an error and never read past the input.
TEST(KeyStoreLoad, MalformedInput) {
  TempDir dir;
  Chain c = MakeChain(dir, "ec");
  auto jks = CertEncoder{}.EncodeToJKS({c.leaf, c.ca}, "a", c.leaf_key, "pw");
  ASSERT_TRUE(jks.has_value());
  // Every proper prefix, from empty to one byte short, must fail, either on truncation or on the
  // missing digest.
  for (size_t n = 0; n < jks->size(); ++n)
    EXPECT_FALSE(jks::KeyStore::Load(std::string_view(*jks).substr(0, n), "pw").has_value()) << n;

  using namespace std::string_literals;
  const std::string head = "\xFE\xED\xFE\xED\0\0\0\x02"s;
  // The alias has a two-byte length of 1 and the time is eight zero bytes.
  const std::string key_alias_a = "\0\0\0\x01" "\0\x01" "a" "\0\0\0\0\0\0\0\0"s;  // tag, alias, time
  const std::string trusted_alias_a = "\0\0\0\x02" "\0\x01" "a" "\0\0\0\0\0\0\0\0"s;
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"wrong magic", "\xCE\xCE\xCE\xCE\0\0\0\x02\0\0\0\0"s},
      {"version 3", "\xFE\xED\xFE\xED\0\0\0\x03\0\0\0\0"s},
      {"huge count", head + "\x7F\xFF\xFF\xFF"s},
      {"unknown tag", head + "\0\0\0\x01" "\0\0\0\x03"s},
      {"alias past end", head + "\0\0\0\x01"s + "\0\0\0\x02" "\xFF\xFF" "ab"s},
      {"negative cert length", head + "\0\0\0\x01"s + trusted_alias_a + "\0\x04X509\x80\0\0\0"s},
      {"cert length past end", head + "\0\0\0\x01"s + trusted_alias_a + "\0\x04X509\x7F\xFF\xFF\xFF"s},
      {"key length past end", head + "\0\0\0\x01"s + key_alias_a + "\0\0\x10\0" "abc"s},
      {"huge chain count", head + "\0\0\0\x01"s + key_alias_a + "\0\0\0\0" "\xFF\xFF\xFF\xFF"s},
      {"no digest", head + "\0\0\0\0"s},
  };
  // Each case breaks the structure before the digest would be read, so none may report
  // ErrInvalidDigest. For example, "huge chain count" declares 0xFFFFFFFF certificates and fails
  // on the first read past the end.
  for (const Case& tc : cases) {
    auto got = jks::KeyStore::Load(tc.data, "pw");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_FALSE(base::Is(got.error(), jks::ErrInvalidDigest)) << tc.name;
  }
  // A flipped byte in the body: the digest no longer matches.
  std::string flipped = *jks;
  // The last 20 bytes are the digest, so 30 bytes from the end lands in the body, 10 bytes before
  // the digest.
  flipped[flipped.size() - 30] ^= 1;
  auto got = jks::KeyStore::Load(flipped, "pw");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), jks::ErrInvalidDigest));
}

TEST(KeyStore, RefusesInvalidUTF8Password) {
  jks::KeyStore store;
  // The byte 0xFF never occurs in UTF-8, so the password conversion fails before anything is
  // written.
  auto out = store.Store("\xFF\xFE");
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().message().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace certutil
