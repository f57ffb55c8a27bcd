#include "pkg/helper/punycode.h"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <vector>

#include "pkg/helper/test_util.h"

namespace helper {
namespace {

using testing::RunCommand;
using testing::ToHex;

std::u32string ToU32(const std::string& utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
  std::u32string out(static_cast<size_t>(u.countChar32()), U'\0');
  UErrorCode status = U_ZERO_ERROR;
  u.toUTF32(reinterpret_cast<UChar32*>(out.data()), static_cast<int32_t>(out.size()), status);
  return out;
}

// Runs Python's raw "punycode" codec over each input; one output line each.
// op "encode": UTF-8 in, Punycode out. op "decode": Punycode in, UTF-8 hex out
// (or "ERR" when Python refuses the input).
std::vector<std::string> Python(const std::string& op, const std::vector<std::string>& inputs) {
  static constexpr char kScript[] =
      "import sys\n"
      "op = sys.argv[1]\n"
      "for h in sys.argv[2:]:\n"
      "    b = bytes.fromhex(h)\n"
      "    try:\n"
      "        print(b.decode().encode(\"punycode\").decode() if op == \"encode\" else b.decode(\"punycode\").encode(\"utf-8\", \"surrogatepass\").hex())\n"
      "    except Exception:\n"
      "        print(\"ERR\")\n";
  std::string cmd = "python3 -c '" + std::string(kScript) + "' " + op;
  for (const auto& in : inputs) cmd += " '" + ToHex(in) + "'";
  auto r = RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << "python3 is needed";
  std::vector<std::string> lines;
  std::istringstream ss(r.out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), inputs.size());
  lines.resize(inputs.size());
  return lines;
}

TEST(PunycodeTest, RoundTripsAgreeWithPython) {
  const std::vector<std::string> labels = {
      "bücher", "Bücher", "中文", "中国", "他们为什么不说中文", "3年B組金八先生", "MajiでKoiする5秒前",
      "😀x", "ü", "abc", "", "a-b-", std::string(300, 'n') + "ñ", "ñññññññññññññññññññññññññññññ",
  };
  auto want = Python("encode", labels);
  for (size_t i = 0; i < labels.size(); ++i) {
    auto encoded = PunycodeEncode(ToU32(labels[i]));
    ASSERT_TRUE(encoded.has_value()) << labels[i];
    EXPECT_EQ(*encoded, want[i]) << labels[i];
    auto decoded = PunycodeDecode(want[i]);
    ASSERT_TRUE(decoded.has_value()) << want[i] << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, ToU32(labels[i])) << want[i];
  }
  // Digits are read in either case; basic code points keep theirs.
  EXPECT_EQ(PunycodeDecode("BCHER-KVA"), ToU32("BüCHER"));
}

// Labels with many repeated and interleaved code points, where the order of
// insertions matters most, against Python's codec.
TEST(PunycodeTest, MixedLabelsAgreeWithPython) {
  const std::vector<std::string> alphabet = {"a", "z", "-", "0", "é", "ü", "中", "文", "😀", "Ω", "ß", "\xef\xbf\xbd"};
  std::mt19937 rng(3492);
  std::vector<std::string> labels;
  for (int i = 0; i < 150; ++i) {
    std::string label;
    const int n = 1 + static_cast<int>(rng() % 120);
    for (int k = 0; k < n; ++k) label += alphabet[rng() % alphabet.size()];
    labels.push_back(label);
  }
  auto want = Python("encode", labels);
  for (size_t i = 0; i < labels.size(); ++i) {
    auto encoded = PunycodeEncode(ToU32(labels[i]));
    ASSERT_TRUE(encoded.has_value()) << labels[i];
    EXPECT_EQ(*encoded, want[i]) << labels[i];
    EXPECT_EQ(PunycodeDecode(want[i]), ToU32(labels[i])) << want[i];
  }
}

// A label of 200,000 distinct code points, which a pass over the label per
// code point would take minutes over, goes there and back.
TEST(PunycodeTest, LongLabelsGoThereAndBack) {
  std::u32string label;
  for (char32_t c = 0x4E00; label.size() < 200000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    label.push_back(c);
    if (label.size() % 7 == 0) label.push_back(U'a');
  }
  std::mt19937 rng(7);
  std::shuffle(label.begin(), label.end(), rng);
  auto encoded = PunycodeEncode(label);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
  auto decoded = PunycodeDecode(*encoded);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, label);
}

TEST(PunycodeTest, RefusesInvalidInput) {
  struct Case {
    std::string input;
    bool python_refuses;
  };
  const Case cases[] = {
      {"b", true},                 // number cut short
      {"99999999999", true},       // never ends
      {"a-!", true},               // not a digit
      {"bcher-kv\xc3\xa4", true},  // non-ASCII
      {"99999a", true},            // beyond U+10FFFF
      {"999999999a", true},        // beyond 32 bits
      {"a-rc4g", false},           // a surrogate: Python returns it, UTF-8 cannot hold it
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) inputs.push_back(c.input);
  auto python = Python("decode", inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_FALSE(PunycodeDecode(cases[i].input).has_value()) << cases[i].input;
    EXPECT_EQ(python[i] == "ERR", cases[i].python_refuses) << cases[i].input;
  }
  EXPECT_FALSE(PunycodeEncode(U"a\xD800").has_value());
  EXPECT_FALSE(PunycodeEncode(std::u32string(1, char32_t{0x110000})).has_value());
}

}  // namespace
}  // namespace helper
