// Binding request input into a handler's record, with validation rules.
//
// A handler lists its fields once; each names the input key, the member it
// fills and its rules:
//
//   int64_t id = 0;
//   std::string platform;
//   auto st = server::ShouldBind(c, {
//       server::Field("id", &id).Required().Min(1),
//       server::Field("platform", &platform).OneOf({"nginx", "apache", "iis"}),
//   });
//
// Sources are kept apart: ShouldBindQuery reads only the URL query,
// ShouldBindForm only the body's fields (URL-encoded or multipart), and
// ShouldBind picks by method: GET and DELETE read the query; other methods
// read a JSON body when the content type is JSON, else the body's fields.
//
// Text input (query and form) is converted as the Go standard library does:
// integers by ParseInt/ParseUint in base 10 ("+7", "-3" and "007" pass; "",
// " 1", "1.5", "0x10" and out-of-range values fail, except that an empty
// value of a present key reads as 0), booleans by ParseBool. A key that is
// absent leaves its member unchanged.
//
// JSON bodies bind strictly: the body must be one JSON object and nothing
// else; members are matched to fields by exact name first, then regardless
// of letter case; unknown members are ignored; a member of the wrong type is
// an error; null leaves the member unchanged. BindJSON also sets HTTP status
// 400 when binding fails; the handler then answers code 1000 into it.
//
// After filling, every rule of every field is checked; the first failure is
// the error. Rules: Required (not the zero value: "" , 0, false, empty list,
// null), Min/Max (integers by value, texts by character count, lists by
// length), OneOf (texts, or integers by their decimal form).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/server/context.h"
#include "pkg/base/result.h"

namespace server {

// strconv.ParseInt(s, 10, bits), strconv.ParseUint(s, 10, bits) and
// strconv.ParseBool; errors read as Go's ("strconv.ParseInt: parsing "x":
// invalid syntax", "... value out of range"), with a long value clipped
// (base::log::Clip).
base::Result<int64_t> ParseInt(std::string_view s, int bits = 64);
base::Result<uint64_t> ParseUint(std::string_view s, int bits = 64);
base::Result<bool> ParseBool(std::string_view s);

class Field {
 public:
  Field(std::string name, std::string* target);
  Field(std::string name, bool* target);
  Field(std::string name, std::vector<std::string>* target);
  // Any JSON value; from text input, the text as a JSON string.
  Field(std::string name, nlohmann::ordered_json* target);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string name, T* target) : name_(std::move(name)) {
    constexpr int bits = static_cast<int>(sizeof(T) * 8);
    kind_ = Kind::kInt;
    set_int_ = [target](const nlohmann::ordered_json& v, std::string_view text, bool from_text) -> base::Status {
      if constexpr (std::is_signed_v<T>) {
        int64_t value = 0;
        if (from_text) {
          TL_ASSIGN_OR_RETURN(value, ParseInt(text.empty() ? "0" : text, bits));
        } else {
          TL_ASSIGN_OR_RETURN(value, JsonToInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        }
        *target = static_cast<T>(value);
      } else {
        uint64_t value = 0;
        if (from_text) {
          TL_ASSIGN_OR_RETURN(value, ParseUint(text.empty() ? "0" : text, bits));
        } else {
          TL_ASSIGN_OR_RETURN(value, JsonToUint(v, std::numeric_limits<T>::max()));
        }
        *target = static_cast<T>(value);
      }
      return {};
    };
    get_int_ = [target] { return static_cast<__int128>(*target); };
    int_text_ = [target] { return std::to_string(*target); };
  }

  Field& Required();
  Field& Min(int64_t n);
  Field& Max(int64_t n);
  Field& OneOf(std::vector<std::string> allowed);

  const std::string& name() const { return name_; }
  // Fills the member from every value given under the field's key.
  base::Status SetText(const std::vector<std::string>& values);
  base::Status SetJSON(const nlohmann::ordered_json& value);
  base::Status Validate() const;

 private:
  enum class Kind { kString, kBool, kInt, kList, kJSON };
  static base::Result<int64_t> JsonToInt(const nlohmann::ordered_json& v, int64_t min, int64_t max);
  static base::Result<uint64_t> JsonToUint(const nlohmann::ordered_json& v, uint64_t max);
  base::Status TypeError(const nlohmann::ordered_json& v) const;

  std::string name_;
  Kind kind_ = Kind::kString;
  std::string* str_ = nullptr;
  bool* bool_ = nullptr;
  std::vector<std::string>* list_ = nullptr;
  nlohmann::ordered_json* json_ = nullptr;
  std::function<base::Status(const nlohmann::ordered_json&, std::string_view, bool)> set_int_;
  std::function<__int128()> get_int_;
  std::function<std::string()> int_text_;

  bool required_ = false;
  std::optional<int64_t> min_;
  std::optional<int64_t> max_;
  std::vector<std::string> one_of_;
};

using Fields = std::vector<Field>;

base::Status ShouldBindQuery(Context& c, const Fields& fields);
base::Status ShouldBindForm(Context& c, const Fields& fields);
base::Status ShouldBindJSON(Context& c, const Fields& fields);
base::Status ShouldBind(Context& c, const Fields& fields);
// As ShouldBindJSON; a failure also sets HTTP status 400.
base::Status BindJSON(Context& c, const Fields& fields);

// The same, over values already at hand (used by the functions above).
base::Status BindValues(const Values& values, const Fields& fields);
base::Status BindJSONText(std::string_view body, const Fields& fields);

}  // namespace server
