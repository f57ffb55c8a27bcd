/*
 * Converts between Unix instants and Gregorian calendar fields with integer day arithmetic over
 * 400-year eras, and builds the stored, RFC 3339 and display texts. Formatting adds the Time's
 * offset to the instant before splitting it into fields, so the text shows the wall clock at that
 * offset; ParseTime checks each field and hands the wall clock and offset to FromCivil, which
 * subtracts the offset. The local offset comes from localtime_r.
 */
#include "pkg/base/times.h"

#include <fmt/format.h>
#include <time.h>

namespace base {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so February, and any leap day, ends the counted year. Worked:
  // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and 4 × 146097 + 135080 − 719468
  // = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t sec) {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Floor split into days and seconds of day: -1 gives days -1 and rem 86399, that is 1969-12-31
  // 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return Civil{y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

int32_t LocalOffset(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // When localtime_r fails the offset is taken as zero, UTC; tm_gmtoff holds seconds east of UTC.
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// "YYYY-MM-DD<sep>HH:MM:SS" of the wall clock at the time's offset.
std::string WallClock(const Time& t, char sep) {
  Civil c = CivilFromUnix(t.Unix() + t.Offset());
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, sep, c.hour,
                     c.minute, c.second);
}

// ".25" for 250000000 ns; empty for zero.
std::string Fraction(int32_t nsec) {
  if (nsec == 0) return "";
  // Nine zero-padded digits, then trailing zeros dropped: 1 gives ".000000001".
  std::string digits = fmt::format("{:09}", nsec);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string Zone(int32_t offset, bool z_for_utc) {
  if (offset == 0 && z_for_utc) return "Z";
  char sign = offset < 0 ? '-' : '+';
  // Seconds below a whole minute in the offset are dropped; -19800 gives 330 minutes and "-05:30".
  int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// A small cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t pos = 0;

  bool Done() const { return pos == s.size(); }
  bool Peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly n decimal digits.
  bool Digits(size_t n, int& out) {
    // pos never passes s.size(), so the subtraction cannot wrap; on failure pos and out are left
    // unchanged.
    if (s.size() - pos < n) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
  }
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; ParseTime checks the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), LocalOffset(ts.tv_sec));
}

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset_seconds) {
  Time t;
  // Moves whole seconds out of nsec and brings a negative remainder into 0..999999999: nsec -1
  // gives sec - 1 and 999999999.
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nsec,
                     int32_t offset_seconds) {
  int64_t wall = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second;
  // The wall clock counted as if at UTC, minus the offset, is the instant: 2024-03-01 10:20:30 at
  // +08:00 gives 1709288430 − 28800 = 1709259630.
  return FromUnix(wall - offset_seconds, nsec, offset_seconds);
}

// Compares the instant only, so the zero instant at any offset counts as zero.
bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

Time Time::Local() const { return FromUnix(sec_, nsec_, LocalOffset(sec_)); }

bool Time::Before(const Time& other) const {
  return sec_ < other.sec_ || (sec_ == other.sec_ && nsec_ < other.nsec_);
}

std::string FormatStored(const Time& t) {
  return WallClock(t, ' ') + Fraction(t.Nanosecond()) + Zone(t.Offset(), false);
}

std::string FormatRFC3339(const Time& t) {
  return WallClock(t, 'T') + Fraction(t.Nanosecond()) + Zone(t.Offset(), true);
}

std::string FormatDisplay(const Time& t) { return WallClock(t, ' '); }

std::optional<Time> ParseTime(std::string_view text) {
  Scanner sc{text};
  int year, month, day, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0, offset = 0;
  if (!sc.Digits(4, year) || !sc.Take('-') || !sc.Digits(2, month) || !sc.Take('-') ||
      !sc.Digits(2, day))
    return std::nullopt;
  // The month is range-checked first so DaysInMonth never indexes out of bounds; this rejects
  // 2023-02-29.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return std::nullopt;
  if (!sc.Done()) {
    if (!sc.Take(' ') && !sc.Take('T')) return std::nullopt;
    if (!sc.Digits(2, hour) || !sc.Take(':') || !sc.Digits(2, minute)) return std::nullopt;
    if (sc.Take(':')) {
      if (!sc.Digits(2, second)) return std::nullopt;
      if (sc.Take('.')) {
        int digits = 0;
        // Reads digits up to the first non-digit; more than nine is rejected, and the count scales
        // the value, so ".5" gives 500000000 ns.
        while (sc.pos < text.size() && text[sc.pos] >= '0' && text[sc.pos] <= '9') {
          if (++digits > 9) return std::nullopt;
          nsec = nsec * 10 + (text[sc.pos++] - '0');
        }
        if (digits == 0) return std::nullopt;
        for (int i = digits; i < 9; ++i) nsec *= 10;
      }
    }
    // Checked after the optional seconds part, so a missing part stays 0; a seconds value of 60 is
    // rejected.
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (sc.Take('Z')) {
      offset = 0;
    } else if (sc.Peek('+') || sc.Peek('-')) {
      // The comma expression consumes the '+' and yields 1.
      int sign = sc.Take('-') ? -1 : (sc.Take('+'), 1);
      int oh, om;
      if (!sc.Digits(2, oh) || !sc.Take(':') || !sc.Digits(2, om) || oh > 23 || om > 59)
        return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!sc.Done()) return std::nullopt;
  }
  return Time::FromCivil(year, month, day, hour, minute, second, nsec, offset);
}

}  // namespace base
