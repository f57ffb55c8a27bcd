#include "pkg/helper/certutil/sm2_envelope.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>

#include <cstdlib>
#include <string>

#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/store_test_util.h"
#include "pkg/helper/test_util.h"

namespace certutil {
namespace {

using helper::testing::FromHex;
using helper::testing::ToHex;
using testing::Chain;
using testing::MakeChain;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string PeerScript() {
  const char* root = std::getenv("TL_SOURCE_DIR");
  return std::string(root ? root : ".") + "/pkg/helper/certutil/testdata/sm4_peer.py";
}

// The fields of an envelope, as the test assembles them.
struct Parts {
  std::string x, y, hash, cipher;  // SM2 ciphertext of the symmetric key
  std::string enc_public_key;      // 04 || x || y
  std::string cipher_private;      // SM4-ECB of the private value
};

std::string EnvelopeDer(const Parts& p) {
  return der::Sequence(
      {der::Sequence({der::Oid("1.2.156.10197.1.104"), der::Null()}),
       der::Sequence({der::Encode(der::kInteger, p.x), der::Encode(der::kInteger, p.y),
                      der::OctetString(p.hash), der::OctetString(p.cipher)}),
       der::BitString(p.enc_public_key), der::BitString(p.cipher_private)});
}

std::string Envelope(const Parts& p) {
  return pem::Base64Encode(EnvelopeDer(p) + "trailing bytes are ignored");
}

// SM2 ciphertext of data to the public key in pub.pem, by the openssl command.
void SM2Encrypt(const TempDir& dir, const std::string& data, Parts& p) {
  WriteFile(dir.path() / "sym.bin", data);
  testing::Run(dir, "openssl pkeyutl -encrypt -pubin -inkey sign_pub.pem -in sym.bin -out ct.der");
  std::string ct = ReadFile(dir.path() / "ct.der");
  der::Reader r(ct);
  auto seq = r.Enter();
  ASSERT_TRUE(seq.has_value());
  p.x = std::string(*seq->ReadIntegerBytes());
  p.y = std::string(*seq->ReadIntegerBytes());
  p.hash = std::string(*seq->ReadOctetString());
  p.cipher = std::string(*seq->ReadOctetString());
}

std::string PrivateValue(const KeyObject& key) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_PRIV_KEY, &bn), 1);
  std::string out(32, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_clear_free(bn);
  return out;
}

struct Fixture {
  TempDir dir;
  Chain enc;            // the encryption key pair and its certificate
  KeyObject sign_key;   // the holder's signing key
  KeyObject other_key;  // somebody else's SM2 key
  std::string sym_key = FromHex("00112233445566778899aabbccddeeff");
  Parts parts;

  Fixture() {
    enc = MakeChain(dir, "sm2");
    testing::Run(dir, "openssl genpkey -algorithm SM2 -out sign.key && "
                      "openssl pkey -in sign.key -pubout -out sign_pub.pem && "
                      "openssl genpkey -algorithm SM2 -out other.key && "
                      "openssl pkey -in leaf.key -pubout -outform DER -out enc_pub.der");
    sign_key = Key("sign.key");
    other_key = Key("other.key");
    SM2Encrypt(dir, sym_key, parts);
    std::string spki = ReadFile(dir.path() / "enc_pub.der");
    parts.enc_public_key = spki.substr(spki.size() - 65);
    parts.cipher_private = SM4(PrivateValue(enc.leaf_key));
  }
  KeyObject Key(const char* file) {
    auto block = pem::Decode(ReadFile(dir.path() / file));
    auto key = ParsePrivateKey(block->block.bytes);
    EXPECT_TRUE(key.has_value());
    return key ? *key : KeyObject();
  }
  std::string SM4(const std::string& data) {
    std::string out = testing::Run(dir, "python3 '" + PeerScript() + "' " + ToHex(sym_key) + " " +
                                            ToHex(data));
    return FromHex(out.substr(0, out.find('\n')));
  }
  // The openssl command's text form of a PEM key.
  std::string KeyText(const std::string& pem, const std::string& password = "") {
    WriteFile(dir.path() / "got.pem", pem);
    std::string pass = password.empty() ? "" : " -passin pass:" + password;
    return testing::Run(dir, "openssl pkey -in got.pem -noout -text" + pass);
  }
};

