/*
 * Holds the process-wide logger: the level and time style are atomics read without a lock, and the
 * output descriptor is guarded by g_mu. Write builds the whole line (stamp, level name, escaped
 * message) before taking the lock. It then writes the line under the lock, so entries from
 * different threads never interleave. Terminate raises the level so that its entry passes the
 * Enabled check, then ends the process at once.
 */
#include "pkg/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace base::log {
namespace {

std::atomic<Level> g_level{Level::kInfo};
std::atomic<TimeStyle> g_style{TimeStyle::kDisplay};
std::mutex g_mu;
// Standard error is never closed. Only a descriptor opened by SetOutputFile is.
int g_fd = STDERR_FILENO;  // guarded by g_mu

// For a display stamp the zone abbreviation comes from strftime. RFC3339 builds the offset from
// tm_gmtoff: 19800 seconds gives "+05:30", since 19800/3600 is 5 and (19800%3600)/60 is 30.
std::string Stamp(TimeStyle style) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  if (style == TimeStyle::kDisplay) {
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  // A zero offset is written as "Z", not "+00:00".
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// write may take only part of the data, so the rest is sent in a loop. An interrupted call is
// retried, and any other error drops the rest of the entry silently.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void SetLevel(Level level) { g_level.store(level); }
Level GetLevel() { return g_level.load(); }
// Lower values are more severe, so with the default kInfo, kWarning (3) passes and kDebug (5) does
// not.
bool Enabled(Level level) { return level <= g_level.load(); }
void SetTimeStyle(TimeStyle style) { g_style.store(style); }

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

Status SetOutputFile(const std::string& path) {
  // The file is opened before the lock is taken, and a failure leaves the current output in place.
  // Mode 0600 applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("log: open " + path + " failed: " + std::strerror(errno));
  std::lock_guard lock(g_mu);
  if (g_fd != STDERR_FILENO) ::close(g_fd);
  g_fd = fd;
  return {};
}

void SetOutputStderr() {
  std::lock_guard lock(g_mu);
  if (g_fd != STDERR_FILENO) ::close(g_fd);
  g_fd = STDERR_FILENO;
}

std::string EscapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above pass through, so UTF-8 text stays readable.
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string Clip(std::string_view value, std::size_t max) {
  if (value.size() <= max) return std::string(value);
  std::size_t cut = max;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return std::string(value.substr(0, cut)) + "...(" + std::to_string(value.size()) + " bytes)";
}

void Write(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  std::string line = Stamp(g_style.load());
  line += " [";
  line += LevelName(level);
  line += "] ";
  line += EscapeControl(message);
  line += '\n';
  std::lock_guard lock(g_mu);
  WriteAll(g_fd, line);
}

void Terminate(Level level, std::string_view message) {
  // Panic and fatal entries are written whatever the level.
  Level saved = g_level.load();
  if (saved < level) g_level.store(level);
  Write(level, message);
  // _Exit runs no destructors or atexit handlers. The entry has already gone out through write, so
  // nothing buffered is lost.
  std::_Exit(level == Level::kPanic ? 2 : 1);
}

}  // namespace base::log
