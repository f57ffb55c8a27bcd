/*
 * Table-driven tests of Sprintf and FillTemplate: each case pairs a format or template text and
 * its arguments with the exact expected output. The loops stream the failing input after the
 * mismatch, so a failure names its case. The Sprintf cases cover widths, flags, precision, and the
 * marks written when a verb and an argument do not fit or when an argument is missing or extra.
 * The FillTemplate cases cover substitution of {{.Name}} placeholders and the error texts, which
 * carry the template's name and line.
 */
#include "codes/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace codes {
namespace {

// "%05d" counts the sign toward the width, so -42 becomes "-0042". "%x" on a string prints the hex
// of its bytes ("hi" gives "6869"). "%.1s" and "%3s" count characters, not bytes, so the
// one-character "日" is padded with two spaces. "%v" on floats switches to exponent form at 1e6 and
// below 1e-4.
TEST(SprintfTest, Verbs) {
  struct Case {
    std::string format;
    std::vector<Value> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"%s", {"a"}, "a"},
      {"回调请求发送失败：%s", {"timeout"}, "回调请求发送失败：timeout"},
      {"%d|%d", {42, -7}, "42|-7"},
      {"%5d|%-5d|%05d|%+d", {42, 42, -42, 5}, "   42|42   |-0042|+5"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%v", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%v %v %v", {true, "x", base::Error("boom")}, "true x boom"},
      {"%v|%v|%v|%v|%v", {2.5, 1e6, 123456.0, 0.0001, 0.00001}, "2.5|1e+06|123456|0.0001|1e-05"},
      {"%.2f|%e|%g", {3.14159, 1234.5, 0.5}, "3.14|1.234500e+03|0.5"},
      {"%x|%X|%#x|%x", {255, "hi", 255, -1}, "ff|6869|0xff|-1"},
      {"%q", {"a\"b\n"}, "\"a\\\"b\\n\""},
      {"%.1s|%3s|", {"日本", "日"}, "日|  日|"},
      {"100%%", {}, "100%"},
      {"%t", {false}, "false"},
      // Values are never formats.
      {"%s", {"%d{{.X}}"}, "%d{{.X}}"},
      // Marks for what does not fit.
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {base::Error("boom")}, "%!d(error=boom)"},
      {"%s %s", {"a"}, "a %!s(MISSING)"},
      {"%s", {"a", "b", 3}, "a%!(EXTRA string=b, int=3)"},
      {"%z", {1}, "%!z(int=1)"},
      {"abc%", {}, "abc%!(NOVERB)"},
      {"%é", {1}, "%!é(int=1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
  }
}

// Only the output size is bounded here (1001 and 200 bytes), so the absurd width and precision
// must be capped rather than honoured.
TEST(SprintfTest, HugeWidthIsCapped) {
  EXPECT_LE(Sprintf("%999999999999d", {1}).size(), 1001u);
  EXPECT_LE(Sprintf("%.999999999999f", {1.0}).size(), 200u);
}

// Spaces inside the braces are allowed, a missing key prints "<no value>", a substituted value is
// not expanded again, and a lone "}}" stays literal text.
TEST(FillTemplateTest, Placeholders) {
  struct Case {
    std::string text;
    Data data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain text", {}, "plain text"},
      {"a{{.X}}b{{.Y}}", {{"X", 1}, {"Y", "二"}}, "a1b二"},
      {"{{ .X }}|{{.X}}", {{"X", 3}}, "3|3"},
      {"[{{.Missing}}]", {{"X", 1}}, "[<no value>]"},
      {"{{.X}}", {{"X", "{{.Y}}"}, {"Y", "no"}}, "{{.Y}}"},
      {"a}}b", {}, "a}}b"},
      {"\r\n {{.X}}", {{"X", true}}, "\r\n true"},
  };
  for (const auto& c : cases) {
    // The name "t" only shows up in error messages.
    auto got = FillTemplate("t", c.text, c.data);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(FillTemplateTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x{{.X", "template: n:1: unclosed action"},
      {"l1\nl2{{.X", "template: n:2: unclosed action"},
      {"{{if .X}}", "template: n:1: unsupported action \"{{if .X}}\""},
      {"{{}}", "template: n:1: unsupported action \"{{}}\""},
      {"{{.}}", "template: n:1: unsupported action \"{{.}}\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = FillTemplate("n", text, {{"X", 1}});
    // ASSERT stops this case before error() is read on a success.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace
}  // namespace codes
