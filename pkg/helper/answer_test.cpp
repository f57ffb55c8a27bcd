/*
 * Checks the contracts of the answer readers: depth is bounded before parsing, anything that is
 * not one document of UTF-8 text is refused, typed reads give zero values or exact error messages
 * instead of throwing, errors keep their cause, and quoted text is clipped and well-formed. UTF-8
 * validity is compared against Python's strict decoder over fixed and random texts. Each
 * table-driven test uses SCOPED_TRACE so that a failure shows which input caused it.
 */
#include "pkg/helper/answer.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "pkg/helper/test_util.h"

namespace helper {
namespace {

using nlohmann::json;

TEST(AnswerTest, DepthIsBoundedBeforeParsing) {
  // Builds a text with the given number of openers followed by the same number of closers.
  auto nested = [](int levels, std::string_view open, std::string_view close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // Exactly kMaxAnswerDepth passes and one level more fails, for arrays and objects alike. The
  // case nested 100,000 levels deep shows that the scan, not the parser, puts the bound on depth.
  const Case cases[] = {
      {nested(kMaxAnswerDepth, "[", "]"), true},
      {nested(kMaxAnswerDepth + 1, "[", "]"), false},
      {nested(kMaxAnswerDepth + 1, "{\"a\":", "}"), false},
      // The shape of a provider's error value nested 100,000 levels deep.
      {R"({"errors":[{"message":"m","code":)" + nested(100000, "[", "]") + "}]}", false},
      // Brackets inside strings, escaped quotes included, do not count.
      {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", true},
      // Closing brackets never bring the depth below zero.
      {"]]]]" + nested(kMaxAnswerDepth, "[", "]"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(CheckJSONDepth(c.text).has_value(), c.ok);
    // A failing case must also fail ParseAnswer with the depth message itself, which shows the
    // depth check comes before parsing.
    if (!c.ok) {
      auto parsed = ParseAnswer(c.text);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), "json: nested deeper than 32 levels");
    }
  }
}

TEST(AnswerTest, ParseRefusesWhatIsNotOneDocumentOfText) {
  struct Case {
    std::string text, error;  // error empty: parses
  };
  // A raw surrogate is caught by the UTF-8 check. An escaped lone surrogate passes that check and
  // is refused by the parser. Comments and trailing text are refused too.
  const Case cases[] = {
      {R"({"a":1})", ""},
      {"null", ""},
      {"", "json: invalid JSON document"},
      {"{\"a\":1} x", "json: invalid JSON document"},
      {"{\"nonce\":\"n\xff\"}", "json: the document is not valid UTF-8"},
      {"{\"a\":\"\xed\xa0\x80\"}", "json: the document is not valid UTF-8"},  // a surrogate
      {R"({"a":"\ud800"})", "json: invalid JSON document"},                   // a lone escaped surrogate
      {R"({"a":1, /* no */ "b":2})", "json: invalid JSON document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = ParseAnswer(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << doc.error().message();
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), c.error);
    }
  }
  auto list = ParseAnswerObject("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "json: the document is an array, not an object");
}

TEST(AnswerTest, TypedMembersNeverThrow) {
  // "big" is stored unsigned and exceeds int64. "huge" and "e" are floats, and "f" is 1.0, which
  // still counts as a float.
  const json doc = json::parse(R"({
      "s": "text", "b": true, "i": -7, "u": 9223372036854775807, "big": 9223372036854775808,
      "huge": 184467440737095516152.5, "e": 1e300, "f": 1.0, "n": null, "l": ["x", "y"], "mixed": ["x", 1],
      "o": {"k": "v"}, "q": "42", "qneg": "-42", "qplus": "+42", "qblank": " 42", "qfrac": "4.2",
      "qbig": "99999999999999999999", "Case": "upper"})");
  struct Case {
    std::string name, want;  // want: the value as text, or the error
  };
  auto str = [&](std::string_view name, NameMatch m = NameMatch::kExact) {
    auto r = GetString(doc, name, m);
    return r ? *r : r.error().message();
  };
  auto num = [&](std::string_view name) {
    auto r = GetInt(doc, name);
    return r ? std::to_string(*r) : r.error().message();
  };
  auto quoted = [&](std::string_view name) {
    auto r = GetQuotedInt(doc, name);
    return r ? std::to_string(*r) : r.error().message();
  };
  EXPECT_EQ(str("s"), "text");
  EXPECT_EQ(str("absent"), "");
  EXPECT_EQ(str("n"), "");
  EXPECT_EQ(str("b"), "json: member \"b\" is a bool, not a string");
  EXPECT_EQ(str("o"), "json: member \"o\" is an object, not a string");
  // Exact matching is case-sensitive, so "case" misses "Case" unless kAnyCase is given.
  EXPECT_EQ(str("case"), "");
  EXPECT_EQ(str("case", NameMatch::kAnyCase), "upper");
  // "S" has no exact match, and under kAnyCase it folds to "s".
  EXPECT_EQ(str("S", NameMatch::kAnyCase), "text");

  EXPECT_EQ(num("i"), "-7");
  EXPECT_EQ(num("u"), "9223372036854775807");
  EXPECT_EQ(num("absent"), "0");
  for (const char* name : {"big", "huge", "e", "f"}) {
    EXPECT_EQ(num(name), std::string("json: member \"") + name + "\" is not an integer within range") << name;
  }
  EXPECT_EQ(num("s"), "json: member \"s\" is a string, not an integer");

  EXPECT_EQ(quoted("q"), "42");
  EXPECT_EQ(quoted("qneg"), "-42");
  // Each of these fails: a plus sign, a leading blank, a fraction, or a value beyond int64.
  for (const char* name : {"qplus", "qblank", "qfrac", "qbig"}) {
    EXPECT_NE(quoted(name).find("is not a decimal integer within range"), std::string::npos) << name;
  }
  // A quoted integer must be a JSON string, so a JSON number is refused.
  EXPECT_EQ(quoted("i"), "json: member \"i\" is a number, not a string");

  auto bools = GetBool(doc, "s");
  ASSERT_FALSE(bools);
  EXPECT_EQ(*GetBool(doc, "b"), true);
  EXPECT_EQ(*GetStrings(doc, "l"), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(GetStrings(doc, "mixed"));
  EXPECT_FALSE(GetArray(doc, "o"));
  EXPECT_EQ(*GetArray(doc, "absent"), nullptr);
  EXPECT_EQ((**GetObject(doc, "o"))["k"], "v");
  EXPECT_EQ(*GetIdText(doc, "i"), "-7");
  EXPECT_EQ(*GetIdText(doc, "s"), "text");
  // GetIdText takes integers only, so a float id fails just as an object id does.
  EXPECT_FALSE(GetIdText(doc, "e"));
  EXPECT_FALSE(GetIdText(doc, "o"));
  // Members of something that is not an object are absent.
  EXPECT_EQ(*GetString(json::array({1}), "s"), "");
}

TEST(AnswerTest, UnexpectedAnswerNamesTheStatusAndKeepsTheCause) {
  const base::Error why("json: member \"success\" is a string, not a bool");
  const base::Error e = UnexpectedAnswer(200, why);
  EXPECT_EQ(e.message(), "unexpected answer (HTTP 200): json: member \"success\" is a string, not a bool");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), why.message());
}

// Python's strict UTF-8 decoder is the independent judge of well-formedness.
TEST(AnswerTest, ValidUTF8AgreesWithPython) {
  std::vector<std::string> texts = {
      "", "plain", "中文", "😀", "\xc3\x28", "\xe0\x80\xaf", "\xed\xa0\x80", "\xed\x9f\xbf", "\xf4\x90\x80\x80",
      "\xf4\x8f\xbf\xbf", "\xc0\xaf", "\xf8\x88\x80\x80\x80", "\xe2\x82", "n\xff", "\x80",
  };
  // The fixed seed makes the 300 random texts repeatable. Each text joins zero to five pieces
  // drawn from whole sequences and broken fragments.
  std::mt19937 rng(43);
  const std::string pieces[] = {"a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\x80", "\xc3", "\xed\xa0",
                                "\xf0\x9f", "\xff", "\xe0\xa0\x80", "\xef\xbf\xbf"};
  for (int i = 0; i < 300; ++i) {
    std::string t;
    for (int k = 0, n = static_cast<int>(rng() % 6); k < n; ++k) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  // Each text goes to Python as hex behind an "x", so an empty text is still a separate argument;
  // h[1:] strips the "x". Python prints 1 or 0 per text, in order.
  std::string cmd =
      "python3 -c 'import sys\nfor h in sys.argv[1:]:\n    b = bytes.fromhex(h[1:])\n    try:\n"
      "        b.decode(\"utf-8\")\n        print(1)\n    except UnicodeDecodeError:\n        print(0)\n'";
  for (const std::string& t : texts) cmd += " x" + testing::ToHex(t);
  auto r = testing::RunCommand(cmd);
  ASSERT_EQ(r.status, 0) << "python3 is needed";
  std::istringstream lines(r.out);
  for (const std::string& t : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    // Line k of Python's output matches texts[k], so a missing line fails the getline assertion
    // above.
    EXPECT_EQ(IsValidUTF8(t), line == "1") << testing::ToHex(t);
    // A clipped text is always well-formed, however the original was.
    EXPECT_TRUE(IsValidUTF8(ClipText(t, 7))) << testing::ToHex(t);
  }
}

TEST(AnswerTest, MessagesQuoteBoundedWellFormedText) {
  EXPECT_EQ(ClipText("short"), "short");
  EXPECT_EQ(ClipText("n\xff"), "n\xef\xbf\xbd");
  // A clipped text keeps max_bytes bytes and adds "...(<total> bytes)" with the length of the
  // original.
  EXPECT_EQ(ClipText("abcdef", 4), "abcd...(6 bytes)");
  EXPECT_EQ(ClipText("ab中", 4), "ab...(5 bytes)");  // never inside a character
  EXPECT_EQ(ClipText("a\xff\xfe" "bcdef", 4), "a\xef\xbf\xbd\xef\xbf\xbd" "b...(8 bytes)");
  // The default bound is kMaxQuoted bytes.
  EXPECT_EQ(ClipText(std::string(10000, 'x')), std::string(kMaxQuoted, 'x') + "...(10000 bytes)");

  EXPECT_EQ(Brief(json("m")), "m");
  EXPECT_EQ(Brief(json(7)), "7");
  EXPECT_EQ(Brief(json(nullptr)), "null");
  EXPECT_EQ(Brief(json::array({1, 2})), "[...]");
  EXPECT_EQ(Brief(json::object({{"a", 1}})), "{...}");
  // A long string inside a JSON value is clipped just as ClipText clips plain text.
  EXPECT_EQ(Brief(json(std::string(1000, 'y'))), std::string(kMaxQuoted, 'y') + "...(1000 bytes)");
}

}  // namespace
}  // namespace helper
