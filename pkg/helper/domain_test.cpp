#include "pkg/helper/domain.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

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
  EXPECT_FALSE(CheckDomain("a" + std::string(251, 'b') + ".com"));
  // Characters, not bytes; the first one may be a letter of several bytes.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_TRUE(CheckDomain("中" + times("é", 250) + ".com"));
  EXPECT_FALSE(CheckDomain("中" + times("é", 251) + ".com"));
  EXPECT_TRUE(CheckDomain("a" + times("b.", 125) + "com"));
  EXPECT_FALSE(CheckDomain("a" + times("b.", 125) + "b.com"));
}

// The rule as the pattern states it, compiled as written, agrees with
// CheckDomain on names around the length bound.
TEST(CheckTest, DomainAgreesWithThePatternAsWritten) {
  re2::RE2::Options options;
  options.set_max_mem(256 << 20);
  const RE2 as_written(kRegDomain, options);
  ASSERT_TRUE(as_written.ok()) << as_written.error();
  const std::vector<std::string> first = {"a", "1", "_", "*", "中", "-", "."};
  const std::vector<std::string> middle = {"b", "9", "-", ".", "_", "é", "中"};
  const std::vector<std::string> last = {"com", "c", "c-m", "中国", "co1", "c_m", "-c"};
  std::mt19937 rng(20);
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    std::string name = first[rng() % first.size()];
    const int n = 245 + static_cast<int>(rng() % 10);
    for (int k = 0; k < n; ++k) name += middle[rng() % 20 < 17 ? 0 : rng() % middle.size()];
    name += "." + last[rng() % last.size()];
    const bool want = RE2::FullMatch(name, as_written);
    accepted += want;
    EXPECT_EQ(CheckDomain(name), want) << name;
  }
  // Both outcomes are well represented.
  EXPECT_GT(accepted, 60);
  EXPECT_LT(accepted, 240);
}

TEST(CheckTest, IP) {
  struct Case {
    const char* text;
    bool want;
  };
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
  const std::string cases[] = {"xn--b.example", "www.xn--a-!.com", "xn--bcher-kvä.example", "bad\xff.com"};
  for (const std::string& in : cases) {
    auto got = DomainLint(in);
    EXPECT_FALSE(got.has_value()) << in;
  }
}

}  // namespace
}  // namespace helper
