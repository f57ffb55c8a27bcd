// Points in time and their text forms.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) together
// with the zone offset it was taken or read in. The offset decides the wall
// clock that the text forms print; comparisons with Before/After look at the
// instant only.
//
// Text forms:
//   FormatStored   2024-03-01 10:20:30.25+08:00   what the program writes into
//                  datetime columns (fraction without trailing zeros, left out
//                  when zero; offset always as sign, hours, colon, minutes)
//   FormatRFC3339  2024-03-01T10:20:30.25+08:00   JSON ("Z" for offset zero)
//   FormatDisplay  2024-03-01 10:20:30            what users see (wall clock)
//
// ParseTime reads the stored forms back: the form above, "T" in place of the
// blank, "Z" as offset zero, a missing fraction, zone or seconds part, and a
// bare date. A text without offset is read as that wall clock in UTC, so it
// prints back exactly as it was stored.
//
// The zero Time is 0001-01-01 00:00:00 UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Time {
 public:
  // The zero time.
  Time() = default;

  // The current time with the local zone's offset.
  static Time Now();
  // The instant sec.nsec after the epoch, seen at offset_seconds east of UTC.
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_seconds = 0);
  // The given wall clock at the given offset. Fields are not range-checked
  // beyond what the calendar arithmetic does (month 1-12, day 1-31).
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        int32_t nsec = 0, int32_t offset_seconds = 0);

  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Seconds east of UTC.
  int32_t Offset() const { return offset_; }
  bool IsZero() const;

  // The same instant in UTC, or in the local zone.
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Local() const;
  // The time `seconds` later (earlier when negative), at the same offset.
  Time AddSeconds(int64_t seconds) const { return FromUnix(sec_ + seconds, nsec_, offset_); }

  bool Before(const Time& other) const;
  bool After(const Time& other) const { return other.Before(*this); }

  // Identical values: same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

std::string FormatStored(const Time& t);
std::string FormatRFC3339(const Time& t);
std::string FormatDisplay(const Time& t);

// Reads any of the accepted forms; nullopt when the text matches none.
std::optional<Time> ParseTime(std::string_view text);

}  // namespace base
