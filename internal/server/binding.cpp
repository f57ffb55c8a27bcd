/*
 * Converts request text and JSON into a handler's members, then checks each field's rules. A Field
 * holds a pointer to one caller member plus a kind. Integer fields instead carry three lambdas
 * made by the template constructor, so one non-template class serves every integer width.
 * BindValues and BindJSONText fill copies of the fields, which share those pointers, then validate
 * every field in list order. The ShouldBind functions only choose the input source from the
 * Context.
 */
#include "internal/server/binding.h"

#include <algorithm>

#include "pkg/base/log.h"
#include "pkg/helper/answer.h"

namespace server {

namespace {

using json = nlohmann::ordered_json;

// The value is clipped: these errors are logged, and the value comes from
// the request.
base::Error NumError(std::string_view fn, std::string_view s, std::string_view why) {
  // Builds the Go-style strconv message. The tests show Clip keeping the first 64 bytes of a long
  // value and appending its total length.
  return base::Error("strconv." + std::string(fn) + ": parsing \"" + base::log::Clip(s) + "\": " + std::string(why));
}

// Digits only, accumulated while they fit in limit.
std::optional<uint64_t> Digits(std::string_view s, uint64_t limit, bool* out_of_range) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(ch - '0');
    if (v > (limit - d) / 10) *out_of_range = true;
    if (!*out_of_range) v = v * 10 + d;
  }
  return v;
}

// Compares byte by byte through std::tolower on unsigned values, so only single-byte letters fold;
// multi-byte characters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). A text of three 3-byte
// characters therefore has size 3 for Min and Max, not 9.
std::size_t RuneCount(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

base::Status RuleError(const std::string& name, std::string_view rule) {
  return base::Fail("binding: field \"" + name + "\" failed on the '" + std::string(rule) + "' rule");
}

// Anything not matched, null included, is named "null" in error texts.
std::string JsonKind(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

}  // namespace

// Strips one sign, then scans digits against |min| for negatives and |min| - 1 otherwise. For bits
// 32, "-2147483648" passes and "2147483648" is out of range. A sign with no digits, as in "+",
// fails as syntax.
base::Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // The shift needs bits from 1 to 64. For 64, the cutoff 2^63 still fits in uint64.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min|
  bool out_of_range = false;
  auto v = Digits(digits, negative ? cutoff : cutoff - 1, &out_of_range);
  if (!v) return base::Fail(NumError("ParseInt", s, "invalid syntax"));
  if (out_of_range) return base::Fail(NumError("ParseInt", s, "value out of range"));
  // 2^63 has no positive int64 form, so the minimum is negated in 128 bits before narrowing. Every
  // other magnitude is below 2^63 and negates directly.
  if (negative) return *v == cutoff ? static_cast<int64_t>(-static_cast<__int128>(*v)) : -static_cast<int64_t>(*v);
  return static_cast<int64_t>(*v);
}

base::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  // Shifting a 64-bit one by 64 is undefined, so 64 bits and more take the all-ones maximum
  // directly. Bits 8 gives 255.
  const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  bool out_of_range = false;
  // No sign is stripped here, so "+1" and "-1" fail as syntax.
  auto v = Digits(s, max, &out_of_range);
  if (!v) return base::Fail(NumError("ParseUint", s, "invalid syntax"));
  if (out_of_range) return base::Fail(NumError("ParseUint", s, "value out of range"));
  return *v;
}

// Only these twelve exact spellings are accepted; "tRUE", " true" and the empty text fail.
base::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return base::Fail(NumError("ParseBool", s, "invalid syntax"));
}

Field::Field(std::string name, std::string* target) : name_(std::move(name)), kind_(Kind::kString), str_(target) {}
Field::Field(std::string name, bool* target) : name_(std::move(name)), kind_(Kind::kBool), bool_(target) {}
Field::Field(std::string name, std::vector<std::string>* target)
    : name_(std::move(name)), kind_(Kind::kList), list_(target) {}
Field::Field(std::string name, json* target) : name_(std::move(name)), kind_(Kind::kJSON), json_(target) {}

// The rule setters return the field itself, so rules chain onto a temporary inside a Fields list.
Field& Field::Required() {
  required_ = true;
  return *this;
}
Field& Field::Min(int64_t n) {
  min_ = n;
  return *this;
}
Field& Field::Max(int64_t n) {
  max_ = n;
  return *this;
}
Field& Field::OneOf(std::vector<std::string> allowed) {
  one_of_ = std::move(allowed);
  return *this;
}

