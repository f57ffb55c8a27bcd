/*
 * Tests CheckDomain and CheckIP against fixed cases. A randomised test checks that the unbounded
 * pattern plus a character count agrees with kRegDomain compiled as written. Other tests check
 * that DomainLint lower-cases and converts labels, refuses bad Punycode and bad UTF-8, and applies
 * the label and name limits both before and after conversion.
 */
#include "pkg/helper/domain.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "pkg/helper/punycode.h"

namespace helper {
namespace {

TEST(CheckTest, Domain) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"example.com", true},   {"*.example.com", true},  {"a_b.example.com", true}, {"example-.com", true},
      {"中文.中国", true},     {"1.2.3.45", true},       {"xn--bcher-kva.example", true},
      {"localhost", false},    {"example.c", false},     {"example.com.", false},   {"-example.com", false},
      {"example.c-", false},   {"exa mple.com", false},  {"1.2.3.4", false},        {"", false},
      {"example.com\n", false}, {"a.b_c", false},        {"*.*", false},  {"b\xff" "d.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckDomain(c.text), c.want) << c.text;
  // The middle part holds at most 250 characters.
  EXPECT_TRUE(CheckDomain("a" + std::string(250, 'b') + ".com"));
  // Here the middle run is 251 characters, one over the bound.
  EXPECT_FALSE(CheckDomain("a" + std::string(251, 'b') + ".com"));
  // Characters, not bytes; the first one may be a letter of several bytes.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // "中" is one character of three bytes. The 250 copies of "é" take 500 bytes but count as 250
  // characters.
  EXPECT_TRUE(CheckDomain("中" + times("é", 250) + ".com"));
  EXPECT_FALSE(CheckDomain("中" + times("é", 251) + ".com"));
  // The middle run ends at the last ".", so it is (b.) ×124 + "b", which is 249 characters. The
  // next line adds two characters to make 251.
  EXPECT_TRUE(CheckDomain("a" + times("b.", 125) + "com"));
  EXPECT_FALSE(CheckDomain("a" + times("b.", 125) + "b.com"));
}

// The rule as the pattern states it, compiled as written, agrees with
// CheckDomain on names around the length bound.
TEST(CheckTest, DomainAgreesWithThePatternAsWritten) {
  re2::RE2::Options options;
  // kRegDomain unrolls its bounded run into a large program, so this test raises RE2's memory
  // limit.
  options.set_max_mem(256 << 20);
  const RE2 as_written(kRegDomain, options);
  ASSERT_TRUE(as_written.ok()) << as_written.error();
  const std::vector<std::string> first = {"a", "1", "_", "*", "中", "-", "."};
  const std::vector<std::string> middle = {"b", "9", "-", ".", "_", "é", "中"};
  const std::vector<std::string> last = {"com", "c", "c-m", "中国", "co1", "c_m", "-c"};
  // The fixed seed makes the 300 names reproducible.
  std::mt19937 rng(20);
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    std::string name = first[rng() % first.size()];
    // Middle runs of 245 to 254 pieces straddle the 250 bound.
    const int n = 245 + static_cast<int>(rng() % 10);
    // "b" is chosen in 17 of 20 draws; otherwise the piece is a random one from the list, so most
    // names pass the character rules and the length decides.
    for (int k = 0; k < n; ++k) name += middle[rng() % 20 < 17 ? 0 : rng() % middle.size()];
    name += "." + last[rng() % last.size()];
    const bool want = RE2::FullMatch(name, as_written);
    accepted += want;
    EXPECT_EQ(CheckDomain(name), want) << name;
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 60);
  // The bounds show that neither outcome dominates, so both paths are really compared.
  EXPECT_LT(accepted, 240);
}

