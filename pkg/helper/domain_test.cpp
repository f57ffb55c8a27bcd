#include "pkg/helper/domain.h"

#include <gtest/gtest.h>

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
