// The process-wide levelled logger.
//
// Levels, most severe first: panic, fatal, error, warning, info, debug, trace.
// A panic entry is written and then ends the process with status 2; a fatal
// entry ends it with status 1. Until Configure() is called the logger writes
// info and above as plain text lines to standard error.
//
// Entries are formatted with fmt: base::log::Info("db: open {} failed", path).
// Texts from outside (catalogue messages, user input) go in as arguments,
// never as the format. Secrets never go in at all.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace base::log {

enum class Level { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

enum class TimeStyle {
  kDisplay,  // 2006-01-02 15:04:05 MST (local time and zone abbreviation)
  kRFC3339,  // 2006-01-02T15:04:05+08:00
};

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
void SetTimeStyle(TimeStyle style);

// Appends entries to the file at path (created with mode 0600 when missing).
Status SetOutputFile(const std::string& path);
// Writes entries to standard error again.
void SetOutputStderr();

// The text form of a level: "panic", "fatal", "error", "warning", "info",
// "debug" or "trace".
std::string_view LevelName(Level level);

// text with every control character (below 0x20, and 0x7f) written as an
// escape: "\n", "\r", "\t", else "\xHH". A logged value can then neither
// start a forged line nor carry a NUL into a log file.
std::string EscapeControl(std::string_view text);

// A value from outside as it may be quoted in an entry or an error text:
// whole up to max bytes, else its first bytes (never half a UTF-8 sequence)
// followed by "...(N bytes)". One request's value then cannot make a large
// entry.
inline constexpr std::size_t kClipBytes = 64;
std::string Clip(std::string_view value, std::size_t max = kClipBytes);

// Writes one entry, on one line, when level is enabled; control characters
// of the message are escaped (EscapeControl). Does not end the process.
void Write(Level level, std::string_view message);

// Writes the entry and ends the process: panic with status 2, fatal with 1.
[[noreturn]] void Terminate(Level level, std::string_view message);

template <typename... Args>
[[noreturn]] void Panic(fmt::format_string<Args...> f, Args&&... args) {
  Terminate(Level::kPanic, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... args) {
  Terminate(Level::kFatal, fmt::format(f, std::forward<Args>(args)...));
}

#define TL_LOG_LEVEL_FN_(Name, lvl)                                   \
  template <typename... Args>                                         \
  void Name(fmt::format_string<Args...> f, Args&&... args) {          \
    if (Enabled(lvl)) Write(lvl, fmt::format(f, std::forward<Args>(args)...)); \
  }
TL_LOG_LEVEL_FN_(Error, Level::kError)
TL_LOG_LEVEL_FN_(Warning, Level::kWarning)
TL_LOG_LEVEL_FN_(Info, Level::kInfo)
TL_LOG_LEVEL_FN_(Debug, Level::kDebug)
TL_LOG_LEVEL_FN_(Trace, Level::kTrace)
#undef TL_LOG_LEVEL_FN_

}  // namespace base::log
