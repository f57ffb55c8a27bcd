/*
 * Unit tests for the acmejws helpers: base64url encoding, which keys get a JWS algorithm and how
 * long their signatures are, JWK text and thumbprints, the member order of a signed body, the
 * bounded nonce pool and its locking, Retry-After seconds parsing, and JSON member lookup that
 * ignores letter case. Each test builds its own fresh OpenSSL keys and pools, so no state is
 * shared between tests. One test reads JWK coordinates back with Unbase64URL, which decodes
 * through OpenSSL, so the encoder is checked against a separate decoder rather than against
 * itself.
 */
#include "pkg/third/acme/acmejws/jws.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "pkg/base/ossl.h"
#include "pkg/third/acme/acmejws/test_util.h"

namespace acmejws {
namespace {

// Both helpers wrap the key from OpenSSL's one-call generators in base::EvpPkeyPtr, so every test
// key is freed when its owner goes out of scope.
base::EvpPkeyPtr ECKey(const char* curve) { return base::EvpPkeyPtr(EVP_EC_gen(curve)); }
base::EvpPkeyPtr RSAKey(unsigned bits) { return base::EvpPkeyPtr(EVP_RSA_gen(bits)); }

using acmejws::testing::Unbase64URL;

TEST(AcmeBase64URLTest, NoPaddingURLAlphabet) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "-__-"}, {std::string("\x01\x00\x01", 3), "AQAB"},
  };
  // Expected texts carry no '=' padding: one input byte gives two characters, two give three,
  // three give four. The two three-byte binary cases reach '-' and '_', the URL-alphabet
  // characters.
  for (const auto& [in, want] : cases) EXPECT_EQ(Base64URL(in), want);
}

TEST(AcmeKeyTest, AlgorithmsOfKeys) {
  struct Case {
    base::EvpPkeyPtr key;
    std::string alg;  // empty: none
    // Expected raw signature length: RSA-2048 gives 256 bytes, and ECDSA gives r and s each padded
    // to the curve's byte size, so 2×32=64 for P-256, 2×48=96 for P-384 and 2×66=132 for P-521.
    int sig_len;
  };
  // The P-224 and Ed25519 entries have no algorithm, so jwsHasher must return nothing for them.
  Case cases[] = {
      {RSAKey(2048), "RS256", 256}, {ECKey("P-256"), "ES256", 64}, {ECKey("P-384"), "ES384", 96},
      {ECKey("P-521"), "ES512", 132}, {ECKey("P-224"), "", 0},
      {base::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")), "", 0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.alg);
    auto h = jwsHasher(tc.key.get());
    if (tc.alg.empty()) {
      EXPECT_FALSE(h.has_value());
      continue;
    }
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->alg, tc.alg);
    // Many signatures: r or s with leading zero bytes still make the full length.
    for (int i = 0; i < 20; ++i) {
      // The input is exactly the digest size of h->md, filled with byte i, so each of the twenty
      // rounds signs a different value.
      auto sig = jwsSign(tc.key.get(), *h, std::string(EVP_MD_get_size(h->md), static_cast<char>(i)));
      ASSERT_TRUE(sig.has_value()) << sig.error().message();
      EXPECT_EQ(static_cast<int>(sig->size()), tc.sig_len);
    }
  }
  // A null key also yields no hasher.
  EXPECT_FALSE(jwsHasher(nullptr).has_value());
}