TEST(CheckTest, IP) {
  struct Case {
    const char* text;
    bool want;
  };
  // Each part accepts one or two digits with a leading zero ("01") but not three ("001"). \d
  // matches only ASCII digits, so non-ASCII digits fail, and the anchors refuse surrounding spaces
  // and newlines.
  const Case cases[] = {
      {"192.168.1.1", true},  {"0.0.0.0", true},     {"255.255.255.255", true}, {"01.02.03.04", true},
      {"199.249.250.9", true}, {"001.2.3.4", false}, {"256.1.1.1", false},      {"1.2.3", false},
      {" 1.2.3.4", false},    {"1.2.3.4 ", false},   {"1.2.3.4\n", false},      {"\n1.2.3.4", false},
      {"1.2.3.4.5", false},   {"", false},           {"١.٢.٣.٤", false},        {"1.2.3.-4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckIP(c.text), c.want) << c.text;
}

TEST(DomainLintTest, GivesTheASCIIForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "xn--abc-.com" decodes to "abc" and stays ASCII, so it comes back without the prefix.
  const Case cases[] = {
      {"EXAMPLE.COM", "example.com"},
      {"Bücher.example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"XN--BCHER-KVA.Example", "xn--bcher-kva.example"},
      {"*.BÜCHER.example", "*.xn--bcher-kva.example"},
      {"中文.中国", "xn--fiq228c.xn--fiqs8s"},
      {"ΑΒΓ.gr", "xn--mxacd.gr"},
      // Nothing else is checked or mapped.
      {"a..b_c-.", "a..b_c-."},
      {"", ""},
      {"xn--abc-.com", "abc.com"},
  };
  for (const Case& c : cases) {
    auto got = DomainLint(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DomainLintTest, RefusesBadLabels) {
  // The cases are Punycode that does not decode, a label with a character Punycode refuses, a
  // non-ASCII character after "xn--", and invalid UTF-8.
  const std::string cases[] = {"xn--b.example", "www.xn--a-!.com", "xn--bcher-kvä.example", "bad\xff.com"};
  for (const std::string& in : cases) {
    auto got = DomainLint(in);
    EXPECT_FALSE(got.has_value()) << in;
  }
}

// Labels and names beyond what DNS holds are refused: before any conversion
// when their characters already exceed the limits, after it when the ASCII
// form does.
TEST(DomainLintTest, RefusesOverLongLabelsAndNames) {
  // labels(n, size) yields n labels of size copies of 'a', 'b', ... joined by ".".
  const auto labels = [](int n, std::size_t size) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "." : "") + std::string(size, static_cast<char>('a' + i));
    return out;
  };
  auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::string spread;  // 30 code points whose ASCII form is 72 characters
  // Widely spaced code points make each Punycode delta long. The label passes the 63-code-point
  // check but fails after encoding.
  for (int i = 0; i < 30; ++i) spread += ToUTF8(std::u32string(1, static_cast<char32_t>(0x4E00 + i * 37)));
  std::string distinct;  // 160,000 distinct code points in one label
  for (char32_t c = 0x4E00; c < 0x4E00 + 160000; ++c) {
    // Surrogates have no UTF-8 form, so they are skipped.
    if (c < 0xD800 || c > 0xDFFF) distinct += ToUTF8(std::u32string(1, c));
  }
  const std::string label_error = "idna: a label is longer than 63 characters";
  const std::string name_error = "idna: the name is longer than 253 characters";
  struct Case {
    std::string in;
    std::string error;  // empty: accepted
  };
  // 3 × 63 + 3 dots + 61 = 253. "xn--" plus 60 characters is 64 code points, refused before
  // decoding. The distinct label exceeds the name limit too, and the name is checked first, so the
  // name error wins.
  const Case cases[] = {
      {labels(1, 63) + ".com", ""},
      {labels(1, 64) + ".com", label_error},
      {labels(3, 63) + "." + std::string(61, 'z'), ""},          // 253 characters
      {labels(3, 63) + "." + std::string(61, 'z') + ".", ""},    // and a trailing dot
      {labels(3, 63) + "." + std::string(62, 'z'), name_error},  // 254
      {"xn--" + std::string(60, 'a') + ".com", label_error},
      {repeat("ü", 64) + ".com", label_error},                   // refused before encoding
      {repeat("ü", 50) + ".com", ""},                            // "xn--" and 52 characters
      {spread + ".com", label_error},                            // refused after encoding
      {repeat("中", 15) + ".com", ""},
      {distinct + ".com", name_error},
      {repeat("a.", 150) + "com", name_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 70));
    auto got = DomainLint(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // 254 is the 253-character limit plus a trailing dot.
      EXPECT_LE(got->size(), 254u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace helper
