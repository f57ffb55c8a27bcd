/*
 * Tests the text converters against Go's strconv behaviour, then binding from text values and from
 * JSON bodies, then the validation rules. RecordFields builds fresh Fields pointing at a given
 * Record, so each case binds into its own default Record. That Record's sentinel values show which
 * members were touched.
 */
#include "internal/server/binding.h"

#include <gtest/gtest.h>

#include <optional>

namespace server {
namespace {

TEST(ParseIntTest, FollowsGoRules) {
  struct Case {
    std::string_view in;
    int bits;
    std::optional<int64_t> want;  // nullopt: error
  };
  // Tests bounds at 64 and 32 bits. For 32 bits the positive limit is 2^31 - 1 and the negative
  // limit is 2^31, so "-2147483648" passes and "2147483648" does not.
  const Case cases[] = {
      {"0", 64, 0},
      {"+7", 64, 7},
      {"-3", 64, -3},
      {"007", 64, 7},
      {"9223372036854775807", 64, INT64_MAX},
      {"-9223372036854775808", 64, INT64_MIN},
      {"9223372036854775808", 64, std::nullopt},
      {"2147483648", 32, std::nullopt},
      {"-2147483648", 32, INT32_MIN},
      {"", 64, std::nullopt},
      {" 1", 64, std::nullopt},
      {"1 ", 64, std::nullopt},
      {"1.5", 64, std::nullopt},
      {"1e3", 64, std::nullopt},
      {"0x10", 64, std::nullopt},
      {"1_000", 64, std::nullopt},
      {"+", 64, std::nullopt},
      {"--1", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in, c.bits);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  // Error texts must match Go's strconv wording exactly, quoted value included.
  EXPECT_EQ(ParseInt("x").error().message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_EQ(ParseInt("99999999999999999999").error().message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  // A long value is quoted clipped: these errors reach the log.
  const std::string digits(1 << 20, '7');
  // A 1 MiB value is quoted as its first 64 bytes plus its full byte length. ParseBool's text is
  // one byte longer, hence 1048577.
  EXPECT_EQ(ParseInt(digits).error().message(),
            "strconv.ParseInt: parsing \"" + digits.substr(0, 64) + "...(1048576 bytes)\": value out of range");
  EXPECT_EQ(ParseBool(digits + "x").error().message(),
            "strconv.ParseBool: parsing \"" + digits.substr(0, 64) + "...(1048577 bytes)\": invalid syntax");
  // ParseUint accepts no sign at all, unlike ParseInt.
  EXPECT_FALSE(ParseUint("+1"));
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("256", 8));
}

TEST(ParseBoolTest, AcceptsExactlyGoSpellings) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (auto bad : {"", "yes", "tRUE", "on", " true"}) EXPECT_FALSE(ParseBool(bad)) << bad;
}

// The defaults differ from anything binding writes, so an untouched member stays visible. small is
// uint16_t to exercise a 16-bit limit.
struct Record {
  int64_t id = -1;
  int32_t port = -1;
  uint16_t small = 0;
  std::string name = "unset";
  bool flag = false;
  std::vector<std::string> tags;
  nlohmann::ordered_json extra;
};

Fields RecordFields(Record& r) {
  return {
      Field("id", &r.id),
      Field("port", &r.port),
      Field("small", &r.small),
      Field("name", &r.name),
      Field("flag", &r.flag),
      Field("tags", &r.tags),
      Field("extra", &r.extra),
  };
}

// Repeated keys, as with tags, stay as separate entries.
Values V(std::initializer_list<std::pair<const std::string, std::string>> pairs) { return Values(pairs); }

TEST(BindValuesTest, ConvertsTextAsGoFormBindingDoes) {
  Record r;
  // port is present but empty and reads as 0. small is 65535, the uint16_t maximum, and fits.
  ASSERT_TRUE(BindValues(V({{"id", "+42"}, {"port", ""}, {"flag", "T"}, {"tags", "a"}, {"tags", "b"}, {"small", "65535"}}),
                         RecordFields(r)));
  EXPECT_EQ(r.id, 42);
  EXPECT_EQ(r.port, 0);  // present but empty reads as 0
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.small, 65535);
  EXPECT_EQ(r.name, "unset");  // absent keys leave members alone

  // Each case fails for one reason. 1.5 is not an integer, 2147483648 exceeds int32, 65536 exceeds
  // 16 bits, "yes" is not a Go boolean spelling, and ParseUint refuses the sign of -1.
  const Values bad[] = {V({{"id", "1.5"}}), V({{"port", "2147483648"}}), V({{"small", "65536"}}),
                        V({{"flag", "yes"}}), V({{"small", "-1"}})};
  for (const auto& values : bad) {
    Record x;
    EXPECT_FALSE(BindValues(values, RecordFields(x))) << values.begin()->first << "=" << values.begin()->second;
  }
}

TEST(BindJSONTest, MatchesMembersRegardlessOfCaseAndIsStrict) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;  // expected name on success
  };
  // Covers non-object tops, wrong member types, numbers out of range or with fractions, trailing
  // text and truncation. The last two bodies nest 100000 levels deep.
  const Case cases[] = {
      {R"({"name":"a"})", true, "a"},
      {R"({"Name":"b"})", true, "b"},
      {R"({"NAME":"c","unknown":[1,2]})", true, "c"},
      {R"({"Name":"x","name":"exact"})", true, "exact"},  // later members win, as in Go
      {R"({"name":null})", true, "unset"},
      {R"({})", true, "unset"},
      {"", false, ""},
      {"null", false, ""},
      {"[]", false, ""},
      {R"("name")", false, ""},
      {R"({"name":1})", false, ""},
      {R"({"id":"5"})", false, ""},
      {R"({"id":1.5})", false, ""},
      {R"({"port":2147483648})", false, ""},
      {R"({"small":-1})", false, ""},
      {R"({"flag":"true"})", false, ""},
      {R"({"tags":["a",1]})", false, ""},
      {R"({"name":"a"} trailing)", false, ""},
      {R"({"name":"a")", false, ""},
      // A value nested without end is refused before anything walks it.
      {R"({"name":"a","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false, ""},
      {R"({"name":"a","unknown":)" + std::string(100000, '{') + "}", false, ""},
  };
  for (const auto& c : cases) {
    Record r;
    auto st = BindJSONText(c.body, RecordFields(r));
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.body.substr(0, 60);
    if (c.ok && st) {
      EXPECT_EQ(r.name, c.name) << c.body;
    }
    // Only the two deeply nested bodies exceed 100000 bytes. This checks that the depth limit, not
    // the parser, refused them.
    if (!c.ok && c.body.size() > 100000) {
      EXPECT_EQ(st.error().message(), "json: nested deeper than 32 levels");
    }
  }
  Record r;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so an exact result shows integers
  // bind without passing through floating point. The extra member keeps its object unchanged.
  ASSERT_TRUE(BindJSONText(R"({"ID":9007199254740993,"Flag":true,"TAGS":["x"],"extra":{"k":[1]}})", RecordFields(r)));
  EXPECT_EQ(r.id, 9007199254740993);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(r.extra.dump(), R"({"k":[1]})");
}

