// Byte forms shared by the request signers of outside services: digests,
// HMACs, hexadecimal and Base64 texts, and the two percent-encodings in use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace helper {

std::string HexLower(std::string_view bytes);
std::string Sha256(std::string_view data);    // raw 32 bytes
std::string Sha256Hex(std::string_view data);  // lower-case hexadecimal
std::string Md5Hex(std::string_view data);     // lower-case hexadecimal
std::string HmacSha256(std::string_view key, std::string_view data);  // raw
std::string HmacSha1(std::string_view key, std::string_view data);    // raw
std::string Base64(std::string_view bytes);  // standard alphabet, padded

// RFC 3986 encoding: every byte outside A-Z a-z 0-9 "-" "_" "." "~" as "%"
// and two upper-case hexadecimal digits (a blank as "%20", "*" as "%2A").
std::string PercentEncode(std::string_view text);

// The form encoding of query values: as PercentEncode, but a blank as "+".
std::string FormEscape(std::string_view text);

// key=value pairs form-encoded and joined with "&", in the order given.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& pairs);
// The same for a map: keys in ascending byte order.
std::string FormEncode(const std::map<std::string, std::string>& pairs);

// The current UTC time in the form strftime writes with format.
std::string UTCNow(const char* format);

// A random unsigned decimal number of up to 9 digits, never 0, from the
// secure random source.
std::string RandomDecimalNonce();

}  // namespace helper

namespace helper {

// A URL cut into its origin ("https://host:port"), its path ("/" when
// empty) and its raw query (without "?"; the fragment dropped).
struct URLParts {
  std::string origin, host, path, query;
};
base::Result<URLParts> SplitURL(std::string_view url);

// A raw query decoded into pairs ("+" reads as a blank), in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

}  // namespace helper

namespace helper {
// Fills the "%s", "%v" and "%d" verbs of a fixed message format with the
// texts in order, in one pass (a text is never read as a format).
std::string FillVerbs(std::string_view format, const std::vector<std::string>& args);
}  // namespace helper

namespace helper {
// An HTTP status code with its reason phrase ("404 Not Found"); the bare
// number for codes without a known phrase.
std::string StatusText(long status);
}  // namespace helper

#include <chrono>

namespace helper {
// The time-out a DNS or cloud client uses: its own, or the tests' one when
// they set one.
std::chrono::milliseconds ServiceTimeout(std::chrono::milliseconds own);
namespace testing {
// Makes every ServiceTimeout() d instead of its own (0: their own again):
// short, so that tests of time-outs do not wait for the real ones; long, so
// that other tests do not depend on how fast a busy machine answers.
void SetServiceTimeouts(std::chrono::milliseconds d);
}  // namespace testing
}  // namespace helper
