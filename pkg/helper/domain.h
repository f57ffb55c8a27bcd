// Domain-name input: the checks route handlers apply to names and IPv4
// addresses typed by users, and the conversion of a name to its ASCII form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace helper {

// The patterns, in RE2 syntax (\p{L}: any Unicode letter; \d: ASCII digit).
inline constexpr char kRegDomain[] =
    R"(^[0-9\p{L}_*][0-9\p{L}-\._]{0,250}\.[0-9\p{L}][\p{L}-]*[0-9\p{L}]+$)";
inline constexpr char kRegexCheckIP[] =
    R"(^(\d{1,2}|1\d\d|2[0-4]\d|25[0-5])\.(\d{1,2}|1\d\d|2[0-4]\d|25[0-5])\.)"
    R"((\d{1,2}|1\d\d|2[0-4]\d|25[0-5])\.(\d{1,2}|1\d\d|2[0-4]\d|25[0-5])$)";

// Compiles both patterns; a pattern that does not compile ends the process.
// Called at start-up; the checks below call it on first use as well.
void InitPatterns();

// True when the whole text matches kRegDomain: a first character that is a
// digit, letter, "_" or "*", up to 250 digits, letters, "-", "." or "_", a
// ".", and a last label of at least two digits, letters or inner "-".
bool CheckDomain(std::string_view text);

// True when the whole text is a dotted-quad IPv4 address matching
// kRegexCheckIP (parts 0-255; one or two digits may have a leading zero).
bool CheckIP(std::string_view text);

// The longest label and name a DNS name may have in its ASCII form (a
// trailing "." not counted).
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 253;

// The ASCII form of a domain name: the name lower-cased (Unicode, code point
// by code point), every "xn--" label decoded as Punycode, then every label
// holding a non-ASCII character encoded as "xn--" + Punycode. Nothing else is
// mapped or checked. Fails, returning nothing, on a label that is not valid
// Punycode, a name that is not valid UTF-8, and a label or name longer than
// the limits above: refused before any conversion when its code points
// already exceed them (the ASCII form is never shorter), and after it when
// its ASCII form does.
base::Result<std::string> DomainLint(std::string_view name);

}  // namespace helper
