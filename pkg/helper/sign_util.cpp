/*
 * Implements the byte helpers of sign_util.h on OpenSSL, plus URL splitting and query decoding, a
 * one-pass message filler, HTTP reason phrases and a process-wide time-out override. Digests and
 * HMACs go through two private helpers that write into a stack buffer of EVP_MAX_MD_SIZE and
 * return raw bytes. The public wrappers pass those bytes to HexLower when a text form is wanted.
 * Both percent-encodings share one Escape loop that differs only in how a blank is written. The
 * override is one atomic shared by ServiceTimeout and testing::SetServiceTimeouts, read and
 * written with relaxed order.
 */
#include "pkg/helper/sign_util.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "pkg/base/log.h"
#include "pkg/helper/url.h"

namespace helper {
namespace {

// Hashes data in one call into a buffer large enough for any digest, and n receives the real
// length (32 for SHA-256, 16 for MD5). The result therefore holds raw bytes, not text. A failure
// panics rather than returning an error.
std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) base::log::Panic("digest failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

// Same shape as Digest, with a key. HMAC takes the key length as an int, so the size is narrowed.
// A null return from HMAC means failure and panics.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &n) == nullptr) {
    base::log::Panic("hmac failed");
  }
  return std::string(reinterpret_cast<char*>(out), n);
}

// The RFC 3986 unreserved set. It is tested on the unsigned byte, so the bytes of UTF-8 sequences
// (0x80 and up) always fall through to escaping.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Each byte becomes itself, a '+' for a blank in form mode, or '%' and two upper-case hex digits.
// For example '*' (0x2A) has high nibble 2 and low nibble 10, giving "%2A". Reserving three bytes
// per input byte covers the worst case.
std::string Escape(std::string_view text, bool plus_for_blank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Writes two lower-case digits per byte, high nibble first, so byte 0xE9 gives "e9". Empty input
// gives an empty string.
std::string HexLower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }
std::string Md5Hex(std::string_view data) { return HexLower(Digest(EVP_md5(), data)); }
std::string HmacSha256(std::string_view key, std::string_view data) { return Hmac(EVP_sha256(), key, data); }
std::string HmacSha1(std::string_view key, std::string_view data) { return Hmac(EVP_sha1(), key, data); }

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
// extra byte. Its return value excludes the NUL, so resizing to it drops the NUL. For "ab":
// 4*((2+2)/3)+1 = 5 bytes, n = 4, result "YWI=".
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string PercentEncode(std::string_view text) { return Escape(text, false); }
std::string FormEscape(std::string_view text) { return Escape(text, true); }

// Keys and values are escaped separately, so an '=' or '&' inside them becomes %3D or %26 and
// cannot break the pairing. No separator precedes the first pair, and an empty vector gives an
// empty string.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += FormEscape(k) + "=" + FormEscape(v);
  }
  return out;
}

// Copies the map into a vector in its iteration order, which is ascending key order, so equal maps
// always encode to the same text.
std::string FormEncode(const std::map<std::string, std::string>& pairs) {
  return FormEncode(std::vector<std::pair<std::string, std::string>>(pairs.begin(), pairs.end()));
}

// gmtime_r fills the local struct instead of the shared static buffer of gmtime. strftime returns
// 0 when the text and its terminator do not fit in 64 bytes, so such a format yields an empty
// string.
std::string UTCNow(const char* format) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Draws 4 random bytes and keeps the remainder by 10^9, giving 0 to 999999999. A zero draws again,
// so the text has 1 to 9 digits and never reads "0". A failing random source is fatal.
std::string RandomDecimalNonce() {
  uint32_t v = 0;
  while (v == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) base::log::Fatal("random source failed");
    v %= 1000000000u;
  }
  return std::to_string(v);
}

}  // namespace helper

namespace helper {
namespace {

// Form decoding: '+' becomes a blank. A '%' followed by two characters that HexValue accepts
// becomes the byte they spell ("%41" gives 'A'), and both digits are skipped. Any other '%' is
// copied as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

base::Result<URLParts> SplitURL(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return base::Fail("malformed URL");
  std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return base::Fail("unsupported protocol scheme");
  std::string_view rest = url.substr(scheme_end + 3);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto host_end = rest.find_first_of("/?");
  URLParts p;
  p.host = std::string(rest.substr(0, host_end));
  if (p.host.empty() || p.host.find('@') != std::string::npos) return base::Fail("malformed URL host");
  p.origin = std::string(scheme) + "://" + p.host;
  std::string_view tail = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  auto q = tail.find('?');
  p.path = std::string(tail.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(tail.substr(q + 1));
  if (p.path.empty()) p.path = "/";
  return p;
}

// Splits on '&' and skips empty parts, such as those of "a&&b" or a trailing '&'. A part without
// '=' gives an empty value, and only the first '=' splits. Repeated keys are all kept in their
// order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) out.emplace_back(Unescape(part), "");
    else out.emplace_back(Unescape(part.substr(0, eq)), Unescape(part.substr(eq + 1)));
  }
  return out;
}

}  // namespace helper

namespace helper {
// Scans the format once. Each recognised verb consumes the next argument, and arguments are
// appended without being scanned, so a "%s" inside one stays literal. With args {"1"}, "%d-%s"
// gives "1-%!s(MISSING)", because next still advances past missing arguments. A '%' before any
// other character, or at the end, is copied.
std::string FillVerbs(std::string_view format, const std::vector<std::string>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'v' || format[i + 1] == 'd')) {
      out += next < args.size() ? args[next] : std::string("%!") + format[i + 1] + "(MISSING)";
      ++next;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}
}  // namespace helper

namespace helper {
// 200 gives "200 OK", while a code not in the table, such as 418, gives "418".
std::string StatusText(long status) {
  static const std::map<long, const char*> kReasons = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {409, "Conflict"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kReasons.find(status);
  return it == kReasons.end() ? std::to_string(status) : std::to_string(status) + " " + it->second;
}
}  // namespace helper

#include <atomic>

namespace helper {
namespace {
// Zero or less means no override.
std::atomic<int64_t> timeout_ms{0};
}  // namespace

// A value set by the tests wins when positive; otherwise the caller's own time-out is returned
// unchanged.
std::chrono::milliseconds ServiceTimeout(std::chrono::milliseconds own) {
  const int64_t set = timeout_ms.load(std::memory_order_relaxed);
  return set > 0 ? std::chrono::milliseconds(set) : own;
}

namespace testing {
// Stores the count in milliseconds; storing 0 brings every ServiceTimeout back to its own value.
void SetServiceTimeouts(std::chrono::milliseconds d) { timeout_ms.store(d.count(), std::memory_order_relaxed); }
}  // namespace testing
}  // namespace helper
