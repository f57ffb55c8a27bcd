/*
 * Renders values into text in the two ways texts are filled. Sprintf walks its format once: it
 * copies literal runs, parses flags, width and precision into a Directive, and hands each verb
 * with the next value to FormatOne. FormatOne dispatches on the verb and the value's alternative
 * and returns nothing on a mismatch, which Sprintf turns into a "%!" mark. FillTemplate scans for
 * "{{ }}" actions and substitutes each value's Text() without re-reading it. UTF-8 helpers count
 * characters for padding and precision, decode verbs and escape bytes for quoting; no state is
 * shared between calls.
 */
#include "codes/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

namespace codes {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t min;
  if (b < 0x80) return 1;
  // The lead byte's high bits give the sequence length and the smallest code point that length may
  // encode, which lets overlong forms be refused below.
  if ((b & 0xE0) == 0xC0) { n = 2; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; min = 0x10000; }
  else return 0;
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
  // for four.
  uint32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Refuses overlong encodings (C0 80 decodes to 0, below the minimum 0x80), values above U+10FFFF
  // and UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Number of characters (code points, invalid bytes counting one each).
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  // An invalid byte advances by one, so the loop always progresses and counts it as one character:
  // "a\xff" counts 2.
  for (size_t i = 0; i < s.size(); ++count) i += std::max<size_t>(1, Utf8SeqLen(s, i));
  return count;
}

// The first n characters of s.
std::string_view RunePrefix(std::string_view s, size_t n) {
  size_t i = 0;
  // Steps whole characters, so RunePrefix("证书", 1) returns the three bytes of the first character,
  // never a split sequence.
  for (; i < s.size() && n > 0; --n) i += std::max<size_t>(1, Utf8SeqLen(s, i));
  return s.substr(0, std::min(i, s.size()));
}

// s in double quotes with escapes for quotes, backslashes, control
// characters and bytes that are not UTF-8.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    const size_t n = Utf8SeqLen(s, i);
    // Valid multi-byte characters are copied as they are; only single bytes can be escaped.
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // Invalid bytes, other control bytes and DEL become two-digit hex escapes: byte 0xFF gives
        // \xff.
        if (n == 0 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// %g without a precision: the shortest digits that read back, in exponent
// form when the exponent is below -4 or at least 6.
std::string ShortestFloat(double f, bool upper) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific to_chars without a precision yields the shortest digits that round-trip: 1234.5
  // gives "1.2345e+03", so digits are "12345" and exp is 3.
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]d[.ddd]e±XX
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string out = neg ? "-" : "";
  // Exponent form: 1000000 has digits "1" and exp 6, giving "1e+06"; the exponent is padded to two
  // digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("{}{}{:02}", upper ? 'E' : 'e', exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    // 0.00015 has digits "15" and exp -4, so three zeros follow the point: "0.00015".
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // The digits end at or before the units place, so zeros are appended: 1200 has digits "12" and
    // exp 3, giving "1200".
    out += digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    // 1234.5 splits after exp+1 = 4 digits: "1234.5".
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

// One verb's flags, width and precision, as in %-08.3d.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  std::optional<size_t> width, precision;
};

// Pads body to the width of directive; zeros go after a sign when numeric.
std::string Pad(std::string body, const Directive& directive, bool numeric) {
  const size_t len = RuneCount(body);
  // The width counts characters, not bytes, so Chinese text pads correctly. Without a width, or
  // when the body is already that wide, it comes back as is.
  if (!directive.width || *directive.width <= len) return body;
  const size_t fill = *directive.width - len;
  // The minus flag left-justifies with spaces and takes precedence over the zero flag.
  if (directive.minus) return body + std::string(fill, ' ');
  if (directive.zero) {
    size_t at = 0;
    // Zeros go after a leading sign for numbers: -5 with %05d gives "-0005". For text they go in
    // front.
    if (numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) at = 1;
    body.insert(at, fill, '0');
    return body;
  }
  return std::string(fill, ' ') + body;
}

std::string SignedDecimal(bool neg, std::string digits, const Directive& directive) {
  // A precision on an integer is a minimum digit count: %.3d of 7 gives "007".
  if (directive.precision && digits.size() < *directive.precision) {
    digits.insert(0, *directive.precision - digits.size(), '0');
  }
  // A negative sign takes precedence over the plus flag, and the plus flag over the space flag.
  if (neg) return "-" + digits;
  if (directive.plus) return "+" + digits;
  if (directive.space) return " " + digits;
  return digits;
}

