#include "zip/crypto.h"

#include <gtest/gtest.h>

namespace zip {
namespace {

TEST(ZipCrypto, InitialKeysAndRoundTrip) {
  ZipCrypto empty("");
  EXPECT_EQ(empty.Keys(), (std::array<uint32_t, 3>{0x12345678u, 0x23456789u, 0x34567890u}));

  using namespace std::string_literals;
  for (std::string password : {""s, "p"s, "pässwörd with spaces"s, "\x00\xff"s}) {
    std::string plain = "some plain bytes \x00\x01\xfe\xff and more"s;
    ZipCrypto enc(password), dec(password);
    std::string cipher = enc.Encrypt(plain);
    EXPECT_NE(cipher, plain);
    // Decrypting in two pieces gives the same as one: the state carries over.
    std::string head = dec.Decrypt(cipher.substr(0, 5));
    EXPECT_EQ(head + dec.Decrypt(cipher.substr(5)), plain);
    // init starts over.
    enc.init();
    EXPECT_EQ(enc.Encrypt(plain), cipher);
    EXPECT_EQ(enc.Keys(), dec.Keys());
  }
  EXPECT_NE(ZipCrypto("a").Encrypt("xxxx"), ZipCrypto("b").Encrypt("xxxx"));
}

}  // namespace
}  // namespace zip