// Envelopes made with the openssl command (SM2) and Python (SM4) open into the
// encryption key, with the fingerprint of the encryption certificate.
TEST(GMPrivateKeyDecrypt, OpensEnvelopes) {
  Fixture f;
  const std::string want = f.KeyText(f.enc.leaf_key_pem);
  auto cert = ParseCertificate(pem::Decode(f.enc.leaf_pem)->block.bytes);
  ASSERT_TRUE(cert.has_value());

  Parts longer = f.parts;  // 48 bytes: the first 32 count
  longer.cipher_private += f.SM4(std::string(16, 'z'));
  struct Case {
    const char* name;
    Parts parts;
    std::string password;
    const char* pem_type;
  } cases[] = {
      {"no password", f.parts, "", "-----BEGIN PRIVATE KEY-----"},
      {"password", f.parts, "s3cret", "-----BEGIN ENCRYPTED PRIVATE KEY-----"},
      {"48-byte private field", longer, "", "-----BEGIN PRIVATE KEY-----"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = GMPrivateKeyDecrypt(f.sign_key, Envelope(tc.parts), tc.password);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(got->PEM.starts_with(tc.pem_type)) << got->PEM.substr(0, 40);
    EXPECT_EQ(f.KeyText(got->PEM, tc.password), want);
    EXPECT_EQ(got->PubKeySHA1, cert->PubKeySHA1);
  }
}

// An x below 2^248 is a shorter INTEGER; it is read as a 32-byte number.
TEST(GMPrivateKeyDecrypt, ShortCoordinate) {
  Fixture f;
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, f.sign_key.evp(), nullptr));
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  Parts p = f.parts;
  bool found = false;
  for (int i = 0; i < 20000 && !found; ++i) {
    unsigned char out[256];
    size_t len = sizeof out;
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), out, &len,
                               reinterpret_cast<const unsigned char*>(f.sym_key.data()),
                               f.sym_key.size()),
              1);
    der::Reader r(std::string_view(reinterpret_cast<char*>(out), len));
    auto seq = r.Enter();
    ASSERT_TRUE(seq.has_value());
    std::string x(*seq->ReadIntegerBytes());
    if (x.size() > 31 && !(x.size() == 32 && x[0] == 0)) continue;
    found = true;
    p.x = x;
    p.y = std::string(*seq->ReadIntegerBytes());
    p.hash = std::string(*seq->ReadOctetString());
    p.cipher = std::string(*seq->ReadOctetString());
  }
  ASSERT_TRUE(found);
  auto got = GMPrivateKeyDecrypt(f.sign_key, Envelope(p), "");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(f.KeyText(got->PEM), f.KeyText(f.enc.leaf_key_pem));
}

TEST(GMPrivateKeyDecrypt, Refusals) {
  Fixture f;
  Parts other_point = f.parts;  // somebody else's public key: d does not match
  {
    testing::Run(f.dir, "openssl pkey -in other.key -pubout -outform DER -out other_pub.der");
    std::string spki = ReadFile(f.dir.path() / "other_pub.der");
    other_point.enc_public_key = spki.substr(spki.size() - 65);
  }
  Parts short_pub = f.parts;
  short_pub.enc_public_key.resize(33);
  Parts short_priv = f.parts;
  short_priv.cipher_private.resize(16);
  Parts long_sym = f.parts;
  SM2Encrypt(f.dir, std::string(24, 'k'), long_sym);

  struct Case {
    const char* name;
    const KeyObject* key;
    std::string envelope;
    const char* error_has;
  } cases[] = {
      {"wrong signing key", &f.other_key, Envelope(f.parts), "sm2: decryption failed"},
      {"value does not match the public key", &f.sign_key, Envelope(other_point),
       "does not belong to the encryption public key"},
      {"not base64", &f.sign_key, "not base64!", ""},
      {"not the structure", &f.sign_key, pem::Base64Encode("\x30\x03\x02\x01\x01"), ""},
      {"33-byte public key", &f.sign_key, Envelope(short_pub), "65 expected"},
      {"16-byte private key", &f.sign_key, Envelope(short_priv), "32 expected"},
      {"24-byte symmetric key", &f.sign_key, Envelope(long_sym), "sm4: invalid key size 24"},
  };
  for (const Case& tc : cases) {
    auto got = GMPrivateKeyDecrypt(*tc.key, tc.envelope, "");
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_NE(got.error().message().find(tc.error_has), std::string::npos)
        << tc.name << ": " << got.error().message();
  }
  // Every cut of a good envelope is refused.
  const std::string whole = EnvelopeDer(f.parts);
  for (size_t n = 0; n < whole.size(); ++n)
    EXPECT_FALSE(GMPrivateKeyDecrypt(f.sign_key, pem::Base64Encode(whole.substr(0, n)), "")) << n;
}

}  // namespace
}  // namespace certutil
