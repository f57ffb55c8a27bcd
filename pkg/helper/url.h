// Decoding of URL text.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace helper {

// The value of one hexadecimal digit (either case), or -1.
int HexValue(char c);

// A query component decoded: "+" is a blank, "%XX" the byte; a "%" not
// followed by two hexadecimal digits fails with
// "invalid URL escape \"<the escape>\"".
base::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace helper