// Formats one value by verb; nullopt when the verb does not fit the value.
std::optional<std::string> FormatOne(char32_t verb, const Directive& directive, const Value& v) {
  const std::string* str = v.string_value();
  const int64_t* i = v.int_value();
  const uint64_t* u = v.uint_value();
  const double* f = v.float_value();
  const bool* b = v.bool_value();
  const bool numeric = i || u || f;
  switch (verb) {
    case 'v':
      // Only the string kind is quoted by %#v; an error holds its text in the same alternative but
      // prints plain.
      if (str && directive.sharp && v.kind() == Value::Kind::kString) return Pad(Quote(*str), directive, false);
      // Integers and floats go through %d and shortest %g, so their flags and width still apply.
      if (i || u) return FormatOne('d', directive, v);
      if (f) return FormatOne('g', directive, v);
      return Pad(v.Text(), directive, numeric);
    case 's':
      if (!str) return std::nullopt;
      // The precision truncates by characters: %.1s of "证书" gives "证".
      return Pad(std::string(directive.precision ? RunePrefix(*str, *directive.precision) : *str), directive, false);
    case 'q':
      if (!str) return std::nullopt;
      return Pad(Quote(*str), directive, false);
    case 'd':
      // The magnitude is negated in unsigned arithmetic, so INT64_MIN needs no signed overflow.
      if (i) return Pad(SignedDecimal(*i < 0, std::to_string(*i < 0 ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i)), directive), directive, true);
      if (u) return Pad(SignedDecimal(false, std::to_string(*u), directive), directive, true);
      return std::nullopt;
    case 'x':
    case 'X': {
      const bool upper = verb == 'X';
      if (i || u) {
        const bool neg = i && *i < 0;
        const uint64_t mag = i ? (neg ? 0 - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i)) : *u;
        std::string digits = upper ? fmt::format("{:X}", mag) : fmt::format("{:x}", mag);
        std::string body = SignedDecimal(neg, digits, directive);
        // The prefix goes between sign and digits: -255 with %#x gives "-0xff".
        if (directive.sharp) body.insert(body.size() - digits.size(), upper ? "0X" : "0x");
        return Pad(body, directive, true);
      }
      if (str) {
        std::string out = directive.sharp ? (upper ? "0X" : "0x") : "";
        // Text is hex-encoded byte by byte, two digits each: "ab" gives "6162".
        for (unsigned char c : *str) out += upper ? fmt::format("{:02X}", c) : fmt::format("{:02x}", c);
        return Pad(out, directive, false);
      }
      return std::nullopt;
    }
    case 't':
      if (!b) return std::nullopt;
      return Pad(*b ? "true" : "false", directive, false);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
      if (!f) return std::nullopt;
      std::string body;
      // NaN and infinities print as "NaN", "+Inf" or "-Inf" whatever the verb or precision.
      if (std::isnan(*f) || std::isinf(*f)) {
        body = ShortestFloat(*f, false);
      } else if ((verb == 'g' || verb == 'G') && !directive.precision) {
        body = ShortestFloat(*f, verb == 'G');
      } else {
        // Precision defaults to 6 and is capped at 100 digits.
        const int prec = static_cast<int>(std::min<size_t>(directive.precision.value_or(6), 100));
        switch (verb) {
          case 'f': case 'F': body = fmt::format("{:.{}f}", *f, prec); break;
          case 'e': body = fmt::format("{:.{}e}", *f, prec); break;
          case 'E': body = fmt::format("{:.{}E}", *f, prec); break;
          // A %g precision of 0 is treated as 1.
          case 'g': body = fmt::format("{:.{}g}", *f, std::max(prec, 1)); break;
          default: body = fmt::format("{:.{}G}", *f, std::max(prec, 1)); break;
        }
      }
      // The plus or space flag is added only when the body has no sign yet, so "+Inf" is not
      // signed twice.
      if (!body.empty() && body[0] != '-' && body[0] != '+') {
        if (directive.plus) body.insert(0, "+");
        else if (directive.space) body.insert(0, " ");
      }
      return Pad(body, directive, true);
    }
    default:
      return std::nullopt;
  }
}

// For example "int=1" or "string=abc"; used by the mismatch and EXTRA marks.
std::string TypedText(const Value& v) { return std::string(v.TypeName()) + "=" + v.Text(); }

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string Value::Text() const {
  switch (kind_) {
    case Kind::kString:
    // Errors keep their message text in the string alternative, so they print the same way.
    case Kind::kError: return std::get<std::string>(v_);
    case Kind::kInt: return std::to_string(std::get<int64_t>(v_));
    case Kind::kUint: return std::to_string(std::get<uint64_t>(v_));
    case Kind::kFloat: return ShortestFloat(std::get<double>(v_), false);
    case Kind::kBool: return std::get<bool>(v_) ? "true" : "false";
  }
  return {};
}

