/*
 * Checks both String overloads for length, membership of every character in the alphabet, and
 * rough spread of the draws.
 */
#include "pkg/helper/randstr/randstr.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <set>

namespace randstr {
namespace {

TEST(RandStrTest, DefaultAlphabet) {
  EXPECT_EQ(String(0), "");
  std::string s = String(2000);
  ASSERT_EQ(s.size(), 2000u);
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen) EXPECT_NE(kDefLetters.find(c), std::string_view::npos) << c;
  // Each of the 62 letters is missed by 2000 draws only with tiny odds, so a floor of 50 leaves
  // wide slack.
  EXPECT_GT(seen.size(), 50u);  // 2000 draws over 62 letters
  EXPECT_NE(String(8), String(8));
}

TEST(RandStrTest, GivenAlphabetByCodePoint) {
  struct Case {
    std::string alphabet;
    size_t n;
  };
  const Case cases[] = {{"中文字", 50}, {"é", 3}, {"ab😀", 40}, {"x", 0}};
  for (const Case& c : cases) {
    std::string s = String(c.n, c.alphabet);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
    icu::UnicodeString alphabet = icu::UnicodeString::fromUTF8(c.alphabet);
    EXPECT_EQ(static_cast<size_t>(u.countChar32()), c.n) << c.alphabet;
    // The UTF-16 string is walked by code point, because "😀" takes two code units.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      EXPECT_GE(alphabet.indexOf(u.char32At(i)), 0) << c.alphabet;
    }
    if (c.n > 0) {
      EXPECT_GT(s.size(), c.n) << "non-ASCII letters take several bytes";
    }
  }
  // A one-letter alphabet makes the output fixed, so the exact bytes can be compared.
  EXPECT_EQ(String(3, "é"), "ééé");
  EXPECT_THROW(String(1, ""), std::invalid_argument);
}

}  // namespace
}  // namespace randstr
