#include "pkg/helper/certutil/provider.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/base/ossl.h"

namespace certutil {
namespace {

TEST(ProviderTest, LoadsLegacyAlongsideDefault) {
  ASSERT_TRUE(LoadProviders());
  ASSERT_TRUE(LoadProviders());  // a second call is harmless
  // RC2 lives in the legacy provider, SHA-256 in the default one.
  base::EvpCipherPtr rc2(EVP_CIPHER_fetch(nullptr, "RC2-40-CBC", nullptr));
  EXPECT_NE(rc2, nullptr);
  base::EvpMdPtr sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  EXPECT_NE(sha256, nullptr);
}

}  // namespace
}  // namespace certutil
