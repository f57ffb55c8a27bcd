/*
 * Checks the signing helpers against fixed examples: both percent-encodings byte by byte, known
 * digest and HMAC values, one-pass verb filling, URL splitting with query decoding, and
 * registrable domains from the public-suffix helper.
 */
#include "pkg/helper/sign_util.h"

#include <gtest/gtest.h>

#include "pkg/helper/publicsuffix.h"

namespace helper {
namespace {

TEST(SignUtilTest, PercentAndFormEncodings) {
  struct Case {
    std::string in, percent, form;
  };
  // Each case gives the input, its PercentEncode text and its FormEscape text. Only the blank
  // differs between the two, and "默" shows multi-byte UTF-8 escaped byte by byte.
  const std::vector<Case> cases = {
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b*c", "a%20b%2Ac", "a+b%2Ac"},
      {"&=+/", "%26%3D%2B%2F", "%26%3D%2B%2F"},
      {"默", "%E9%BB%98", "%E9%BB%98"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentEncode(c.in), c.percent) << c.in;
    EXPECT_EQ(FormEscape(c.in), c.form) << c.in;
  }
  // The map puts "a" before "b" whatever the initializer order, and the blank of "1 2" becomes
  // '+'.
  EXPECT_EQ(FormEncode(std::map<std::string, std::string>{{"b", "1 2"}, {"a", "&"}}), "a=%26&b=1+2");
}

TEST(SignUtilTest, DigestsAndBase64) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(HexLower(HmacSha1("key", "The quick brown fox jumps over the lazy dog")),
            "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
}

TEST(SignUtilTest, FillVerbsFillsInOnePass) {
  // The second argument "%s" must come out literally, which shows that arguments are not
  // re-scanned.
  EXPECT_EQ(FillVerbs("a(%s)：message:%v", {"401", "%s"}), "a(401)：message:%s");
  EXPECT_EQ(FillVerbs("%d-%s", {"1"}), "1-%!s(MISSING)");
}

TEST(SignUtilTest, SplitURLAndParseQuery) {
  auto u = SplitURL("https://127.0.0.1:8443/v2/x?b=2&a=%41+b#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->origin, "https://127.0.0.1:8443");
  EXPECT_EQ(u->host, "127.0.0.1:8443");
  EXPECT_EQ(u->path, "/v2/x");
  EXPECT_EQ(u->query, "b=2&a=%41+b");
  auto pairs = ParseQuery(u->query);
  ASSERT_EQ(pairs.size(), 2u);
  // "%41" decodes to 'A' and '+' to a blank. The pair is at index 1 because pairs keep query
  // order, with b first.
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"a", "A b"}));
  EXPECT_EQ(SplitURL("https://h")->path, "/");
  EXPECT_FALSE(SplitURL("ftp://h/"));
  EXPECT_FALSE(SplitURL("no-scheme"));
}

// A leading underscore label and a trailing dot still reduce to the registrable part. A bare
// public suffix, an empty name and an empty label all fail.
TEST(PublicSuffixTest, RegistrableDomain) {
  EXPECT_EQ(*RegistrableDomain("_acme-challenge.www.example.com"), "example.com");
  EXPECT_EQ(*RegistrableDomain("_acme-challenge.a.example.co.uk."), "example.co.uk");
  EXPECT_EQ(*RegistrableDomain("example.com"), "example.com");
  EXPECT_FALSE(RegistrableDomain("co.uk"));
  EXPECT_FALSE(RegistrableDomain(""));
  EXPECT_FALSE(RegistrableDomain("a..example.com"));
}

}  // namespace
}  // namespace helper
