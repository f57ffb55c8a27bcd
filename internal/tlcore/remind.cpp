#include "internal/tlcore/remind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "config/config.h"
#include "internal/tlcore/model.h"
#include "model/db.h"
#include "model/schema.h"
#include "pkg/base/log.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/process.h"

namespace tlcore {
namespace {

constexpr char kProdID[] = "-//Tessellock//Tessellock Certificate Manager//CN";
constexpr int64_t kDay = 24 * 60 * 60;

std::tm UTCParts(const base::Time& t) {
  std::time_t sec = static_cast<std::time_t>(t.Unix());
  std::tm parts{};
  ::gmtime_r(&sec, &parts);
  return parts;
}

// year, month, day as 8 digits.
std::string DateDigits(const base::Time& t) {
  std::tm p = UTCParts(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday);
  return buf;
}

// 8 date digits, "T", 6 time digits, "Z".
std::string Stamp(const base::Time& t) {
  std::tm p = UTCParts(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday,
                p.tm_hour, p.tm_min, p.tm_sec);
  return buf;
}

std::string WithoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string Errno(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

std::string CalendarText(std::string_view common_name, const base::Time& not_after, const base::Time& now,
                         std::string_view event_uid, std::string_view alarm_uid) {
  const std::string summary = codes::Message("证书到期提醒").Tr();
  const std::string description =
      codes::Message("您的证书({{.CommonName}})即将到期，请您及时续期，以免影响您的正常使用。")
          .TrW({{"CommonName", WithoutLineBreaks(common_name)}});
  const std::string stamp = Stamp(now);
  const std::string a(event_uid), b(alarm_uid);
  const std::vector<std::string> lines = {
      "BEGIN:VCALENDAR",
      "VERSION:2.0",
      std::string("PRODID:") + kProdID,
      "BEGIN:VEVENT",
      "CREATED:" + stamp,
      "UID:" + a,
      "DTSTAMP:" + stamp,
      "DTSTART:" + DateDigits(not_after.AddSeconds(-7 * kDay)) + "T100000Z",
      "DTEND:" + DateDigits(not_after.AddSeconds(7 * kDay)) + "T235900Z",
      "SUMMARY:" + summary,
      "DESCRIPTION:" + description,
      "BEGIN:VALARM",
      "X-WR-ALARMUID: " + b + " ",
      "UID:" + a,
      "TRIGGER:PT0S",
      "X-APPLE-DEFAULT-ALARM:TRUE",
      "ATTACH;VALUE=URI:Basso",
      "ACTION:AUDIO",
      "END:VALARM",
      "BEGIN:VALARM",
      "X-WR-ALARMUID:" + b,
      "UID:" + a,
      "TRIGGER:PT0S",
      "DESCRIPTION:" + description,
      "ACTION:DISPLAY",
      "END:VALARM",
      "END:VEVENT",
      "END:VCALENDAR",
  };
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text;
}

base::Status RunOpener(const std::string& program, const std::string& arg) {
  if (program.empty()) return base::Fail("no document opener set");
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return base::Fail(Errno("open /dev/null", errno));
  auto pid = helper::StartChild(program, {arg}, helper::ChildEnvironment(helper::kDesktopSession), {.in = devnull});
  ::close(devnull);
  if (!pid) return base::Fail(pid.error());
  TL_ASSIGN_OR_RETURN(int status, helper::WaitChild(*pid, program));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) return base::Fail(program + " ended by signal " + std::to_string(WTERMSIG(status)));
  return base::Fail(program + " exited with status " + std::to_string(WEXITSTATUS(status)));
}

base::Status setCertCalendarRemind(std::string_view common_name, const base::Time& /*not_before*/,
                                   const base::Time& not_after) {
  const base::Time now = base::Time::Now();
  const std::string text = CalendarText(common_name, not_after, now, helper::UUID(), helper::UUID());

  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return base::Fail("temporary directory: " + ec.message());
  std::string folder = (tmp / "tl-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return base::Fail(Errno("create folder", errno));

  const std::string file = folder + "/event.ics";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return base::Fail(Errno("create " + file, errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(Errno("write " + file, err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(Errno("close " + file, errno));

  return RunOpener(config::DocOpener(), file);
}

base::Status SetCertExpiredRemind(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Cert row, model::FindByID<model::Cert>(id));
  if (!row.not_after.After(base::Time::Now())) return base::Fail(ErrCertAlreadyExpired);
  if (auto st = setCertCalendarRemind(row.common_name, row.not_before, row.not_after); !st) {
    base::log::Warning("SetCertExpiredRemind: {}", st.error().message());
    return base::Fail(ErrSetCertCalendarRemind);
  }
  return {};
}

}  // namespace tlcore
