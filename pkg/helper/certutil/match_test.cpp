/*
 * Checks both matchers on one table of certificates and keys taken from freshly generated RSA, EC
 * and SM2 chains, with each matcher's expected answer side by side. The table shows what the
 * matchers ignore (the RSA exponent), where they differ (an SM2 pair matches only under the SM2
 * matcher) and what they refuse: mixed families, another key of the same family, ML-DSA, no
 * certificate and an empty key.
 */
#include "pkg/helper/certutil/match.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "pkg/helper/certutil/store_test_util.h"

namespace certutil {
namespace {

using testing::Chain;
using testing::MakeChain;
using testing::TempDir;

// An RSA key with the modulus of key and the public exponent 3.
KeyObject SameModulusOtherExponent(const KeyObject& key) {
  // SameModulus reads only n, so d can be any value and need not fit n and e.
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  // These free their BIGNUMs at return, which is after OSSL_PARAM_BLD_to_param has built params
  // from them.
  base::BignumPtr owned_n(n), e(BN_new()), d(BN_new());
  BN_set_word(e.get(), 3);
  BN_set_word(d.get(), 12345);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  // params is freed only after EVP_PKEY_fromdata has read it.
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params), 1);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return KeyObject(base::EvpPkeyPtr(out));
}

// Each chain has its own directory and so its own keys: ec and ec2, or sm2 and sm2b, share a
// family but not a point, which is what the "other key" cases rely on.
TEST(Match, CertificatesAndKeys) {
  TempDir rsa_dir, ec_dir, ec2_dir, sm2_dir, sm2b_dir;
  Chain rsa = MakeChain(rsa_dir, "rsa");
  Chain ec = MakeChain(ec_dir, "ec");
  Chain ec2 = MakeChain(ec2_dir, "ec");
  Chain sm2 = MakeChain(sm2_dir, "sm2");
  Chain sm2b = MakeChain(sm2b_dir, "sm2");
  // Neither matcher has a case for this kind, so both answer false whatever its bytes hold.
  KeyObject mldsa(PQCPrivateKey{"\x30\x00", {}, "ML-DSA-65"});
  struct Case {
    const char* name;
    const X509* cert;
    KeyObject key;
    // "SM2 pair" expects x509_match false because MatchCertAndPrivateKey compares only the RSA and
    // ECDSA kinds.
    bool x509_match;
    bool sm2_match;
  } cases[] = {
      {"RSA pair", rsa.leaf.get(), rsa.leaf_key, true, false},
      {"RSA, other exponent", rsa.leaf.get(), SameModulusOtherExponent(rsa.leaf_key), true, false},
      {"RSA cert, EC key", rsa.leaf.get(), ec.leaf_key, false, false},
      {"EC pair", ec.leaf.get(), ec.leaf_key, true, false},
      {"EC cert, other EC key", ec.leaf.get(), ec2.leaf_key, false, false},
      {"EC cert, SM2 key", ec.leaf.get(), sm2.leaf_key, false, false},
      {"SM2 pair", sm2.leaf.get(), sm2.leaf_key, false, true},
      {"SM2 cert, other SM2 key", sm2.leaf.get(), sm2b.leaf_key, false, false},
      {"SM2 cert, EC key", sm2.leaf.get(), ec.leaf_key, false, false},
      {"EC cert, ML-DSA key", ec.leaf.get(), mldsa, false, false},
      {"no certificate", nullptr, ec.leaf_key, false, false},
      {"empty key", ec.leaf.get(), KeyObject(), false, false},
  };
  // Both matchers run on every case, and the case name goes into any failure message.
  for (const Case& tc : cases) {
    EXPECT_EQ(MatchCertAndPrivateKey(tc.cert, tc.key), tc.x509_match) << tc.name;
    EXPECT_EQ(SM2MatchCertAndPrivateKey(tc.cert, tc.key), tc.sm2_match) << tc.name;
  }
}

}  // namespace
}  // namespace certutil
