/*
 * Tests the algorithm and hash lookup tables, the allowed key sizes and the canonical names,
 * including that lookups are case-sensitive and that combined hash and algorithm codes have the
 * values the CSR builder uses.
 */
#include "pkg/helper/certutil/algo.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace certutil {
namespace {

TEST(AlgoTest, LookupTables) {
  struct Case {
    std::string name;
    bool found;
    int code;
  };
  for (const Case& c : {Case{"RSA", true, 1}, Case{"DSA", true, 2}, Case{"ECDSA", true, 3}, Case{"ECC", true, 3},
                        Case{"SM2", true, 4}, Case{"ML-DSA", true, 5}, Case{"ecdsa", false, 0}, Case{"", false, 0}}) {
    auto it = PublicKeyAlgoStr.find(c.name);
    // ASSERT ends the case before it->second is read when a name is absent, so absent names never
    // dereference end().
    ASSERT_EQ(it != PublicKeyAlgoStr.end(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(it->second, c.code) << c.name;
    }
  }
  for (const Case& c : {Case{"SHA1", true, 128}, Case{"SHA256", true, 256}, Case{"SHA384", true, 384},
                        Case{"SHA512", true, 512}, Case{"SM3", true, 3}, Case{"sha256", false, 0}}) {
    auto it = HashAlgoStr.find(c.name);
    ASSERT_EQ(it != HashAlgoStr.end(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(it->second, c.code) << c.name;
    }
  }
  // The combined codes the CSR builder relies on.
  EXPECT_EQ(HashSHA1 | AlgoRSA, 129);
  // SHA-256 is 256 and ECDSA is 3, which share no bit, so OR gives 259; likewise 512 | 3 gives
  // 515.
  EXPECT_EQ(HashSHA256 | AlgoECDSA, 259);
  EXPECT_EQ(HashSHA512 | AlgoECDSA, 515);
}

TEST(AlgoTest, KeySizes) {
  auto allowed = [](int code, int size) {
    auto it = PublicKeyLens.find(code);
    // A code with no entry in PublicKeyLens, such as DSA, allows no size at all.
    return it != PublicKeyLens.end() && std::ranges::find(it->second, size) != it->second.end();
  };
  EXPECT_TRUE(allowed(AlgoRSA, 2048));
  EXPECT_FALSE(allowed(AlgoRSA, 1536));
  EXPECT_TRUE(allowed(AlgoECDSA, 521));
  EXPECT_TRUE(allowed(AlgoSM2, 256));
  EXPECT_FALSE(allowed(AlgoSM2, 384));
  EXPECT_TRUE(allowed(AlgoMLDSA, 65));
  EXPECT_EQ(PublicKeyLens.count(AlgoDSA), 0u);
  EXPECT_EQ(PublicKeyLens.at(AlgoRSA), (std::vector<int>{1024, 2048, 3072, 4096, 8192}));
}

TEST(AlgoTest, CanonicalNames) {
  EXPECT_EQ(AlgoName(1), "RSA");
  EXPECT_EQ(AlgoName(3), "ECDSA");
  EXPECT_EQ(AlgoName(4), "SM2");
  EXPECT_EQ(AlgoName(5), "ML-DSA");
  // Codes outside 1 to 5 fall to the default branch and give the empty text.
  EXPECT_EQ(AlgoName(0), "");
  EXPECT_EQ(AlgoName(6), "");
}

}  // namespace
}  // namespace certutil
