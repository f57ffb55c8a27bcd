// Values handed to texts, and the two ways a text is filled with them.
//
// A Value is a string, a signed or unsigned integer, a floating-point number,
// a boolean or an error (printed as its text). It converts implicitly from
// each of these, so callers write values as they are:
//
//   codes::Sprintf("status:%v", {200});
//   codes::FillTemplate(id, text, {{"CommonName", cn}, {"Count", 3}});
//
// Neither function ever reads a value as a format or a template: a value
// holding "%s" or "{{.Count}}" comes out literally.
#pragma once

#include <concepts>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pkg/base/result.h"

namespace codes {

class Value {
 public:
  enum class Kind { kString, kInt, kUint, kFloat, kBool, kError };

  Value(const char* s) : kind_(Kind::kString), v_(std::string(s == nullptr ? "" : s)) {}
  Value(std::string s) : kind_(Kind::kString), v_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::kString), v_(std::string(s)) {}
  Value(bool b) : kind_(Kind::kBool), v_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool>)
  Value(T i) : kind_(Kind::kInt), v_(static_cast<int64_t>(i)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : kind_(Kind::kUint), v_(static_cast<uint64_t>(u)) {}
  template <std::floating_point T>
  Value(T f) : kind_(Kind::kFloat), v_(static_cast<double>(f)) {}
  Value(const base::Error& err) : kind_(Kind::kError), v_(err.message()) {}

  Kind kind() const { return kind_; }

  // The plain text form, as %v prints it and placeholders show it: texts and
  // errors as they are, integers in decimal, booleans as true or false,
  // floating-point numbers as %g in its shortest form that reads back
  // (0.5, 123456, 1e+06, 1e-05).
  std::string Text() const;

  // The type name shown in the marks of a mismatched verb: "string", "int",
  // "uint", "float64", "bool" or "error".
  std::string_view TypeName() const;

  const std::string* string_value() const { return std::get_if<std::string>(&v_); }
  const int64_t* int_value() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* uint_value() const { return std::get_if<uint64_t>(&v_); }
  const double* float_value() const { return std::get_if<double>(&v_); }
  const bool* bool_value() const { return std::get_if<bool>(&v_); }

 private:
  Kind kind_;
  std::variant<std::string, int64_t, uint64_t, double, bool> v_;
};

// Rendering data of a template: placeholder name to value.
using Data = std::map<std::string, Value, std::less<>>;

// printf-style formatting whose arguments are values, never formats.
// format must be program text or a code text of the catalogue.
//
// Verbs: %v (plain text form), %s (text), %d (decimal integer), %q (quoted
// text), %x and %X (hexadecimal integer or bytes of a text), %t (boolean),
// %f, %e, %g (floating point), %% (a percent sign). Flags "-", "+", "0", " "
// and "#", a width and a precision may come between "%" and the verb.
// Each verb takes the next value. A verb that does not fit its value leaves
// "%!d(string=abc)", a verb with no value left "%!d(MISSING)", an unknown
// verb "%!z(int=1)", a "%" at the very end "%!(NOVERB)", and values left over
// "%!(EXTRA string=a, int=1)".
std::string Sprintf(std::string_view format, std::span<const Value> args);
inline std::string Sprintf(std::string_view format, std::initializer_list<Value> args) {
  return Sprintf(format, std::span<const Value>(args.begin(), args.size()));
}

// Fills the "{{.Name}}" placeholders of text (spaces inside the braces are
// allowed) with the plain text form of data's values, in one pass; a name
// the data lacks gives "<no value>". Text outside the actions is copied
// unchanged. An unclosed "{{" or an action that is not a placeholder is an
// error whose text starts with "template: <name>:<line>: ".
base::Result<std::string> FillTemplate(std::string_view name, std::string_view text,
                                       const Data& data);

}  // namespace codes
