// Punycode (RFC 3492): the Bootstring encoding of a sequence of Unicode code
// points as ASCII letters, digits and "-", as used in "xn--" labels. Only
// the conversion itself: no mapping, normalisation or label checks.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace helper {

// Encodes one label's code points. Fails on a value that is not a Unicode
// scalar value (above U+10FFFF or a surrogate) and on arithmetic overflow.
base::Result<std::string> PunycodeEncode(std::u32string_view input);

// Decodes one label (without "xn--"). Digits may be upper or lower case;
// basic code points keep their case. Fails, returning nothing, on a non-ASCII
// byte, a character that is no digit, a truncated number, overflow, or a
// decoded value that is not a Unicode scalar value.
base::Result<std::u32string> PunycodeDecode(std::string_view input);

// The UTF-8 bytes of code points that are Unicode scalar values, as
// PunycodeDecode returns them.
std::string ToUTF8(std::u32string_view code_points);

}  // namespace helper