std::string_view Value::TypeName() const {
  switch (kind_) {
    case Kind::kString: return "string";
    case Kind::kError: return "error";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float64";
    case Kind::kBool: return "bool";
  }
  return {};
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  std::string out;
  // Advanced only when a verb consumes a value; "%%" and the "%!(NOVERB)" mark take none.
  size_t next = 0;  // index of the next unused value
  size_t i = 0;
  while (i < format.size()) {
    const size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Directive directive;
    // Flags may repeat in any order until the first character that is not a flag.
    for (bool more = true; more && i < format.size(); ) {
      switch (format[i]) {
        case '-': directive.minus = true; ++i; break;
        case '+': directive.plus = true; ++i; break;
        case '#': directive.sharp = true; ++i; break;
        case ' ': directive.space = true; ++i; break;
        case '0': directive.zero = true; ++i; break;
        default: more = false;
      }
    }
    // Widths and precisions are capped so that a format cannot ask for
    // gigabytes of padding.
    auto number = [&]() {
      size_t n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        // Each step clamps to 1000, so "%99999d" gets width 1000 and the accumulator cannot
        // overflow.
        n = std::min<size_t>(n * 10 + (format[i] - '0'), 1000);
        ++i;
      }
      return n;
    };
    // A width starts at 1-9 because a leading '0' was already read as the zero flag.
    if (i < format.size() && format[i] >= '1' && format[i] <= '9') directive.width = number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' with no digits sets precision 0.
      directive.precision = number();
    }
    // The format ends after "%" and its flags, so no verb follows; the mark ends the output.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb may be a multi-byte character. It becomes U+FFFD, which FormatOne refuses, and the
    // mark reprints the original bytes.
    const size_t verb_len = std::max<size_t>(1, Utf8SeqLen(format, i));
    const size_t verb_at = i;
    const char32_t verb = verb_len == 1 ? static_cast<unsigned char>(format[i]) : 0xFFFD;
    i += verb_len;
    // "%%" consumes no value; any flags given before it are dropped.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!" + std::string(format.substr(verb_at, verb_len)) + "(MISSING)";
      continue;
    }
    const Value& v = args[next++];
    // A verb that does not fit still consumes its value: %d of "abc" leaves "%!d(string=abc)".
    if (auto text = FormatOne(verb, directive, v)) {
      out += *text;
    } else {
      out += "%!" + std::string(format.substr(verb_at, verb_len)) + "(" + TypedText(v) + ")";
    }
  }
  // Unused values are listed in order after the text, e.g. "%!(EXTRA string=a, int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypedText(args[k]);
    }
    out += ")";
  }
  return out;
}

base::Result<std::string> FillTemplate(std::string_view name, std::string_view text,
                                       const Data& data) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    // The line in the error is one plus the newlines before the "{{".
    const size_t line = 1 + std::count(text.begin(), text.begin() + open, '\n');
    // The search starts after "{{", so "{{}}" is an empty action, not an overlap.
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return base::Fail(fmt::format("template: {}:{}: unclosed action", name, line));
    }
    std::string_view action = text.substr(open + 2, close - open - 2);
    const size_t first = action.find_first_not_of(" \t\r\n");
    const size_t last = action.find_last_not_of(" \t\r\n");
    // An action of only whitespace becomes empty and is refused as unsupported below.
    action = first == std::string_view::npos ? std::string_view() : action.substr(first, last - first + 1);
    // A placeholder is "." followed by one identifier, such as ".CommonName"; ".", ".a.b" and
    // "Count" are refused.
    const bool is_field = action.size() >= 2 && action[0] == '.' && IsIdentStart(action[1]) &&
                          std::all_of(action.begin() + 1, action.end(), IsIdentChar);
    if (!is_field) {
      // The quoted text shows the whole action, braces included.
      return base::Fail(fmt::format("template: {}:{}: unsupported action {}", name, line,
                                    Quote(text.substr(open, close + 2 - open))));
    }
    // Data's transparent comparator lets the name be looked up as a string_view without building a
    // string.
    const auto it = data.find(action.substr(1));
    out += it == data.end() ? "<no value>" : it->second.Text();
    // Scanning resumes in the template after "}}", so a substituted value is never scanned as a
    // template.
    pos = close + 2;
  }
}

}  // namespace codes