// nlohmann stores parsed non-negative integers as unsigned, so those take the second branch and
// are checked against max only. Negatives arrive signed and are checked against both bounds. A
// float such as 1.5 matches neither branch, and 2147483648 for an int32 field exceeds max; both
// fail.
base::Result<int64_t> Field::JsonToInt(const json& v, int64_t min, int64_t max) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t x = v.get<int64_t>();
    if (x >= min && x <= max) return x;
  } else if (v.is_number_unsigned()) {
    const uint64_t x = v.get<uint64_t>();
    if (x <= static_cast<uint64_t>(max)) return static_cast<int64_t>(x);
  }
  return base::Fail("json: cannot unmarshal " + JsonKind(v) + " " + v.dump() + " into an integer");
}

// A negative integer fails the >= 0 guard and falls through to the error, as does any float.
base::Result<uint64_t> Field::JsonToUint(const json& v, uint64_t max) {
  if (v.is_number_unsigned()) {
    const uint64_t x = v.get<uint64_t>();
    if (x <= max) return x;
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    const uint64_t x = static_cast<uint64_t>(v.get<int64_t>());
    if (x <= max) return x;
  }
  return base::Fail("json: cannot unmarshal " + JsonKind(v) + " " + v.dump() + " into an unsigned integer");
}

base::Status Field::TypeError(const json& v) const {
  return base::Fail("json: cannot unmarshal " + JsonKind(v) + " into field \"" + name_ + "\"");
}

// No values means the key was absent, and the member stays unchanged. Otherwise only the first
// value is used, except by list fields, which take every value in order.
base::Status Field::SetText(const std::vector<std::string>& values) {
  if (values.empty()) return {};
  const std::string& first = values.front();
  switch (kind_) {
    case Kind::kString:
      *str_ = first;
      return {};
    case Kind::kBool: {
      // A present but empty value reads as false, just as an empty integer reads as 0 in set_int_.
      TL_ASSIGN_OR_WRAP(*bool_, ParseBool(first.empty() ? "false" : first), "binding: field \"" + name_ + "\"");
      return {};
    }
    case Kind::kInt: {
      // The json argument is unused for text input. from_text true routes to ParseInt or ParseUint
      // with the field's bit width.
      auto st = set_int_(json(), first, true);
      if (!st) return base::Fail("binding: field \"" + name_ + "\"", st.error());
      return {};
    }
    case Kind::kList:
      *list_ = values;
      return {};
    case Kind::kJSON:
      *json_ = first;
      return {};
  }
  return {};
}

base::Status Field::SetJSON(const json& v) {
  // JSON null leaves the member unchanged, so {"name":null} keeps the prior value.
  if (v.is_null()) return {};
  switch (kind_) {
    case Kind::kString:
      if (!v.is_string()) return TypeError(v);
      *str_ = v.get<std::string>();
      return {};
    case Kind::kBool:
      if (!v.is_boolean()) return TypeError(v);
      *bool_ = v.get<bool>();
      return {};
    case Kind::kInt: {
      // A string holding a number, such as "5", is refused here rather than converted.
      if (!v.is_number()) return TypeError(v);
      auto st = set_int_(v, "", false);
      if (!st) return base::Fail("binding: field \"" + name_ + "\"", st.error());
      return {};
    }
    case Kind::kList: {
      if (!v.is_array()) return TypeError(v);
      // Items collect in a temporary, so a non-string item fails without touching the member.
      std::vector<std::string> items;
      for (const auto& item : v) {
        if (!item.is_string()) return TypeError(item);
        items.push_back(item.get<std::string>());
      }
      *list_ = std::move(items);
      return {};
    }
    case Kind::kJSON:
      *json_ = v;
      return {};
  }
  return {};
}

