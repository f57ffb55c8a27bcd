// Reading what outside peers answer: the JSON of ACME servers, DNS and cloud
// APIs and the one-click service, and the plain text of their headers and
// error bodies. One way for every reader:
//
//   TL_ASSIGN_OR_RETURN(nlohmann::json doc, helper::ParseAnswerObject(resp.body));
//   TL_ASSIGN_OR_RETURN(std::string id, helper::GetString(doc, "id"));
//   TL_ASSIGN_OR_RETURN(int64_t total, helper::GetInt(doc, "TotalCount"));
//
// ParseAnswer refuses a document nested deeper than kMaxAnswerDepth arrays
// and objects before it parses anything, so nothing that later walks the
// value (a copy, a dump) recurses deeply; the parser refuses text that is not
// valid UTF-8, so every string read from the value may go into our own JSON.
// The typed reads never throw: a member of another type is an error, and an
// integer is read only from a JSON integer within range (1.0, 1e3 and 2^63
// are refused, never converted). Object members are kept in sorted maps
// (nlohmann::json), so an answer of many members costs O(n log n) to parse,
// never the quadratic time of keeping them in document order; everything
// else here is linear in its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"

namespace helper {

// The deepest nesting of arrays and objects an answer may have; every answer
// the system reads needs far less.
inline constexpr int kMaxAnswerDepth = 32;

// Fails with "json: nested deeper than <max_depth> levels" when text opens
// more than max_depth arrays and objects at once. Brackets inside strings do
// not count; the text need not be valid JSON.
base::Status CheckJSONDepth(std::string_view text, int max_depth = kMaxAnswerDepth);

// The JSON document of text: the depth checked, then parsed. A text that is
// not one JSON document (invalid UTF-8 included) fails with "json: <the
// parser's reason>".
base::Result<nlohmann::json> ParseAnswer(std::string_view text);
// The same for a document that must be an object.
base::Result<nlohmann::json> ParseAnswerObject(std::string_view text);

// How a member name is matched: exactly, or, as some services need, an exact
// match first and else the first member whose name differs only in ASCII
// letter case (in the byte order of the names).
enum class NameMatch { kExact, kAnyCase };

// The member name of obj; nullptr when obj is not an object, has no such
// member, or the member is null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name,
                             NameMatch match = NameMatch::kExact);

// A value of the wanted type; what names it in the error, which reads
// "json: member \"<what>\" is a string, not a bool".
base::Result<std::string> AsString(const nlohmann::json& v, std::string_view what);
base::Result<bool> AsBool(const nlohmann::json& v, std::string_view what);
// A JSON integer from INT64_MIN to INT64_MAX; a number with a fraction or an
// exponent, or out of range, fails ("json: member \"<what>\" is not an
// integer within range").
base::Result<int64_t> AsInt(const nlohmann::json& v, std::string_view what);

// Typed members of obj: an absent or null member gives the zero value ("",
// false, 0, an empty list, nullptr); a member of another type fails as above.
base::Result<std::string> GetString(const nlohmann::json& obj, std::string_view name,
                                    NameMatch match = NameMatch::kExact);
base::Result<bool> GetBool(const nlohmann::json& obj, std::string_view name, NameMatch match = NameMatch::kExact);
base::Result<int64_t> GetInt(const nlohmann::json& obj, std::string_view name, NameMatch match = NameMatch::kExact);
// A list whose every item is a string.
base::Result<std::vector<std::string>> GetStrings(const nlohmann::json& obj, std::string_view name,
                                                  NameMatch match = NameMatch::kExact);
// An integer written as a decimal text inside a JSON string ("42", "-7"):
// an optional "-" and digits, within range.
base::Result<int64_t> GetQuotedInt(const nlohmann::json& obj, std::string_view name,
                                   NameMatch match = NameMatch::kExact);
// An identifier given as a JSON string or integer, as text.
base::Result<std::string> GetIdText(const nlohmann::json& obj, std::string_view name,
                                    NameMatch match = NameMatch::kExact);
// The member when it is an array (an object); nullptr when absent or null.
base::Result<const nlohmann::json*> GetArray(const nlohmann::json& obj, std::string_view name,
                                             NameMatch match = NameMatch::kExact);
base::Result<const nlohmann::json*> GetObject(const nlohmann::json& obj, std::string_view name,
                                              NameMatch match = NameMatch::kExact);

// "unexpected answer (HTTP <status>): <why>", keeping why as its cause: the
// error of an answer that does not have the expected form.
base::Error UnexpectedAnswer(long status, const base::Error& why);

// ---- outside text in our own messages ----

// The most bytes of an outside text or value a message quotes.
inline constexpr std::size_t kMaxQuoted = 200;

// True when text is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool IsValidUTF8(std::string_view text);

// text fit for a message: clipped to max_bytes as base::log::Clip does, then
// every ill-formed UTF-8 sequence replaced by U+FFFD, so that it may also go
// into our own JSON.
std::string ClipText(std::string_view text, std::size_t max_bytes = kMaxQuoted);

// A value fit for a message: a string's text, a number, true, false or null
// as JSON, an array as "[...]" and an object as "{...}", clipped as ClipText
// does. An outside value is never written whole into a message.
std::string Brief(const nlohmann::json& v, std::size_t max_bytes = kMaxQuoted);

}  // namespace helper