TEST(ValidateTest, RulesApplyToTheFilledValues) {
  struct Case {
    std::string_view what;
    Values values;
    bool ok;
  };
  // A missing or zero id fails Required, and 11 exceeds Max(10). An absent platform stays "" and
  // fails OneOf. Max(3) on name counts characters, so three multi-byte characters pass and four
  // fail.
  const Case cases[] = {
      {"all good", V({{"id", "1"}, {"platform", "nginx"}, {"name", "ab"}}), true},
      {"id missing", V({{"platform", "nginx"}, {"name", "ab"}}), false},
      {"id zero", V({{"id", "0"}, {"platform", "nginx"}, {"name", "ab"}}), false},
      {"id above max", V({{"id", "11"}, {"platform", "nginx"}, {"name", "ab"}}), false},
      {"platform outside list", V({{"id", "1"}, {"platform", "all"}, {"name", "ab"}}), false},
      {"platform empty", V({{"id", "1"}, {"name", "ab"}}), false},
      {"name of three characters", V({{"id", "1"}, {"platform", "iis"}, {"name", "证书名"}}), true},
      {"name too long", V({{"id", "1"}, {"platform", "iis"}, {"name", "证书名字"}}), false},
  };
  for (const auto& c : cases) {
    int64_t id = 0;
    std::string platform;
    std::string name;
    // The fields are built per case and point at fresh locals, so no case sees another's values.
    auto st = BindValues(c.values, {
                                       Field("id", &id).Required().Min(1).Max(10),
                                       Field("platform", &platform).OneOf({"nginx", "apache", "iis"}),
                                       Field("name", &name).Max(3),
                                   });
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace server
