// Calendar reminders of a certificate's expiry.
//
// A reminder is an iCalendar file with one event spanning the two weeks
// around the expiry date and two alarms at its start (10:00 UTC seven days
// before expiry), written into a new "tl-" folder under the temporary
// directory and handed to the document opener (TL_DOC_OPENER), which passes
// it to the user's calendar program. The folder and file stay, since the
// calendar program reads the file after the opener has returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/base/times.h"

namespace tlcore {

// Reminds of the expiry of the certs row with the id. A missing row or a
// storage failure is returned unchanged; a certificate whose not-after time
// is not later than now gives ErrCertAlreadyExpired and writes nothing; a
// failure to write the file or to run the opener is logged at warning level
// and gives ErrSetCertCalendarRemind.
base::Status SetCertExpiredRemind(int64_t id);

// Writes the reminder of a certificate with that common name and expiry
// and runs the opener on it; not_before is not used.
base::Status setCertCalendarRemind(std::string_view common_name, const base::Time& not_before,
                                   const base::Time& not_after);

// The calendar text: 28 lines ended by LF, none after the last. Line breaks
// in the common name are removed, so that it cannot start a property of its
// own. event_uid names the event, alarm_uid both alarms.
std::string CalendarText(std::string_view common_name, const base::Time& not_after, const base::Time& now,
                         std::string_view event_uid, std::string_view alarm_uid);

// Runs program (looked up in PATH when it holds no "/") with arg as its only
// argument, without a shell, and waits for it; a failure to start it or an
// exit other than 0 is an error. The opener gets the environment of a
// desktop program (helper::ChildEnvironment with kDesktopSession), never the
// server's settings.
base::Status RunOpener(const std::string& program, const std::string& arg);

}  // namespace tlcore