TEST(AcmeKeyTest, JWKForms) {
  auto rsa = RSAKey(2048);
  auto jwk = jwkEncode(rsa.get());
  ASSERT_TRUE(jwk.has_value());
  // Members come out sorted by name with no whitespace; e is the bytes 01 00 01, whose encoding
  // AQAB also appears in the base64url test.
  EXPECT_TRUE(jwk->starts_with(R"({"e":"AQAB","kty":"RSA","n":")")) << *jwk;
  // 43 is the unpadded base64url length of a 32-byte digest: ceil(32×4/3) = 43.
  EXPECT_EQ(JWKThumbprint(rsa.get())->size(), 43u);

  // P-224 has a JWK, a thumbprint and challenge values, but no algorithm.
  auto p224 = ECKey("P-224");
  auto jwk224 = jwkEncode(p224.get());
  ASSERT_TRUE(jwk224.has_value());
  EXPECT_TRUE(jwk224->starts_with(R"({"crv":"P-224","kty":"EC","x":")"));
  EXPECT_TRUE(DNS01Value(p224.get(), "tok").has_value());
  // The key authorization starts with the token followed by a dot, even for a key that has no
  // signing algorithm.
  EXPECT_TRUE(keyAuth(p224.get(), "tok")->starts_with("tok."));

  // Other keys: nothing.
  base::EvpPkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  // Each JWK-derived operation reports ErrUnsupportedKey for Ed25519, and DNS01Value does the same
  // for a null key.
  EXPECT_TRUE(base::Is(jwkEncode(ed.get()).error(), ErrUnsupportedKey));
  EXPECT_TRUE(base::Is(JWKThumbprint(ed.get()).error(), ErrUnsupportedKey));
  EXPECT_TRUE(base::Is(keyAuth(ed.get(), "t").error(), ErrUnsupportedKey));
  EXPECT_TRUE(base::Is(DNS01Value(nullptr, "t").error(), ErrUnsupportedKey));
  EXPECT_EQ(ErrUnsupportedKey.message(), "acme: unknown key type; only RSA and ECDSA are supported");
}

TEST(AcmeKeyTest, ECCoordinatesKeepLeadingZeros) {
  // About one P-256 key in 256 has an x coordinate starting with a zero byte.
  for (int i = 0; i < 4000; ++i) {
    auto key = ECKey("P-256");
    BIGNUM* x = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
    const int bytes = BN_num_bytes(x);
    BN_free(x);
    // Only keys whose x is shorter than 32 bytes by BN_num_bytes are the case under test;
    // full-width ones are skipped.
    if (bytes == 32) continue;
    auto jwk = jwkEncode(key.get());
    ASSERT_TRUE(jwk.has_value());
    // Adding 5 steps past the five characters "x":" to the first character of the value.
    const auto x_at = jwk->find(R"("x":")") + 5;
    const std::string x_text = jwk->substr(x_at, jwk->find('"', x_at) - x_at);
    const std::string raw = Unbase64URL(x_text);
    // The decoded coordinate must be the full 32 bytes of P-256, with the zero byte that
    // BN_num_bytes dropped restored at the front.
    ASSERT_EQ(raw.size(), 32u) << *jwk;
    EXPECT_EQ(raw[0], '\0');
    // One short key is enough. At a one-in-256 rate, 4000 tries all miss with chance about
    // (255/256)^4000 ≈ e^-15.6.
    return;
  }
  FAIL() << "no key with a short x coordinate found";
}

TEST(AcmeKeyTest, BodyMembersInOrder) {
  auto key = ECKey("P-256");
  auto body = EncodeBody(key.get(), *jwsHasher(key.get()), R"({"alg":"ES256"})", "");
  ASSERT_TRUE(body.has_value());
  // The flattened JWS lists protected, payload and signature in that order, and an empty payload
  // stays as an empty string rather than being left out.
  EXPECT_TRUE(body->starts_with(R"({"protected":"eyJhbGciOiJFUzI1NiJ9","payload":"","signature":")")) << *body;
}

TEST(AcmeNoncePoolTest, BoundedSetWithoutDuplicates) {
  NoncePool pool;
  // Only base64url text is a nonce; anything else is ignored.
  for (const char* bad : {"", "n\xff", "a b", "a\"b", "a=", "a/b", "a\nb"}) {
    EXPECT_FALSE(ValidNonce(bad)) << bad;
    pool.Add(bad);
  }
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_TRUE(ValidNonce("abcXYZ019-_"));
  for (int i = 0; i < 100; ++i) pool.Add("n" + std::to_string(i));
  pool.Add("n5");
  EXPECT_EQ(pool.Size(), 100u);
  // The duplicate n5 did not raise the count, and at 100 entries a new nonce is discarded, not
  // swapped for an older one.
  pool.Add("n100");  // the 101st is dropped
  EXPECT_EQ(pool.Size(), 100u);
  int fetches = 0;
  auto fetch = [&]() -> base::Result<std::string> {
    ++fetches;
    return std::string("fresh");
  };
  std::set<std::string> seen;
  // Draining the 100 pooled nonces never calls fetch and returns each nonce once.
  for (int i = 0; i < 100; ++i) seen.insert(*pool.Pop(fetch));
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_FALSE(seen.contains("n100"));
  EXPECT_EQ(fetches, 0);
  // An empty pool calls fetch and hands back its result without storing it.
  EXPECT_EQ(*pool.Pop(fetch), "fresh");  // empty: fetched, not pooled
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(pool.Size(), 0u);
  pool.Add("a");
  pool.Add("b");
  pool.Clear();
  EXPECT_EQ(*pool.Pop(fetch), "fresh");
  // A fetch failure is returned by Pop unchanged.
  auto failed = pool.Pop([] { return base::Result<std::string>(base::Fail("down")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "down");
}

TEST(AcmeNoncePoolTest, FetchHoldsTheLock) {
  NoncePool pool;
  // most records the highest number of fetch calls running at once. The 5 ms sleep inside fetch
  // gives threads time to overlap if Pop released its lock while fetching.
  std::atomic<int> inside{0}, most{0};
  auto fetch = [&]() -> base::Result<std::string> {
    int now = ++inside;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return std::string("x");
  };
  {
    // The jthreads join when the vector is destroyed at the closing brace, so most is read only
    // after all twenty Pops.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 5; ++j) {
          EXPECT_TRUE(pool.Pop(fetch).has_value());
          pool.Add("n" + std::to_string(j));
        }
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
}

TEST(AcmeRetryAfterTest, SecondsAreCheckedBeforeAnyArithmetic) {
  using std::chrono::seconds;
  struct Case {
    std::string value;
    std::optional<seconds> want;
  } cases[] = {
      {"0", seconds(0)},          {"120", seconds(120)},       {"+5", seconds(5)},
      {"-5", seconds(-5)},        {"007", seconds(7)},         {"", std::nullopt},
      {"+", std::nullopt},        {"+-99999999999", std::nullopt}, {"-+5", std::nullopt},
      {"--5", std::nullopt},      {" 5", std::nullopt},        {"5 ", std::nullopt},
      {"1.5", std::nullopt},      {"0x10", std::nullopt},      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"99999999999", kMaxRetryAfter}, {"-99999999999", -kMaxRetryAfter},
      {"9223372036854775807", kMaxRetryAfter}, {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},  {"99999999999999999999999", std::nullopt},
  };
  // Only an optional single sign followed by decimal digits is accepted, with no whitespace.
  // Values above kMaxRetryAfter in magnitude but within signed 64 bits are clamped to
  // ±kMaxRetryAfter. 9223372036854775808 and larger are rejected, and so is -9223372036854775808.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(RetryAfterSeconds(tc.value), tc.want);
  }
}

TEST(AcmeJSONTest, MembersWithoutLetterCase) {
  auto j = nlohmann::json::parse(R"({"Status":"valid","detail":null,"Contact":["mailto:a@b"],"wild":1,
                                     "Expires":"2026-01-02T03:04:05Z","bad":"2026-01-02"})");
  // "status" finds "Status". A null member and an absent one both read as an empty string.
  EXPECT_EQ(*String(j, "status"), "valid");
  EXPECT_EQ(*String(j, "detail"), "");
  EXPECT_EQ(*String(j, "absent"), "");
  EXPECT_EQ(*Strings(j, "contact"), std::vector<std::string>{"mailto:a@b"});
  // A member of the wrong type is an error rather than a default: a number for Bool, a list for
  // String, and a date without a time for Time.
  EXPECT_FALSE(Bool(j, "wild").has_value());
  EXPECT_FALSE(String(j, "contact").has_value());
  EXPECT_EQ(Time(j, "expires")->Unix(), 1767323045);
  EXPECT_TRUE(Time(j, "absent")->IsZero());
  EXPECT_FALSE(Time(j, "bad").has_value());
  EXPECT_FALSE(ParseObject("[1]").has_value());
  EXPECT_FALSE(ParseObject("not json").has_value());
  // Of several spellings the exact one wins, else the first in byte order.
  const auto both = nlohmann::json::parse(R"({"type":"a","TYPE":"b"})");
  EXPECT_EQ(*String(both, "type"), "a");
  // With no exact "Type", the byte-order rule picks "TYPE", because upper-case letters have lower
  // codes than lower-case ones.
  EXPECT_EQ(*String(both, "Type"), "b");
  // Integers are integers.
  EXPECT_EQ(*Int(nlohmann::json::parse(R"({"Status":429})"), "status"), 429);
  // 4.29e2 is a floating-point number even though its value is whole, so Int rejects it.
  EXPECT_FALSE(Int(nlohmann::json::parse(R"({"status":4.29e2})"), "status").has_value());
}

}  // namespace
}  // namespace acmejws
