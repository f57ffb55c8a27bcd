/*
 * Slugify converts text to ASCII through one process-wide ICU transliterator, calls to which are
 * serialised by a mutex. It then maps every byte that is not a letter, digit or "-" to "-", folds
 * runs of "-", trims the ends and lower-cases. GenFileName slugs the name joined by "_" to a
 * ten-digit local timestamp, then appends the extension.
 */
#include "pkg/helper/filename.h"

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "pkg/base/log.h"

namespace helper {
namespace {

// One shared transliterator; ICU transliterators are not meant to be used by
// several threads at once, so calls are serialised.
class ToASCII {
 public:
  ToASCII() {
    UErrorCode status = U_ZERO_ERROR;
    // The compound ID romanises any script, then reduces Latin to plain ASCII.
    trans_.reset(icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    // A transliterator that cannot be built ends the process.
    if (U_FAILURE(status) || !trans_) {
      base::log::Panic("transliterator Any-Latin; Latin-ASCII: {}", u_errorName(status));
    }
  }

  std::string Run(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    {
      // Only the transliteration itself is locked; the UTF-8 conversions work on the caller's own
      // strings.
      std::lock_guard lock(mu_);
      trans_->transliterate(u);
    }
    std::string out;
    u.toUTF8String(out);
    return out;
  }

 private:
  std::mutex mu_;
  std::unique_ptr<icu::Transliterator> trans_;
};

ToASCII& Transliterator() {
  // Built on first use and never deleted, so it stays usable for the rest of the process.
  static ToASCII* t = new ToASCII;
  return *t;
}

bool IsSlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::string Slugify(std::string_view text) {
  std::string ascii = Transliterator().Run(text);
  std::string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    if (!IsSlugChar(c)) c = '-';
    // A "-" is dropped when out is empty or already ends in "-". For example, "--A__b" gives
    // "a-b".
    if (c == '-' && (out.empty() || out.back() == '-')) continue;  // folds runs, trims the front
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
  }
  // A trailing "-" can remain only singly, so removing one character is enough.
  if (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string GenFileName(std::string_view name, std::string_view ext, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string stamp = fmt::format("{:02}{:02}{:02}{:02}{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The "_" becomes "-". An empty or all-symbol name folds away, leaving only the stamp: "*" gives
  // "0305090203".
  std::string out = Slugify(fmt::format("{}_{}", name, stamp));
  if (!ext.empty()) {
    // "zip" and ".zip" both give ".zip".
    if (ext.front() != '.') out.push_back('.');
    out.append(ext);
  }
  return out;
}

std::string GenFileName(std::string_view name, std::string_view ext) {
  return GenFileName(name, ext, std::chrono::system_clock::now());
}

}  // namespace helper