// Reduces the member to a zero flag, a size and a text, then checks Required, Min, Max and OneOf
// in that order. The first failure is returned. size is 128-bit, so a uint64 member above
// INT64_MAX still compares correctly with the int64 bounds.
base::Status Field::Validate() const {
  // size: the number rules compare (value, character count or length);
  // text: what OneOf compares.
  __int128 size = 0;
  std::string text;
  bool zero = false;
  switch (kind_) {
    case Kind::kString:
      size = static_cast<__int128>(RuneCount(*str_));
      text = *str_;
      zero = str_->empty();
      break;
    case Kind::kBool:
      size = *bool_ ? 1 : 0;
      text = *bool_ ? "true" : "false";
      zero = !*bool_;
      break;
    case Kind::kInt:
      // Uses the lambdas from the template constructor, which read the member at its own width.
      size = get_int_();
      text = int_text_();
      zero = size == 0;
      break;
    case Kind::kList:
      size = static_cast<__int128>(list_->size());
      zero = list_->empty();
      break;
    case Kind::kJSON:
      zero = json_->is_null();
      text = json_->is_string() ? json_->get<std::string>() : json_->dump();
      break;
  }
  if (required_ && zero) return RuleError(name_, "required");
  if (min_ && size < *min_) return RuleError(name_, "min");
  if (max_ && size > *max_) return RuleError(name_, "max");
  // OneOf compares exact text, so an integer field matches by its decimal form, such as "7". An
  // empty string member fails unless "" is listed.
  if (!one_of_.empty() && std::find(one_of_.begin(), one_of_.end(), text) == one_of_.end()) {
    return RuleError(name_, "oneof");
  }
  return {};
}

namespace {

base::Status ValidateAll(const Fields& fields) {
  // Stops at the first failing field in list order; later fields are not checked.
  for (const auto& f : fields) TL_RETURN_IF_ERROR(f.Validate());
  return {};
}

}  // namespace

base::Status BindValues(const Values& values, const Fields& fields) {
  // Fields are copies that point at the caller's members.
  for (Field f : fields) {
    // Collects every value stored under the field's name. A conversion failure returns before any
    // validation, and members filled by earlier fields stay written.
    std::vector<std::string> given;
    auto [lo, hi] = values.equal_range(f.name());
    for (auto it = lo; it != hi; ++it) given.push_back(it->second);
    TL_RETURN_IF_ERROR(f.SetText(given));
  }
  return ValidateAll(fields);
}

base::Status BindJSONText(std::string_view body, const Fields& fields) {
  // An empty body is an error, not an empty object.
  if (body.empty()) return base::Fail("binding: EOF");
  // Bounded before parsing: a value kept by a field is copied and written
  // out again, which walks it level by level.
  TL_RETURN_IF_ERROR(helper::CheckJSONDepth(body));
  // With exceptions off, any syntax error, trailing text included, yields a discarded value
  // instead of throwing.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::Fail("binding: the body is not valid JSON");
  if (!doc.is_object()) return base::Fail("json: cannot unmarshal " + JsonKind(doc) + " into an object");
  // Members are visited in body order, and each overwrites the field it matches. With both "Name"
  // and "name" present, the later one wins.
  for (const auto& [key, value] : doc.items()) {
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.name() == key) {
        match = &f;
        break;
      }
    }
    // Case-insensitive matching is tried only when no field has the exact name.
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.name(), key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // Copied because match points into the const list; the copy writes through the same member
    // pointer.
    Field target = *match;
    TL_RETURN_IF_ERROR(target.SetJSON(value));
  }
  return ValidateAll(fields);
}

base::Status ShouldBindQuery(Context& c, const Fields& fields) { return BindValues(c.QueryValues(), fields); }

base::Status ShouldBindForm(Context& c, const Fields& fields) {
  // Reading the form body can fail, and that error is returned as is.
  TL_ASSIGN_OR_RETURN(const Values* values, c.PostFormValues());
  return BindValues(*values, fields);
}

base::Status ShouldBindJSON(Context& c, const Fields& fields) {
  TL_ASSIGN_OR_RETURN(const std::string* body, c.Body());
  return BindJSONText(*body, fields);
}

base::Status BindJSON(Context& c, const Fields& fields) {
  auto st = ShouldBindJSON(c, fields);
  if (!st) c.Status(400);
  return st;
}

base::Status ShouldBind(Context& c, const Fields& fields) {
  // GET, HEAD and DELETE read only the query. The media type must equal "application/json"
  // exactly; any other type, or none, goes to form binding.
  if (c.Method() == "GET" || c.Method() == "HEAD" || c.Method() == "DELETE") return ShouldBindQuery(c, fields);
  if (c.MediaType() == "application/json") return ShouldBindJSON(c, fields);
  return ShouldBindForm(c, fields);
}

}  // namespace server
