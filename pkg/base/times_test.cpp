/*
 * Checks Time and its text forms: each form of a few known instants and the round trip through
 * ParseTime, the wall clock kept by every accepted input form, texts that must be refused, offsets
 * from the local zone, and comparisons that look at the instant only.
 */
#include "pkg/base/times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace base {
namespace {

// UTC+8 in seconds east of UTC, 28800.
constexpr int32_t kEast8 = 8 * 3600;

TEST(TimesTest, FormsOfKnownInstants) {
  // Instants checked against `date -u -d @SECONDS`.
  struct Case {
    Time t;
    std::string stored, rfc3339, display;
  } cases[] = {
      {Time::FromUnix(1709259630, 250000000, kEast8), "2024-03-01 10:20:30.25+08:00",
       "2024-03-01T10:20:30.25+08:00", "2024-03-01 10:20:30"},
      {Time::FromUnix(1709259630, 0, 0), "2024-03-01 02:20:30+00:00", "2024-03-01T02:20:30Z",
       "2024-03-01 02:20:30"},
      {Time::FromUnix(951868799, 1, -(5 * 3600 + 30 * 60)), "2000-02-29 18:29:59.000000001-05:30",
       "2000-02-29T18:29:59.000000001-05:30", "2000-02-29 18:29:59"},
      {Time(), "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStored(c.t), c.stored);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    EXPECT_EQ(FormatDisplay(c.t), c.display);
    std::optional<Time> back = ParseTime(c.stored);
    ASSERT_TRUE(back.has_value()) << c.stored;
    // Equality also compares the offset, so the parse must give back the offset as well as the
    // instant.
    EXPECT_EQ(*back, c.t) << c.stored;
    back = ParseTime(c.rfc3339);
    ASSERT_TRUE(back.has_value()) << c.rfc3339;
    EXPECT_EQ(*back, c.t) << c.rfc3339;
  }
  EXPECT_TRUE(Time().IsZero());
  // The epoch is not the zero Time, which lies in year 1.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimesTest, AcceptedFormsKeepTheirWallClock) {
  struct Case {
    std::string text, stored;
  } cases[] = {
      // Written by the database: no zone, read as that wall clock in UTC.
      {"2024-03-01 10:20:30", "2024-03-01 10:20:30+00:00"},
      {"2024-03-01T10:20:30", "2024-03-01 10:20:30+00:00"},
      {"2024-03-01 10:20:30.5", "2024-03-01 10:20:30.5+00:00"},
      {"2024-03-01 10:20", "2024-03-01 10:20:00+00:00"},
      {"2024-03-01T10:20", "2024-03-01 10:20:00+00:00"},
      {"2024-03-01", "2024-03-01 00:00:00+00:00"},
      {"2024-03-01T10:20:30Z", "2024-03-01 10:20:30+00:00"},
      {"2024-03-01 10:20:30-07:00", "2024-03-01 10:20:30-07:00"},
      {"2024-02-29 23:59:59.123456789+14:00", "2024-02-29 23:59:59.123456789+14:00"},
  };
  for (const Case& c : cases) {
    std::optional<Time> t = ParseTime(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(FormatStored(*t), c.stored) << c.text;
    // The display form is the stored text up to the seconds, its first 19 characters.
    EXPECT_EQ(FormatDisplay(*t), c.stored.substr(0, 19)) << c.text;
  }
}

TEST(TimesTest, RejectsTextsOfNoAcceptedForm) {
  // Among these: a one-digit month, a leap day outside a leap year, a point with no digits, ten
  // fraction digits, an offset without colon, and bare Unix seconds, which fail at the first '-'.
  const char* bad[] = {"",
                       "2024-3-01",
                       "2024-13-01",
                       "2023-02-29",
                       "2024-03-01 25:00:00",
                       "2024-03-01 10:20:30.",
                       "2024-03-01 10:20:30.1234567890",
                       "2024-03-01 10:20:30+0800",
                       "2024-03-01 10:20:30 UTC",
                       "2024-03-01x",
                       "1709259630",
                       "2024-03-01 10:20:30+08:00trailing"};
  for (const char* text : bad) EXPECT_FALSE(ParseTime(text).has_value()) << text;
}

TEST(TimesTest, LocalTimesCarryTheZoneOffset) {
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "CST-8", 1);  // POSIX zone string: UTC+8, no zone database needed
  ::tzset();
  // 1709259630 is 02:20:30 UTC, so the local form at UTC+8 shows 10:20:30.
  Time local = Time::FromUnix(1709259630).Local();
  EXPECT_EQ(FormatStored(local), "2024-03-01 10:20:30+08:00");
  EXPECT_EQ(Time::Now().Offset(), kEast8);
  // UTC() changes only the offset, giving back the value FromUnix built.
  EXPECT_EQ(local.UTC(), Time::FromUnix(1709259630));
  // Restores TZ so later tests see the zone they started with.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(TimesTest, ComparisonsLookAtTheInstant) {
  Time a = Time::FromUnix(100, 0, kEast8);
  Time b = Time::FromUnix(100, 0, 0);
  EXPECT_FALSE(a.Before(b));
  EXPECT_FALSE(a.After(b));
  // Before and After ignore the offset, but == compares it.
  EXPECT_NE(a, b);  // same instant, other offset
  EXPECT_TRUE(a.Before(a.AddSeconds(7 * 86400)));
  // 100 s plus 604800 s is 1970-01-08 00:01:40 UTC, shown at +08:00.
  EXPECT_EQ(FormatStored(a.AddSeconds(7 * 86400)), "1970-01-08 08:01:40+08:00");
  EXPECT_TRUE(Time::FromUnix(100, 5).After(Time::FromUnix(100, 4)));
}

}  // namespace
}  // namespace base
