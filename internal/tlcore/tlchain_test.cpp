/*
 * Tests the keystore adapter against a small generated PKI. It checks which ca_certs rows load as
 * brands and in what order, how one bad row fails the whole load, and that chains from the brand
 * store are built from the keystore's CAs.
 */
#include "internal/tlcore/tlchain.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <regex>
#include <thread>

#include "internal/tlcore/db.h"
#include "internal/tlcore/testutil_test.h"
#include "model/db.h"
#include "utils/vediv/testing.h"

namespace tlcore {
namespace {

using testing::CoreTest;

// The SHA-1 the certificate parser reports, which a loaded brand's Hash must equal. When the DER
// does not parse, it is empty and an expectation fails.
std::string Sha1Upper(const std::string& der) {
  auto cert = vediv::ParseCertificate(der);
  EXPECT_TRUE(cert);
  return cert ? cert->SHA1Hash : "";
}

class ChainTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    StartUp();
    // The root signs the intermediate, which signs the leaf; "old" is an unrelated CA, used for
    // the status that is not loaded.
    ASSERT_TRUE(vediv::testing::MakePki(pki_.path(), R"([
      {"name": "root", "cn": "Chain Test Root", "ca": true},
      {"name": "ica", "cn": "Chain Test ICA", "ca": true, "issuer": "root"},
      {"name": "leaf", "cn": "leaf.example", "issuer": "ica", "dns": ["leaf.example"]},
      {"name": "old", "cn": "Trashed CA", "ca": true}
    ])"));
  }
  std::string Der(const std::string& name) { return vediv::testing::ReadFile(pki_.File(name + ".der")); }
  // Inserts a ca_certs row with that DER and status and returns the id that Create assigned. The
  // counter gives each row a distinct hash: h1, h2, and so on.
  int64_t AddCA(const std::string& der, int64_t status) {
    model::CACert row{};
    row.hash = "h" + std::to_string(++n_);
    row.public_key = der;
    row.status = status;
    EXPECT_TRUE(model::Create(row));
    return row.id;
  }

  vediv::testing::TempDir pki_;
  int n_ = 0;
};

TEST_F(ChainTest, LoadsActiveCACertificates) {
  tlchain kc;
  auto empty = kc.LoadCABrands();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Brands.empty());
  // Even an empty keystore yields a fourteen-digit version.
  EXPECT_TRUE(std::regex_match(empty->Version, std::regex(R"(\d{14})"))) << empty->Version;

  AddCA(Der("root"), 1);
  AddCA(Der("old"), 2);
  AddCA(Der("ica"), 1);
  auto loaded = kc.LoadCABrands();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Two of the three rows load: the status-2 row is skipped, and the others keep their insertion
  // order.
  ASSERT_EQ(loaded->Brands.size(), 2u);
  EXPECT_EQ(loaded->Brands[0].Hash, Sha1Upper(Der("root")));
  EXPECT_EQ(loaded->Brands[1].Hash, Sha1Upper(Der("ica")));
  EXPECT_EQ(loaded->Brands[1].CertName, "Chain Test ICA");
  EXPECT_TRUE(kc.SaveCABrands({}));

  const int64_t bad = AddCA("not a certificate", 1);
  auto failed = kc.LoadCABrands();
  ASSERT_FALSE(failed);
  // One unparsable row fails the whole load, and its id appears in the message.
  EXPECT_TRUE(failed.error().message().starts_with("to ca brands: parse brand(" + std::to_string(bad) + "): "))
      << failed.error().message();
}

TEST_F(ChainTest, ChainComesFromTheKeystoresCAs) {
  AddCA(Der("root"), 1);
  AddCA(Der("ica"), 1);
  ASSERT_TRUE(OpenDB(model::CurrentDBPath(), true));  // the brand store loads these

  const std::string leaf_der = Der("leaf");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(leaf_der.data());
  base::X509Ptr leaf(d2i_X509(nullptr, &p, static_cast<long>(leaf_der.size())));
  ASSERT_TRUE(leaf);
  // The store links issuers on its builder thread; wait for that.
  base::Result<std::vector<base::X509Ptr>> chain = base::Fail("not tried");
  helper::testing::WaitUntil([&] {
    chain = fetchCertChain(base::Context(), leaf.get());
    // Retries until the store has linked both issuers; an error or a shorter chain only means the
    // builder thread is not done yet.
    return chain && chain->size() == 2;
  });
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  auto der = [](X509* x) {
    unsigned char* out = nullptr;
    // i2d_X509 allocates the buffer itself; a failure gives an empty string.
    int n = i2d_X509(x, &out);
    std::string s(reinterpret_cast<char*>(out), n > 0 ? n : 0);
    OPENSSL_free(out);
    return s;
  };
  // The chain leaves out the leaf itself: the intermediate comes first, then the root, each
  // byte-equal to the generated DER.
  EXPECT_EQ(der((*chain)[0].get()), Der("ica"));
  EXPECT_EQ(der((*chain)[1].get()), Der("root"));
}

}  // namespace
}  // namespace tlcore
