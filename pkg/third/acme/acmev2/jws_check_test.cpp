// JWS bodies and JWK thumbprints of the client, checked by an independent
// implementation (python3-jwcrypto) for RSA and each ECDSA curve.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "pkg/base/ossl.h"
#include "pkg/helper/httpclient/testing.h"
#include "pkg/third/acme/acmev2/acme.h"

namespace acmev2 {
namespace {

// PublicPEM writes the key's public half as a PEM SubjectPublicKeyInfo into a memory BIO and
// copies the BIO's bytes into the returned string before the BIO is freed.
std::string PublicPEM(EVP_PKEY* key) {
  base::BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// RSAWithExponent generates an RSA key with the public exponent e instead of the default, so the
// checker also sees a JWK whose "e" member has a different length than usual.
std::shared_ptr<EVP_PKEY> RSAWithExponent(unsigned bits, unsigned e) {
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY_keygen_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits));
  base::BignumPtr exp(BN_new());
  BN_set_word(exp.get(), e);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exp.get());
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen(ctx.get(), &key);
  // If key generation fails, key stays null; the test's ASSERT_NE on each key then stops the test
  // with that key's name.
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Builds 5 keys × 2 kids × 3 payloads × 4 signatures = 120 cases and writes them as one JSON
// array. The python script verifies each case and prints one line per case, in the same order;
// every line must read "ok".
TEST(AcmeV2JWSCheck, JwcryptoAcceptsBodiesAndThumbprints) {
  struct KeyCase {
    std::string name, alg;
    std::shared_ptr<EVP_PKEY> key;
  } keys[] = {
      {"RSA 2048", "RS256", std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free)},
      {"RSA 2048 e=3", "RS256", RSAWithExponent(2048, 3)},
      {"P-256", "ES256", std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), EVP_PKEY_free)},
      {"P-384", "ES384", std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-384"), EVP_PKEY_free)},
      {"P-521", "ES512", std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-521"), EVP_PKEY_free)},
  };
  nlohmann::json cases = nlohmann::json::array();
  std::vector<std::string> names;
  for (const auto& k : keys) {
    ASSERT_NE(k.key, nullptr) << k.name;
    // Computed once per key and shared by all 24 of that key's cases, since the thumbprint depends
    // only on the public key.
    auto thumb = acmejws::JWKThumbprint(k.key.get());
    ASSERT_TRUE(thumb.has_value());
    // An empty kid gives the cases labelled " jwk" at the names line; a non-empty kid gives the
    // ones labelled " kid".
    for (const std::string kid : {"", "https://127.0.0.1:14000/my-account/1"}) {
      // A JSON object, an absent payload and "{}". An absent payload reaches the checker as an
      // empty string through value_or("").
      for (const std::optional<std::string>& payload :
           {std::optional<std::string>(R"({"identifiers":[{"type":"dns","value":"a.test"}]})"),
            std::optional<std::string>(), std::optional<std::string>("{}")}) {
        // Several signatures each: ECDSA values with leading zero bytes must pad.
        for (int i = 0; i < 4; ++i) {
          // The double quote in the nonce makes the protected header need JSON escaping, so an
          // escaping error in the body shows up in verification.
          const std::string nonce = "nonce-\"" + std::to_string(i);
          const std::string url = "https://127.0.0.1:14000/order/" + std::to_string(i);
          auto body = Client::jwsEncodeJSON(payload, k.key.get(), nonce, kid, url);
          ASSERT_TRUE(body.has_value()) << body.error().message();
          // Each case carries everything the checker needs to verify on its own: the body, the PEM
          // public key, the expected header fields and the expected thumbprint.
          cases.push_back({{"body", *body}, {"pem", PublicPEM(k.key.get())}, {"payload", payload.value_or("")},
                           {"thumbprint", *thumb}, {"alg", k.alg}, {"nonce", nonce}, {"url", url}, {"kid", kid}});
          // names[i] describes cases[i], so the i-th output line can be traced back to its key,
          // kid mode and payload.
          names.push_back(k.name + (kid.empty() ? " jwk" : " kid") + " payload " + payload.value_or("(none)"));
        }
      }
    }
  }
  httpclient::testing::TempDir dir;
  httpclient::testing::WriteFile(dir.File("cases.json"), cases.dump());
  // The script is found under TL_SOURCE_DIR, or under the current directory when that variable is
  // unset.
  const char* src = std::getenv("TL_SOURCE_DIR");
  int status = -1;
  const std::string out = httpclient::testing::Run(
      "/usr/bin/python3 '" + std::string(src ? src : ".") + "/pkg/third/acme/acmev2/testdata/jws_check.py' < '" +
          dir.File("cases.json") + "'",
      &status);
  ASSERT_EQ(status, 0) << "python3-jwcrypto is missing (scripts/install-deps.sh installs it): " << out;
  std::istringstream lines(out);
  std::string line;
  size_t i = 0;
  // ASSERT_LT stops on extra output lines, and the EXPECT_EQ after the loop catches too few lines.
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, names.size());
    EXPECT_EQ(line, "ok") << names[i];
  }
  EXPECT_EQ(i, names.size());
}

}  // namespace
}  // namespace acmev2
