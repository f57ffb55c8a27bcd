/*
 * Turns text answered by outside services into JSON values and reads typed members from them
 * without throwing. ParseAnswer runs its checks in a fixed order: first a cheap scan of nesting
 * depth, then a UTF-8 check, then a parse with exceptions turned off. Every Get* reader goes
 * through Member, which treats a null member the same as an absent one. The As* conversions report
 * a wrong type through TypeError. ClipText and Brief bound and repair outside text before it is
 * quoted in a message, both using the same UTF-8 sequence check as IsValidUTF8.
 */
#include "pkg/helper/answer.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "pkg/base/log.h"

namespace helper {
namespace {

using nlohmann::json;

// The kind of a value, with its article: "a string", "an object"...
const char* Kind(const json& v) {
  // Every value type not listed here, which includes signed, unsigned and floating numbers, reads
  // as "a number".
  switch (v.type()) {
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a bool";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

// want is the wanted kind with its article.
base::Error TypeError(const json& v, std::string_view what, std::string_view want) {
  // For example, member "b" holding true, when a string is wanted, gives: json: member "b" is a
  // bool, not a string.
  return base::Error("json: member \"" + std::string(what) + "\" is " + Kind(v) + ", not " + std::string(want));
}

// Only A to Z are folded. Bytes of 0x80 and above are compared as they are, so non-ASCII letters
// that differ in case never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when
// it starts with an ill-formed one (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
std::size_t SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong two-byte forms. Lead bytes from
  // 0x80 to 0xBF fall through to the final return 0.
  if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!tail(1) || !tail(2)) return 0;
    // E0 followed by 80 to 9F would encode a value below U+0800. For example, E0 80 AF gives 0.
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    // ED followed by A0 to BF would encode U+D800 to U+DFFF.
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!tail(1) || !tail(2) || !tail(3)) return 0;
    // F0 followed by 80 to 8F would be below U+10000. F5 and above never start a sequence.
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

// A single linear pass that counts only brackets outside strings. A depth equal to max_depth
// passes: with 32, thirty-two "[" pass and the thirty-third fails at once. Closers at depth 0 are
// ignored, so stray leading "]" never push the count below zero.
base::Status CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Together with the loop's own ++i, this skips the escaped character, so \" does not end
        // the string. A backslash as the last byte just ends the loop.
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) {
        return base::Fail("json: nested deeper than " + std::to_string(max_depth) + " levels");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return {};
}

base::Result<json> ParseAnswer(std::string_view text) {
  // The depth check runs before the parser, so a document nested thousands of levels deep is
  // refused before anything recursive touches it.
  TL_RETURN_IF_ERROR(CheckJSONDepth(text));
  if (!IsValidUTF8(text)) return base::Fail("json: the document is not valid UTF-8");
  // With exceptions off, a syntax error gives a discarded value instead of a throw. Text after the
  // document, as in {"a":1} x, is discarded as well.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("json: invalid JSON document");
  return doc;
}

base::Result<json> ParseAnswerObject(std::string_view text) {
  TL_ASSIGN_OR_RETURN(json doc, ParseAnswer(text));
  if (!doc.is_object()) return base::Fail(std::string("json: the document is ") + Kind(doc) + ", not an object");
  return doc;
}

// An exact match always wins. With kAnyCase, the scan runs only when there is no exact match and
// stops at the first name that folds equal, in the object's sorted key order. A null member
// returns nullptr, just as an absent one does.
const json* Member(const json& obj, std::string_view name, NameMatch match) {
  if (!obj.is_object()) return nullptr;
  const json* found = nullptr;
  if (auto it = obj.find(name); it != obj.end()) {
    found = &*it;
  } else if (match == NameMatch::kAnyCase) {
    for (auto it = obj.begin(); it != obj.end() && found == nullptr; ++it) {
      if (EqualFoldASCII(it.key(), name)) found = &*it;
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

base::Result<std::string> AsString(const json& v, std::string_view what) {
  if (!v.is_string()) return base::Fail(TypeError(v, what, "a string"));
  return v.get_ref<const std::string&>();
}

base::Result<bool> AsBool(const json& v, std::string_view what) {
  if (!v.is_boolean()) return base::Fail(TypeError(v, what, "a bool"));
  return v.get<bool>();
}

// Unsigned values are checked first. A value above INT64_MAX, such as 9223372036854775808, falls
// through to the range error. A float such as 1.0 or 1e300 passes neither integer test and also
// ends in the range error. Non-numbers get the type error.
base::Result<int64_t> AsInt(const json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  if (!v.is_number()) return base::Fail(TypeError(v, what, "an integer"));
  return base::Fail("json: member \"" + std::string(what) + "\" is not an integer within range");
}

// An absent or null member gives "" with no error; only a member of the wrong type fails.
base::Result<std::string> GetString(const json& obj, std::string_view name, NameMatch match) {
  const json* v = Member(obj, name, match);
  if (v == nullptr) return std::string();
  return AsString(*v, name);
}

base::Result<bool> GetBool(const json& obj, std::string_view name, NameMatch match) {
  const json* v = Member(obj, name, match);
  if (v == nullptr) return false;
  return AsBool(*v, name);
}

base::Result<int64_t> GetInt(const json& obj, std::string_view name, NameMatch match) {
  const json* v = Member(obj, name, match);
  if (v == nullptr) return int64_t{0};
  return AsInt(*v, name);
}

// A null or absent list gives an empty vector. The first item that is not a string fails the whole
// list, and the error names the member, not the index.
base::Result<std::vector<std::string>> GetStrings(const json& obj, std::string_view name, NameMatch match) {
  std::vector<std::string> out;
  TL_ASSIGN_OR_RETURN(const json* list, GetArray(obj, name, match));
  if (list == nullptr) return out;
  out.reserve(list->size());
  for (const json& item : *list) {
    TL_ASSIGN_OR_RETURN(std::string s, AsString(item, name));
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<int64_t> GetQuotedInt(const json& obj, std::string_view name, NameMatch match) {
  const json* v = Member(obj, name, match);
  if (v == nullptr) return int64_t{0};
  TL_ASSIGN_OR_RETURN(std::string text, AsString(*v, name));
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a "-" itself, but no "+" and no blanks.
  const bool digits = !text.empty() && (text[0] != '-' || text.size() > 1) &&
                      text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) == std::string::npos;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  // "99999999999999999999" passes the digit test, but from_chars reports result_out_of_range, so
  // it fails here too. The error quotes the text through ClipText.
  if (!digits || ec != std::errc() || end != last) {
    return base::Fail("json: member \"" + std::string(name) + "\" is not a decimal integer within range: \"" +
                      ClipText(text) + "\"");
  }
  return value;
}

// A string is returned as it is, with no check that it is numeric. An integer is written in
// decimal, so -7 gives "-7". A float fails through AsInt's range error, and any other type fails
// as a type error.
base::Result<std::string> GetIdText(const json& obj, std::string_view name, NameMatch match) {
  const json* v = Member(obj, name, match);
  if (v == nullptr) return std::string();
  if (v->is_string()) return v->get_ref<const std::string&>();
  if (!v->is_number()) return base::Fail(TypeError(*v, name, "a string or an integer"));
  TL_ASSIGN_OR_RETURN(int64_t id, AsInt(*v, name));
  return std::to_string(id);
}

// Success can still carry nullptr when the member is absent or null, so callers must check both
// the result and the pointer.
base::Result<const json*> GetArray(const json& obj, std::string_view name, NameMatch match) {
  const json* v = Member(obj, name, match);
  if (v != nullptr && !v->is_array()) return base::Fail(TypeError(*v, name, "an array"));
  return v;
}

base::Result<const json*> GetObject(const json& obj, std::string_view name, NameMatch match) {
  const json* v = Member(obj, name, match);
  if (v != nullptr && !v->is_object()) return base::Fail(TypeError(*v, name, "an object"));
  return v;
}

base::Error UnexpectedAnswer(long status, const base::Error& why) {
  return base::Error::WithCause("unexpected answer (HTTP " + std::to_string(status) + "): " + why.message(), why);
}

// Each step moves past one whole sequence, and the substring is never empty because i < size. An
// empty text is valid.
bool IsValidUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = SequenceLength(text.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Clip runs first so the quoted part stays bounded. Each ill-formed byte is then replaced on its
// own, advancing one byte at a time, so "a\xff\xfe" gets two U+FFFD. Each replacement is three
// bytes, so the output can be longer than the clipped text.
std::string ClipText(std::string_view text, std::size_t max_bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  const std::string clipped = base::log::Clip(text, max_bytes);
  std::string out;
  out.reserve(clipped.size());
  for (std::size_t i = 0; i < clipped.size();) {
    const std::size_t n = SequenceLength(std::string_view(clipped).substr(i));
    out += n == 0 ? kReplacement : std::string_view(clipped).substr(i, n);
    i += n == 0 ? 1 : n;
  }
  return out;
}

// A string is quoted as its bare text, with no JSON quotes. Arrays and objects are never expanded,
// whatever their size.
std::string Brief(const json& v, std::size_t max_bytes) {
  switch (v.type()) {
    case json::value_t::string: return ClipText(v.get_ref<const std::string&>(), max_bytes);
    case json::value_t::array: return "[...]";
    case json::value_t::object: return "{...}";
    default: return ClipText(v.dump(), max_bytes);
  }
}

}  // namespace helper
